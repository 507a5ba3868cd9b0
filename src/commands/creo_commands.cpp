/*
 * Registers Creo's VB API by running its script elevated. The path from the page is trimmed and
 * checked against one fixed file name, then quoted into a PowerShell command, which the program
 * runner starts while the calling thread waits. The check has to come before the command is built,
 * because the builder accepts whatever path it is given. An exit code of 0 is the only success;
 * anything else becomes a rejection text.
 */
#include "commands/creo_commands.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "lib/text.hpp"

namespace zephlor {

namespace fs = std::filesystem;

namespace {

// Must stay in lower case, since is_script_name lowers only the name it compares with this.
constexpr std::string_view kScriptName = "vb_api_register.bat";

// U+2018, U+2019, U+201A and U+201B in UTF-8 share the first two bytes.
bool is_typographic_quote(std::string_view text, std::size_t i) {
  // The bound keeps a sequence cut off at the end of the text from being read past its last byte.
  return i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
         (text[i + 2] == '\x98' || text[i + 2] == '\x99' || text[i + 2] == '\x9A' || text[i + 2] == '\x9B');
}

bool is_script_name(const std::string& name) {
  if (name.size() != kScriptName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScriptName[i]) return false;
  }
  return true;
}

}  // namespace

// Example: it's becomes 'it''s', which PowerShell reads back as it's.
std::string powershell_quote(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (is_typographic_quote(text, i)) {
      const std::string_view quote = text.substr(i, 3);
      out += quote;
      out += quote;
      // With the loop's own step this passes all three bytes of the quote.
      i += 2;
    } else {
      out += text[i];
    }
  }
  out += '\'';
  return out;
}

Result<std::string> check_vbapi_script(std::string_view script) {
  const std::string trimmed(trim_whitespace(script));
  const fs::path path(trimmed);
  const std::string name = utf8_lossy(path.filename().native());
  std::error_code ec;
  // The name is tested first, so a wrong name never touches the disk. With `ec`, a file system
  // error counts as "not a file" instead of throwing.
  if (!is_script_name(name) || !fs::is_regular_file(path, ec))
    return make_err(trimmed + " 不是 Creo 的 vb_api_register.bat。");
  return trimmed;
}

std::string vbapi_register_command(const std::string& script_path) {
  const std::string folder = fs::path(script_path).parent_path().native();
  // -PassThru is what fills $p, and -Wait holds until the script has ended, so that its exit code
  // can be read.
  return "$p = Start-Process -FilePath " + powershell_quote(script_path) + " -WorkingDirectory " +
         powershell_quote(folder) + " -Verb RunAs -Wait -PassThru; exit $p.ExitCode";
}

std::vector<std::string> powershell_arguments(std::string command) {
  return {"-NoProfile", "-NonInteractive", "-Command", std::move(command)};
}

CommandReply creo_register_vbapi(platform::ProgramRunner& runner, std::string_view script) {
  auto checked = check_vbapi_script(script);
  if (!checked) return reject_text(checked.error());
  auto arguments = powershell_arguments(vbapi_register_command(*checked));
  auto ran = run_blocking([&] { return runner.run("powershell", arguments); });
  // Two layers can fail before there is an exit code: the blocking call itself, then the runner's
  // own result.
  if (!ran) return reject_text(ran.error());
  if (!*ran) return reject_text(ran->error());
  if (ran->value() != 0) return reject_text(kRegistrationFailedText);
  return json_null();
}

void register_creo_commands(Dispatcher& dispatcher, std::shared_ptr<platform::ProgramRunner> runner) {
  dispatcher.add("creo_register_vbapi", RunMode::async, [runner](CommandArgs& args) -> CommandReply {
    auto script = args.string("script");
    if (!script) return reject_text(script.error());
    return creo_register_vbapi(*runner, *script);
  });
}

}  // namespace zephlor
