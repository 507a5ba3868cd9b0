// The desktop services that commands use, chosen once at start-up: the real ones in the
// desktop program, scripted ones in the test host.
#pragma once

#include <memory>

#include "platform/file_dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/page_printer.hpp"
#include "platform/program_runner.hpp"

namespace zephlor::platform {

struct DesktopServices {
  std::shared_ptr<FileDialogs> dialogs;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<ProgramRunner> programs;
  std::shared_ptr<PagePrinter> printer;
};

}  // namespace zephlor::platform
