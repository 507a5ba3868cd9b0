// The test host's stand-ins for what the commands reach outside the process: an opener
// and an installer launcher that only record what they were asked, and a release server
// on loopback HTTPS whose manifest (signed with a key made at start) and installer a
// test publishes. Every record is kept for the browser flows to read.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/modules.hpp"
#include "support/https_server.hpp"
#include "update/release_key.hpp"

namespace zephlor::test {

class HostServices {
 public:
  explicit HostServices(std::filesystem::path downloads_dir);

  // What the stand-ins share with the host (defined with them).
  struct Shared;

  // The services to register the command modules with.
  ModuleServices module_services();

  // Publishes a release: {"version", "size" (installer bytes), "upgradeRequired",
  // "publishedAt"}; the manifest names an installer of that size on the release server.
  nlohmann::json publish(const nlohmann::json& spec);
  // The next opens fail with `text` (none: they succeed again).
  void fail_opens(std::optional<std::string> text);
  // {"opened": [targets], "launched": [{"program", "args"}]}
  nlohmann::json records() const;

 private:
  std::shared_ptr<Shared> shared_;
  std::filesystem::path downloads_dir_;
  ReleaseKey key_;
  HttpsServer server_;
};

}  // namespace zephlor::test
