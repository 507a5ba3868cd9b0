// document_open, document_save, document_save_as and document_close: the model in
// FLOEFD, each run at once as one change tool of the bridge (preview, then apply).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"
#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"
#include "platform/file_dialogs.hpp"

namespace zephlor {

inline constexpr std::string_view kOpenCancelledText = "已取消打开。";
inline constexpr std::string_view kSaveCancelledText = "已取消保存。";

// Previews the change tool and applies the preview whole; nothing is stored or shown.
// The apply result, or the bridge error's JSON (a preview error is never applied).
CommandReply run_change_tool(Bridge& bridge, const std::string& tool, nlohmann::json arguments);

// The model file dialogs (blocking): the chosen path as text, none when dismissed.
platform::DialogRequest model_dialog_request(platform::DialogMode mode);
std::optional<std::string> pick_model_file(platform::FileDialogs& dialogs);
std::optional<std::string> pick_model_save_path(platform::FileDialogs& dialogs);

// Without a path the open dialog asks for one; an empty path is sent as it is.
CommandReply document_open(AppState& state, platform::FileDialogs& dialogs, std::optional<std::string> path);
// A missing path is sent as null.
CommandReply document_save(AppState& state, std::optional<std::string> path);
CommandReply document_save_as(AppState& state, platform::FileDialogs& dialogs);
CommandReply document_close(AppState& state, bool save);

void register_document_commands(Dispatcher& dispatcher, std::shared_ptr<platform::FileDialogs> dialogs);

}  // namespace zephlor
