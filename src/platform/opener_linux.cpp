/*
 * Hands each target to xdg-open through start_detached, which finds it along PATH and reports only
 * a failed start.
 */
#include "platform/opener.hpp"

#include "platform/detached_process.hpp"

namespace zephlor::platform {

namespace {

class XdgOpener : public Opener {
 public:
  Status<> open(const std::string& target) override { return start_detached("xdg-open", {target}); }
};

}  // namespace

std::shared_ptr<Opener> system_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace zephlor::platform
