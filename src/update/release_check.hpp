// The release manifest: fetched from the release host, believed only when its Ed25519
// signature verifies with the built-in release key, and read into an `UpdateInfo`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/http.hpp"
#include "lib/result.hpp"

namespace zephlor {

// Where releases are announced and the key that signs them. The built-in values are
// build settings; tests hand in their own.
struct ReleaseSource {
  std::string manifest_url;
  std::string public_key;  // base64: DER SubjectPublicKeyInfo (60 characters) or raw 32 bytes
  std::chrono::milliseconds manifest_timeout{20000};
  // Certificate authorities for the release host (a PEM file) in place of the system's;
  // empty: the system's. Set for a private release host and for tests.
  std::string ca_file;
};
ReleaseSource built_in_release_source();

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  bool upgrade_required = false;
  std::string notes;
  std::string published_at;
  std::string url;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
};
std::string update_info_json(const UpdateInfo& info);

// The manifest address without surrounding white space and trailing '/'.
std::string release_manifest_url(const ReleaseSource& source);

// The string at `pointer`, trimmed; empty when missing or not a string.
std::string manifest_text(const nlohmann::json& manifest, std::string_view pointer);

Result<UpdateInfo> parse_update_manifest(const nlohmann::json& manifest, std::string_view running_version,
                                         const ReleaseSource& source);

// Fetches the manifest (never from a cache) and checks it.
Result<UpdateInfo> check_for_update(const HttpClient& client, const ReleaseSource& source,
                                    std::string_view running_version);

// The text between "://" and the next '/' (cut at a second "://"); none without "://".
std::optional<std::string> url_authority(std::string_view url);
// Passes when `download_url` lies on exactly the manifest's authority.
Status<> check_release_host(std::string_view download_url, const ReleaseSource& source);

}  // namespace zephlor
