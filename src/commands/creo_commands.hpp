// creo_register_vbapi: runs Creo's VB API registration script with administrator rights
// through PowerShell and waits for its exit code.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "lib/result.hpp"
#include "platform/program_runner.hpp"

namespace zephlor {

inline constexpr std::string_view kRegistrationFailedText = "注册已取消或失败。";

// A PowerShell single-quoted literal. Inside one PowerShell expands nothing, and every
// kind of single quote it knows (' and the typographic ‘ ’ ‚ ‛) would end it, so each is
// doubled.
std::string powershell_quote(std::string_view text);

// The trimmed script path when it names an existing regular file called
// vb_api_register.bat (ASCII letters in any case); else the refusal text.
Result<std::string> check_vbapi_script(std::string_view script);

// The PowerShell command that runs the script elevated in its own folder and exits with
// the script's exit code.
std::string vbapi_register_command(const std::string& script_path);

// The four arguments of "powershell" for a command.
std::vector<std::string> powershell_arguments(std::string command);

// Null on exit code 0; the name-check text, the start or wait error, or
// kRegistrationFailedText otherwise.
CommandReply creo_register_vbapi(platform::ProgramRunner& runner, std::string_view script);

void register_creo_commands(Dispatcher& dispatcher, std::shared_ptr<platform::ProgramRunner> runner);

}  // namespace zephlor
