// Opens an address or a folder with the desktop's default handler (the file manager for
// a folder, the browser for a web address). Callers check what they hand over; the
// handler is started without a shell and never waited for; its process is reaped in the
// background. Tests put a recording opener in its place.
#pragma once

#include <memory>
#include <string>

#include "platform/result.hpp"

namespace zephlor::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Fails only when the handler cannot be started, with "<system text> (os error N)";
  // what the handler does afterwards is not seen.
  virtual Status<> open(const std::string& target) = 0;
};

// The desktop's handler: xdg-open with the target as its one argument.
std::shared_ptr<Opener> system_opener();

}  // namespace zephlor::platform
