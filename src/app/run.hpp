// The desktop program: builds the window application, wires start-up, IPC and the
// schemes to it and runs it until the window is gone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "platform/webview/webview.hpp"

namespace zephlor {

// What a program built on this start-up may add; the desktop program adds nothing.
struct RunOptions {
  // Commands registered after every command module.
  std::function<void(Dispatcher&)> extra_commands;
  // The page the window opens, relative to the site root.
  std::string entry = "index.html";
  // Files served where the embedded front end has none.
  std::function<std::optional<webview::File>(std::string_view path)> extra_files;
};

// Returns when the window is gone (exit code 0 follows). Fatal start-up failures end the
// process from inside with their message.
void run(RunOptions options = {});

}  // namespace zephlor
