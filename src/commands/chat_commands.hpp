// chat_send, chat_cancel and chat_reset, and the chat turn runner that chat_send and the
// follow-up turn of changeset_apply share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"

namespace zephlor {

inline constexpr std::size_t kMaxImagesPerMessage = 4;
inline constexpr std::size_t kMaxImageBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kImagePrefix = "data:image/";
inline constexpr std::string_view kTooManyImagesText = "每条消息最多附加 4 张图片。";
inline constexpr std::string_view kBadImageText = "附件必须是图片，且每张不超过 8 MB。";

// The user's error text for a list of attached images, or none when they may be sent.
std::optional<std::string> check_images(const std::vector<std::string>& images);

// One chat turn of a conversation: waits for the conversation's turn lock, runs the
// agent over the history, then keeps the turn's messages and its change set and sends
// "change_set" and "done". A cancelled turn sends only "done", a failed one only
// "error"; neither keeps anything. Blocks the calling thread until the turn is over.
void run_chat_turn(AppState& state, const std::string& conversation_id, std::string text,
                   std::vector<std::string> images, bool concise, Channel& on_event);

// Checks the images, then runs the turn; null once it has ended, whatever its outcome.
CommandReply chat_send(AppState& state, const std::string& conversation_id, std::string text,
                       std::vector<std::string> images, bool concise, Channel& on_event);
CommandReply chat_cancel(AppState& state, const std::string& conversation_id);
CommandReply chat_reset(AppState& state, const std::string& conversation_id);

void register_chat_commands(Dispatcher& dispatcher);

}  // namespace zephlor
