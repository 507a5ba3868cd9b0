#include "platform/opener.hpp"
#include "platform/process.hpp"

namespace zephlor::platform {

namespace {

class XdgOpener : public Opener {
 public:
  Status<> open(const std::string& target) override {
    // "--" is not understood by xdg-open; a target is always an address or an absolute
    // path here, so it cannot be read as an option.
    return spawn_detached("xdg-open", {target});
  }
};

}  // namespace

std::shared_ptr<Opener> system_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace zephlor::platform
