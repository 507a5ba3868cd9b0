// The test host's stand-ins for what the commands reach outside the process: an opener,
// an installer launcher and a program runner that only record what they were asked, file
// dialogs that answer from a script (dismissed when it is empty), and a release server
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
#include "support/scripted_services.hpp"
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
  // The next file dialogs answer these paths in turn; a null answer dismisses one.
  void script_dialogs(const std::vector<std::optional<std::string>>& answers);
  // {"opened": [targets], "launched": [{"program", "args"}], "dialogs": [{"mode", "title",
  // "start_folder", "file_name", "filters"}], "programs": [{"program", "args"}]}
  nlohmann::json records() const;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<ScriptedRunner> programs_ = std::make_shared<ScriptedRunner>();
  std::shared_ptr<ScriptedPrinter> printer_ = std::make_shared<ScriptedPrinter>();
  std::filesystem::path downloads_dir_;
  ReleaseKey key_;
  HttpsServer server_;
};

}  // namespace zephlor::test
