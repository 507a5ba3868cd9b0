// Opens a web address or a folder with the desktop's default handler (the browser, the
// file manager). Callers check what they hand over; the opener only starts the handler.
#pragma once

#include <memory>
#include <string>

#include "platform/result.hpp"

namespace zephlor::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the default handler for `target` without waiting for it. An error is the text
  // of the failed start ("No such file or directory (os error 2)"); what the handler does
  // afterwards is not seen.
  virtual Status<> open(const std::string& target) = 0;
};

// The desktop's handler: xdg-open, started without a shell and reaped when it ends.
std::shared_ptr<Opener> system_opener();

}  // namespace zephlor::platform
