#include "host/host_services.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <iostream>

namespace zephlor::test {

namespace {

constexpr const char* kManifestPath = "/zephlor/latest.json";
constexpr const char* kInstallerName = "Zephlor-setup.exe";

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace

struct HostServices::Shared {
  std::mutex mu;
  std::optional<std::string> open_failure;
  std::vector<std::string> opened;
  nlohmann::json launched = nlohmann::json::array();
  std::string manifest;   // empty: nothing published
  std::string installer;
};

class RecordingOpener : public platform::Opener {
 public:
  explicit RecordingOpener(std::shared_ptr<HostServices::Shared> shared) : shared_(std::move(shared)) {}
  Status<> open(const std::string& target) override {
    std::lock_guard lock(shared_->mu);
    shared_->opened.push_back(target);
    if (shared_->open_failure) return make_err(*shared_->open_failure);
    return ok_status();
  }

 private:
  std::shared_ptr<HostServices::Shared> shared_;
};

HostServices::HostServices(std::filesystem::path downloads_dir)
    : shared_(std::make_shared<Shared>()), downloads_dir_(std::move(downloads_dir)) {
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
      std::lock_guard lock(shared->mu);
      body = shared->installer;
    }
    res.set_content(std::move(body), "application/octet-stream");
  });
}

ModuleServices HostServices::module_services() {
  ModuleServices services;
  services.opener = std::make_shared<RecordingOpener>(shared_);
  // The program would end here and the installer take over; the flows read the record,
  // which is also printed because the host ends right after.
  services.launch = [shared = shared_](const std::filesystem::path& program, const std::vector<std::string>& args) {
    const nlohmann::json run{{"program", program.string()}, {"args", args}};
    std::cout << "ZEPHLOR_TEST_LAUNCH " << run.dump() << std::endl;
    std::lock_guard lock(shared->mu);
    shared->launched.push_back(run);
    return ok_status();
  };
  services.release = ReleaseSource{server_.url(kManifestPath), key_.public_der_base64()};
  services.release.ca_file = server_.ca_file();
  services.downloads_dir = downloads_dir_;
  return services;
}

nlohmann::json HostServices::publish(const nlohmann::json& spec) {
  const std::size_t size = spec.value("size", std::size_t{1} << 20);
  std::string installer(size, '\0');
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
  if (spec.value("upgradeRequired", false)) manifest["minSupportedVersion"] = manifest["version"];
  manifest = key_.signed_manifest(std::move(manifest));
  std::lock_guard lock(shared_->mu);
  shared_->manifest = manifest.dump();
  shared_->installer = std::move(installer);
  return manifest;
}

void HostServices::fail_opens(std::optional<std::string> text) {
  std::lock_guard lock(shared_->mu);
  shared_->open_failure = std::move(text);
}

nlohmann::json HostServices::records() const {
  std::lock_guard lock(shared_->mu);
  return nlohmann::json{{"opened", shared_->opened}, {"launched", shared_->launched}};
}

}  // namespace zephlor::test
