#include "host/host_services.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <iostream>

namespace zephlor::test {

namespace {

constexpr const char* kManifestPath = "/zephlor/latest.json";
constexpr const char* kInstallerName = "Zephlor-setup.exe";

const char* mode_name(platform::DialogMode mode) {
  switch (mode) {
    case platform::DialogMode::save_file: return "save_file";
    case platform::DialogMode::pick_folder: return "pick_folder";
    // Leaves the switch for the final return, so a value outside the enumerators also gets a name
    // and no path runs off the end.
    case platform::DialogMode::open_file: break;
  }
  return "open_file";
}

nlohmann::json dialog_json(const platform::DialogRequest& request) {
  nlohmann::json filters = nlohmann::json::array();
  for (const auto& filter : request.filters) filters.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
  return {{"mode", mode_name(request.mode)},
          {"title", request.title},
          {"start_folder", request.start_folder ? nlohmann::json(request.start_folder->string()) : nlohmann::json(nullptr)},
          {"file_name", request.file_name},
          {"filters", std::move(filters)}};
}

}  // namespace

struct HostServices::Shared {
  std::mutex mu;
  nlohmann::json launched = nlohmann::json::array();
  std::string manifest;   // empty: nothing published
  std::string installer;
};

HostServices::HostServices(std::filesystem::path downloads_dir)
    : shared_(std::make_shared<Shared>()), downloads_dir_(std::move(downloads_dir)) {
  // Captures a copy of the pointer, not `this`, so the struct lives as long as the handler does.
  server_.handle(kManifestPath, [shared = shared_](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(shared->mu);
    if (shared->manifest.empty()) {
      res.status = 404;
      return;
    }
    res.set_content(shared->manifest, "application/json");
  });
  server_.handle(std::string("/zephlor/") + kInstallerName, [shared = shared_](const httplib::Request&, httplib::Response& res) {
    std::string body;
    {
      // The copy is made under the lock and handed to the response after it is released. Before
      // the first publish the body is simply empty, while the manifest path answers 404.
      std::lock_guard lock(shared->mu);
      body = shared->installer;
    }
    res.set_content(std::move(body), "application/octet-stream");
  });
}

ModuleServices HostServices::module_services() {
  ModuleServices services;
  services.opener = opener_;
  services.dialogs = dialogs_;
  services.programs = programs_;
  services.printer = printer_;
  // The program would end here and the installer take over; the flows read the record,
  // which is also printed because the host ends right after.
  services.launch = [shared = shared_](const std::filesystem::path& program, const std::vector<std::string>& args) {
    const nlohmann::json run{{"program", program.string()}, {"args", args}};
    // std::endl flushes, so the line is out before the process can end.
    std::cout << "ZEPHLOR_TEST_LAUNCH " << run.dump() << std::endl;
    std::lock_guard lock(shared->mu);
    shared->launched.push_back(run);
    return ok_status();
  };
  // The key given here is the public half of the one publish() signs with, so the two must keep
  // using the same key_.
  services.release = ReleaseSource{server_.url(kManifestPath), key_.public_der_base64()};
  services.release.ca_file = server_.ca_file();
  services.downloads_dir = downloads_dir_;
  return services;
}

nlohmann::json HostServices::publish(const nlohmann::json& spec) {
  const std::size_t size = spec.value("size", std::size_t{1} << 20);
  std::string installer(size, '\0');
  // A fixed pattern, so equal sizes give equal bytes and hashes: 7, 138, 13 and so on, repeating
  // every 256 bytes.
  for (std::size_t i = 0; i < size; ++i) installer[i] = static_cast<char>((i * 131 + 7) & 0xff);
  nlohmann::json manifest{
      {"version", spec.value("version", "9.9.9")},
      {"publishedAt", spec.value("publishedAt", "2026-03-05T08:00:00Z")},
      {"notes", "测试版本"},
      {"download",
       {{"url", server_.url(std::string("/zephlor/") + kInstallerName)},
        {"filename", kInstallerName},
        {"size", size},
        {"sha256", sha256_hex(installer)}}}};
  // Set before signing, so that the signature is made over the finished manifest.
  if (spec.value("upgradeRequired", false)) manifest["minSupportedVersion"] = manifest["version"];
  manifest = key_.signed_manifest(std::move(manifest));
  // Both change under one lock, so no handler finds a new manifest beside an old installer. A
  // client still holding an earlier manifest gets the newer bytes, though.
  std::lock_guard lock(shared_->mu);
  shared_->manifest = manifest.dump();
  shared_->installer = std::move(installer);
  return manifest;
}

void HostServices::fail_opens(std::optional<std::string> text) { opener_->fail_with(std::move(text)); }

void HostServices::script_dialogs(const std::vector<std::optional<std::string>>& answers) {
  for (const auto& answer : answers) {
    if (answer) dialogs_->choose(*answer);
    else dialogs_->dismiss();
  }
}

nlohmann::json HostServices::records() const {
  nlohmann::json dialogs = nlohmann::json::array();
  for (const auto& request : dialogs_->requests()) dialogs.push_back(dialog_json(request));
  nlohmann::json programs = nlohmann::json::array();
  for (const auto& run : programs_->runs()) programs.push_back({{"program", run.program}, {"args", run.args}});
  nlohmann::json launched;
  {
    std::lock_guard lock(shared_->mu);
    launched = shared_->launched;
  }
  return nlohmann::json{{"opened", opener_->opened()},
                        {"launched", std::move(launched)},
                        {"dialogs", std::move(dialogs)},
                        {"programs", std::move(programs)}};
}

}  // namespace zephlor::test
