/*
 * Implements four small commands that either act on the desktop or guard the architecture page
 * with the build's passcode. Each function turns a failure into a rejected reply and a success
 * into JSON. No passcode entry is remembered between calls: set_debug_key only answers whether it
 * matches, and help_architecture checks again for itself.
 */
#include "commands/system_commands.hpp"

#include "assets/builtin_text.hpp"
#include "commands/args.hpp"
#include "lib/text.hpp"
#include "lib/site.hpp"
#include "platform/keyboard.hpp"

namespace zephlor {

namespace {

// The build's four-digit passcode; the front end is built with the same value.
constexpr std::string_view kDebugKey = ZEPHLOR_DEBUG_KEY;
// Stops the build when the configured passcode has another length, so a bad value is not first
// noticed at run time.
static_assert(kDebugKey.size() == 4, "the debug passcode has four digits");

}  // namespace

Status<> open_in_browser(platform::Opener& opener, const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return make_err("不是网址：" + url);
  if (auto opened = opener.open(url); !opened) return make_err("无法打开 " + url + "：" + opened.error());
  return ok_status();
}

bool is_debug_key(std::string_view entry) { return trim_whitespace(entry) == kDebugKey; }

CommandReply voice_typing() {
  if (!platform::press_voice_typing_shortcut()) return reject_text(kVoiceTypingFailedText);
  return json_null();
}

CommandReply open_website(platform::Opener& opener) {
  // Goes through the same prefix check as other addresses, so a site base without http or https is
  // reported instead of opened.
  if (auto opened = open_in_browser(opener, site_base_url()); !opened) return reject_text(opened.error());
  return json_null();
}

CommandReply set_debug_key(std::string_view key) {
  return json_text(nlohmann::json{{"architecture", is_debug_key(key)}});
}

CommandReply help_architecture(std::string_view debug_key) {
  if (!is_debug_key(debug_key)) return reject_text(kDebugKeyRequiredText);
  return json_string(architecture_page());
}

void register_system_commands(Dispatcher& dispatcher, std::shared_ptr<platform::Opener> opener) {
  dispatcher.add("voice_typing", RunMode::sync, [](CommandArgs&) { return voice_typing(); });
  // The handler holds its own shared_ptr, which keeps the opener alive for as long as the handler
  // exists.
  dispatcher.add("open_website", RunMode::sync, [opener](CommandArgs&) { return open_website(*opener); });
  dispatcher.add("set_debug_key", RunMode::sync, [](CommandArgs& args) -> CommandReply {
    auto key = args.string("key");
    if (!key) return reject_text(key.error());
    return set_debug_key(*key);
  });
  dispatcher.add("help_architecture", RunMode::sync, [](CommandArgs& args) -> CommandReply {
    auto key = args.string("debugKey");
    // A missing or unusable argument is rejected with the argument's own error, before any
    // passcode comparison.
    if (!key) return reject_text(key.error());
    return help_architecture(*key);
  });
}

}  // namespace zephlor
