// The streaming chat-completions client: one request to the AI service, its streamed
// answer read into one assistant message.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "changeset/message.hpp"
#include "lib/cancel.hpp"
#include "lib/http.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"

namespace zephlor {

// Sends the conversation and tool definitions and returns the whole answer when its stream
// has ended. Fails with one user-facing text naming the service. When `cancel` is set (or
// its sender dropped) the connection is closed at once and the call fails with "cancelled".
Result<Message> stream_chat_completion(const AiSettings& ai, const HttpClient& client,
                                       const std::vector<Message>& messages,
                                       const std::vector<nlohmann::json>& tools,
                                       const CancelSignal& cancel = {});

// The request address: `base_url` without trailing "/" followed by "/chat/completions".
std::string chat_completions_url(const AiSettings& ai);

}  // namespace zephlor
