/*
 * Opens, saves and closes the model by turning each command into one bridge tool call with a small
 * JSON argument object. Where a path has to be asked for, the file dialog runs first and its
 * answer becomes the "path" argument; a dismissed dialog ends the command before the bridge is
 * used. Every tool call then goes through the same preview and apply pair, and its reply is the
 * bridge's. Failures on this side of the bridge are given as a JSON object with a code and a
 * message.
 */
#include "commands/document_commands.hpp"

#include <utility>

#include "bridge/bridge_operations.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "commands/bridge_commands.hpp"
#include "lib/text.hpp"

namespace zephlor {

namespace {

using Json = nlohmann::json;

// For failures that never reached the bridge. The page can tell a dismissed dialog ("cancelled")
// from a failed one ("internal") by the code, without reading the text.
CommandReply local_error(std::string_view code, std::string_view message) {
  return Err{json_text(Json{{"code", std::string(code)}, {"message", std::string(message)}})};
}

std::optional<std::string> show_model_dialog(platform::FileDialogs& dialogs, platform::DialogMode mode) {
  auto chosen = dialogs.show(model_dialog_request(mode));
  if (!chosen) return std::nullopt;
  return utf8_lossy(chosen->native());
}

// Asks for a path on this (blocking) thread and runs the tool with it; nothing reaches
// the bridge when the dialog was dismissed or failed.
CommandReply run_with_picked_path(AppState& state, platform::FileDialogs& dialogs,
                                  std::optional<std::string> (*pick)(platform::FileDialogs&),
                                  std::string_view cancelled_text, const std::string& tool) {
  // The result has two layers: an error when the dialog call failed, and inside a success an empty
  // optional when the user dismissed it. Both must be ruled out before the double dereference
  // below.
  auto picked = run_blocking([&] { return pick(dialogs); });
  if (!picked) return local_error("internal", picked.error());
  if (!*picked) return local_error("cancelled", cancelled_text);
  return run_change_tool(*state.bridge, tool, Json{{"path", std::move(**picked)}});
}

}  // namespace

// The preview's value is the input of the apply, so the two calls cannot be swapped or merged, and
// a failed preview returns before anything is applied.
CommandReply run_change_tool(Bridge& bridge, const std::string& tool, Json arguments) {
  auto preview = preview_change(bridge, tool, std::move(arguments));
  if (!preview) return bridge_reply(preview);
  return bridge_reply(apply_change(bridge, *preview));
}

platform::DialogRequest model_dialog_request(platform::DialogMode mode) {
  platform::DialogRequest request;
  request.mode = mode;
  request.title = mode == platform::DialogMode::save_file ? "模型另存为" : "打开模型";
  request.filters = {
      {"CAD 模型", {"sldasm", "sldprt", "asm", "prt", "step", "stp", "iges", "igs", "x_t", "x_b", "sat"}},
      {"所有文件", {"*"}},
  };
  return request;
}

std::optional<std::string> pick_model_file(platform::FileDialogs& dialogs) {
  return show_model_dialog(dialogs, platform::DialogMode::open_file);
}

std::optional<std::string> pick_model_save_path(platform::FileDialogs& dialogs) {
  return show_model_dialog(dialogs, platform::DialogMode::save_file);
}

CommandReply document_open(AppState& state, platform::FileDialogs& dialogs, std::optional<std::string> path) {
  // Only a missing path opens the dialog. An empty string counts as given and goes to the tool.
  if (!path) return run_with_picked_path(state, dialogs, pick_model_file, kOpenCancelledText, "open_model");
  return run_change_tool(*state.bridge, "open_model", Json{{"path", std::move(*path)}});
}

CommandReply document_save(AppState& state, std::optional<std::string> path) {
  // Both branches are spelled as Json so that the conditional has one type. The "path" key is sent
  // either way, with null when no path was given.
  Json target = path ? Json(std::move(*path)) : Json(nullptr);
  return run_change_tool(*state.bridge, "save_model", Json{{"path", std::move(target)}});
}

CommandReply document_save_as(AppState& state, platform::FileDialogs& dialogs) {
  // Uses the same tool as document_save; the two differ in where the path comes from.
  return run_with_picked_path(state, dialogs, pick_model_save_path, kSaveCancelledText, "save_model");
}

CommandReply document_close(AppState& state, bool save) {
  return run_change_tool(*state.bridge, "close_model", Json{{"save", save}});
}

// All four are async because they wait on a dialog or the bridge. The two that show dialogs
// capture the shared pointer by value, which keeps the dialogs alive as long as the registered
// bodies.
void register_document_commands(Dispatcher& dispatcher, std::shared_ptr<platform::FileDialogs> dialogs) {
  dispatcher.add("document_open", RunMode::async, [dialogs](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    auto path = args.optional_string("path");
    if (!path) return reject_text(path.error());
    return document_open(**state, *dialogs, std::move(*path));
  });
  dispatcher.add("document_save", RunMode::async, [](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    auto path = args.optional_string("path");
    if (!path) return reject_text(path.error());
    return document_save(**state, std::move(*path));
  });
  dispatcher.add("document_save_as", RunMode::async, [dialogs](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    return document_save_as(**state, *dialogs);
  });
  dispatcher.add("document_close", RunMode::async, [](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    // Required, unlike the optional paths above: a call that does not say whether to save is
    // rejected rather than given a default.
    auto save = args.boolean("save");
    if (!save) return reject_text(save.error());
    return document_close(**state, *save);
  });
}

}  // namespace zephlor
