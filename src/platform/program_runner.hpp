// Runs another program to its end and reports its exit code: the elevated registration
// script of Creo goes through PowerShell this way. Tests put a scripted runner in its place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace zephlor::platform {

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // Blocks until the program has ended; no time-out. The exit code, or the text of a
  // failed start or wait ("No such file or directory (os error 2)").
  virtual Result<int> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Starts the program directly (never through a shell), with our standard streams.
std::shared_ptr<ProgramRunner> system_program_runner();

}  // namespace zephlor::platform
