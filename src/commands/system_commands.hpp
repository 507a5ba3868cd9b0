// voice_typing, open_website, set_debug_key and help_architecture, and open_in_browser,
// which the update check also uses for the installer's download page.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "lib/result.hpp"
#include "platform/opener.hpp"

namespace zephlor {

inline constexpr std::string_view kVoiceTypingFailedText = "Windows 未响应语音输入快捷键（Win+H）。";
inline constexpr std::string_view kDebugKeyRequiredText = "需要有效的调试口令（设置 › 常规 › 调试）。";

// Opens an http:// or https:// address (exact, case-sensitive prefix; nothing trimmed)
// in the default browser. "不是网址：{}" for anything else, before anything is started;
// "无法打开 {}：{}" when the browser cannot be started.
Status<> open_in_browser(platform::Opener& opener, const std::string& url);

// Whether the trimmed entry is the build's debug passcode.
bool is_debug_key(std::string_view entry);

CommandReply voice_typing();
CommandReply open_website(platform::Opener& opener);
// {"architecture": bool}
CommandReply set_debug_key(std::string_view key);
// The architecture page for the right passcode, checked on every call.
CommandReply help_architecture(std::string_view debug_key);

void register_system_commands(Dispatcher& dispatcher, std::shared_ptr<platform::Opener> opener);

}  // namespace zephlor
