#include "platform/opener.hpp"
#include "platform/process.hpp"

namespace zephlor::platform {

namespace {

class XdgOpener : public Opener {
 public:
  // A target is always a web address or an absolute path here, so xdg-open cannot read
  // it as an option.
  Status<> open(const std::string& target) override { return spawn_detached("xdg-open", {target}); }
};

}  // namespace

std::shared_ptr<Opener> system_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace zephlor::platform
