/*
 * Obtains the release manifest and decides whether its contents may be used and what they mean for
 * the running version. check_for_update downloads and parses the text, then passes it to
 * parse_update_manifest, which verifies the signature before it reads any other member. The small
 * readers turn missing or mistyped members into empty text or 0, leaving it to the callers to
 * refuse what they cannot do without. check_release_host is a separate step that callers run
 * before they use the download address.
 */
#include "update/release_check.hpp"

#include "lib/json.hpp"
#include "lib/text.hpp"
#include "update/signature.hpp"
#include "update/version.hpp"

#ifndef ZEPHLOR_RELEASE_MANIFEST_URL
#error "the build must name the release manifest address"
#endif
#ifndef ZEPHLOR_RELEASE_PUBLIC_KEY
#error "the build must name the release public key"
#endif

namespace zephlor {

ReleaseSource built_in_release_source() {
  return ReleaseSource{ZEPHLOR_RELEASE_MANIFEST_URL, ZEPHLOR_RELEASE_PUBLIC_KEY};
}

std::string update_info_json(const UpdateInfo& info) {
  nlohmann::ordered_json out{{"currentVersion", info.current_version}, {"latestVersion", info.latest_version},
                             {"updateAvailable", info.update_available}, {"upgradeRequired", info.upgrade_required},
                             {"notes", info.notes},                      {"publishedAt", info.published_at},
                             {"url", info.url},                          {"filename", info.filename},
                             {"size", info.size},                        {"sha256", info.sha256}};
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string release_manifest_url(const ReleaseSource& source) {
  std::string_view url = trim_whitespace(source.manifest_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string manifest_text(const nlohmann::json& manifest, std::string_view pointer) {
  const nlohmann::json::json_pointer ptr{std::string(pointer)};
  // at() throws for a missing member, so presence is tested first; "/download/url" is also absent
  // when "download" itself is.
  if (!manifest.contains(ptr)) return {};
  const nlohmann::json& value = manifest.at(ptr);
  return value.is_string() ? std::string(trim_whitespace(value.get_ref<const std::string&>())) : std::string();
}

namespace {

// Only a non-negative integer that fits 64 bits is a size.
std::uint64_t manifest_size(const nlohmann::json& manifest) {
  static const nlohmann::json::json_pointer ptr("/download/size");
  if (!manifest.contains(ptr)) return 0;
  const nlohmann::json& value = manifest.at(ptr);
  // The parser stores non-negative integers as unsigned; the signed branch serves values built in
  // code. Negative numbers, fractions and strings all end as 0, which means no known size.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return 0;
}

std::string with_cache_buster(std::string url) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + "t=" + std::to_string(ms);
}

}  // namespace

Result<UpdateInfo> parse_update_manifest(const nlohmann::json& manifest, std::string_view running_version,
                                         const ReleaseSource& source) {
  if (!manifest.is_object()) return make_err(std::string("更新清单不是 JSON 对象。"));
  auto signature = manifest.find("signature");
  if (signature == manifest.end() || !signature->is_string()) return make_err(std::string("更新清单没有签名。"));
  // A signature cannot cover itself, so it is taken out of a copy. All other members stay in,
  // including ones this code does not read, so altering any of them breaks the verification.
  nlohmann::json signed_part = manifest;
  signed_part.erase("signature");
  if (auto verified = verify_signed_json(signed_part, signature->get_ref<const std::string&>(), source.public_key);
      !verified)
    return make_err("更新清单未通过验证：" + verified.error());

  UpdateInfo info;
  info.current_version = std::string(running_version);
  info.latest_version = manifest_text(manifest, "/version");
  info.url = manifest_text(manifest, "/download/url");
  if (info.latest_version.empty() || !info.url.starts_with("https://"))
    return make_err(std::string("更新清单缺少版本号或下载链接。"));
  const std::string minimum = manifest_text(manifest, "/minSupportedVersion");
  info.notes = manifest_text(manifest, "/notes");
  info.published_at = manifest_text(manifest, "/publishedAt");
  info.filename = manifest_text(manifest, "/download/filename");
  info.sha256 = manifest_text(manifest, "/download/sha256");
  info.size = manifest_size(manifest);
  info.update_available = compare_versions(info.latest_version, running_version) > 0;
  // Without a stated minimum, no upgrade is forced. The minimum is used only for this flag and is
  // not passed on.
  info.upgrade_required = !minimum.empty() && compare_versions(minimum, running_version) > 0;
  return info;
}

Result<UpdateInfo> check_for_update(const HttpClient& client, const ReleaseSource& source,
                                    std::string_view running_version) {
  HttpRequest request;
  request.url = with_cache_buster(release_manifest_url(source));
  request.headers.emplace_back("Cache-Control", "no-cache");
  request.timeout = source.manifest_timeout;
  auto response = http_fetch(client, request);
  if (!response) {
    // Failures before the body count as connection trouble; a body that breaks off gets the same
    // message as unreadable JSON.
    if (response.error().stage != HttpFailure::Stage::body)
      return make_err("无法连接更新服务器：" + error_chain_text(response.error().error));
    return make_err(std::string("更新清单不是有效的 JSON。"));
  }
  const int status = response->head.status;
  // Checked ahead of the general range so that a missing manifest reads as "nothing released yet"
  // and not as a server fault.
  if (status == 404) return make_err(std::string("尚未发布任何版本。"));
  if (status < 200 || status > 299) return make_err("更新服务器返回了 " + http_status_text(status) + "。");
  auto manifest = json::parse(response->body);
  if (!manifest) return make_err(std::string("更新清单不是有效的 JSON。"));
  return parse_update_manifest(*manifest, running_version, source);
}

std::optional<std::string> url_authority(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  if (std::size_t again = rest.find("://"); again != std::string_view::npos) rest = rest.substr(0, again);
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  return std::string(rest);
}

Status<> check_release_host(std::string_view download_url, const ReleaseSource& source) {
  auto download = url_authority(download_url);
  auto release = url_authority(release_manifest_url(source));
  // The authorities are compared as plain text, so "host" and "host:443" count as different, as do
  // two spellings that differ in case. An address without "://" fails as well.
  if (!download || !release || *download != *release) return make_err(std::string("下载链接不在发布服务器上。"));
  return ok_status();
}

}  // namespace zephlor
