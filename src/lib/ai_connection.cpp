/*
 * Gathers what an AI request needs besides its content: key, device identifier, address, model and
 * proxy, plus the wording of service errors. builtin_ai_settings combines them, taking only the
 * proxy choice from the saved settings. The device identifier passes through a process-wide cache
 * backed by a file, and several processes may race to create that file.
 */
#include "lib/ai_connection.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "lib/json.hpp"
#include "lib/site.hpp"
#include "lib/text.hpp"
#include "platform/files.hpp"

namespace zephlor {

namespace {

// A random version-4 UUID in its lower-case text form.
std::string random_uuid() {
  // Two fields of the 16 random bytes are fixed: the high half of byte 6 becomes 4 (0xAB turns
  // into 0x4B) and the top two bits of byte 8 become 10 (0xFF turns into 0xBF). If no random bytes
  // can be had the result is empty, which the caller treats as failure.
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

// Writes `text` to a fresh owner-only file and moves it to `file`. With `replace` false an
// existing file wins (two processes starting at once keep one identifier).
bool write_owner_only(const std::filesystem::path& file, const std::string& text, bool replace) {
  if (replace) return platform::replace_file(file, text, 0600) == 0;
  auto tmp = platform::write_temp_file(file.parent_path(), text, 0600);
  if (!tmp) return false;
  // link fails when the target name exists, so a file made by another process is not overwritten,
  // and the name appears with its full content at once. The temporary name is removed either way.
  const bool ok = ::link(tmp->c_str(), file.c_str()) == 0;
  ::unlink(tmp->c_str());
  return ok;
}

// The function-local static is shared by all callers in the process. Without a data folder the
// answer is empty and nothing is cached, so a later call tries again.
std::string cached_device_id() {
  static DeviceIdCache cache;
  auto dir = app_data_dir();
  return dir ? cache.get(*dir) : std::string();
}

}  // namespace

std::string ai_base_url() { return site_base_url() + "/api/zephlor/ai"; }

std::string take_access_key_from_environment() {
  const char* found = std::getenv("ZEPHLOR_API_KEY");
  // Copied into a string before unsetenv, because the pointer from getenv may not be used once the
  // variable is removed.
  std::string key = found && !has_line_break(found) ? found : "";
  ::unsetenv("ZEPHLOR_API_KEY");
  return key;
}

std::string load_or_create_device_id(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "device-id";
  // The second round exists for the lost race: when another process links its file first, this one
  // goes back and reads that identifier.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto text = platform::read_regular_file(file, 256)) {
      std::string id(trim_whitespace(*text));
      // A line break left inside after trimming gives up at once; the file is neither used nor
      // replaced.
      if (has_line_break(id)) return {};
      if (!id.empty()) return id;
    }
    if (!create_app_data_dir(dir)) return {};
    std::error_code ec;
    std::string id = random_uuid();
    if (id.empty()) return {};
    const bool empty_file_there = std::filesystem::exists(file, ec);
    if (write_owner_only(file, id, empty_file_there)) return id;
    // Another process made it first: read theirs.
  }
  return {};
}

std::string DeviceIdCache::get(const std::filesystem::path& dir) {
  {
    std::lock_guard lock(mu_);
    if (!id_.empty()) return id_;
  }
  // Read or made outside the lock; two first uses at once get the same file's identifier.
  std::string id = load_or_create_device_id(dir);
  std::lock_guard lock(mu_);
  // Another thread may have stored an identifier meanwhile. The first one stored wins, and an
  // empty result leaves the cache empty for the next attempt.
  if (id_.empty()) id_ = std::move(id);
  return id_;
}

AiSettings builtin_ai_settings(const AiSettings& saved, std::string_view access_key) {
  // Starts from a default AiSettings, so other saved values, such as a saved key or model, do not
  // reach the request.
  AiSettings ai;
  ai.api_key = std::string(access_key);
  ai.device_id = cached_device_id();
  ai.base_url = ai_base_url();
  ai.model = "zephlor";
  ai.proxy = std::string(trim_whitespace(saved.proxy));
  ai.use_proxy = saved.use_proxy;
  ai.provider = "builtin";
  return ai;
}

Result<HttpClient> build_http_client(const AiSettings& ai) { return make_http_client(ai.use_proxy, ai.proxy); }

std::string api_host(std::string_view base_url) {
  std::string_view s = trim_whitespace(base_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (std::size_t scheme = s.rfind("://"); scheme != std::string_view::npos) s = s.substr(scheme + 3);
  if (std::size_t slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  return std::string(s);
}

std::string ai_service_name(const AiSettings& ai) {
  return ai.provider == "builtin" ? std::string("AI 服务") : api_host(ai.base_url);
}

std::string error_body_message(std::string_view body) {
  if (auto doc = json::parse(body)) {
    static const nlohmann::json::json_pointer pointer("/error/message");
    // contains is asked first because at throws on a missing path. A message that is not a string
    // falls through to the raw body.
    if (doc->contains(pointer) && doc->at(pointer).is_string()) return doc->at(pointer).get<std::string>();
  }
  return std::string(trim_whitespace(body));
}

std::string missing_key_message(const AiSettings& ai) {
  if (ai.provider == "builtin")
    return "AI 服务暂不可用：尚未配置访问密钥。请设置环境变量 ZEPHLOR_API_KEY 后重新启动 Zephlor。";
  return "尚未为 " + api_host(ai.base_url) + " 配置 API 密钥，请在设置中添加。";
}

Result<HttpClient, ApiError> http_client_from_ai_settings(const AiSettings& ai) {
  auto client = build_http_client(ai);
  // Wraps the plain error text with a fixed code, so callers can react to the code and show the
  // message.
  if (!client) return Err{ApiError{"NETWORK_ERROR", std::move(client).error()}};
  return std::move(client).value();
}

}  // namespace zephlor
