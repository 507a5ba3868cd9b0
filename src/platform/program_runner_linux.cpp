#include "platform/process.hpp"
#include "platform/program_runner.hpp"

namespace zephlor::platform {

namespace {

class DirectRunner : public ProgramRunner {
 public:
  Result<int> run(const std::string& program, const std::vector<std::string>& args) override {
    return run_and_wait(program, args);
  }
};

}  // namespace

std::shared_ptr<ProgramRunner> system_program_runner() { return std::make_shared<DirectRunner>(); }

}  // namespace zephlor::platform
