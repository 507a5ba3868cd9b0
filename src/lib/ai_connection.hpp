// The connection values of AI requests and the texts that report an AI service's failures.
//
// The access key comes from the environment variable ZEPHLOR_API_KEY (empty when absent),
// taken out of the environment at start-up so no child process inherits it; the device identifier is a random UUID kept in the file "device-id" of the application
// data folder, made on first use and kept for the run once read or made (a failure is tried
// again on the next use). Neither waits on the settings
// lock, so `builtin_ai_settings` may be called while the caller holds it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/http.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"

namespace zephlor {

// The AI gateway: the site base address followed by "/api/zephlor/ai".
std::string ai_base_url();

// The run-time values of one request or chat turn, from the saved `ai` section: provider
// "builtin", model "zephlor", base address, `access_key`, device id, trimmed proxy, use_proxy.
AiSettings builtin_ai_settings(const AiSettings& saved, std::string_view access_key);

// The HTTP client for the user's proxy choice (only `proxy` and `use_proxy` are read).
Result<HttpClient> build_http_client(const AiSettings& ai);

// The host (with its port) of a base address, to name a service in messages.
std::string api_host(std::string_view base_url);
// "AI 服务" for the built-in gateway, else the host of `base_url`.
std::string ai_service_name(const AiSettings& ai);
// The text at "/error/message" of a JSON error body, else the body trimmed.
std::string error_body_message(std::string_view body);
// What to show when the access key is blank.
std::string missing_key_message(const AiSettings& ai);

// The access key from ZEPHLOR_API_KEY, removed from this process's environment so that no
// child started later sees it; empty when absent or when it holds CR or LF. Called once, at
// the start of the program, before any other thread runs (unsetenv is not thread-safe).
std::string take_access_key_from_environment();
// The identifier kept in `dir`/device-id, made when the file is missing or empty. Empty
// when it cannot be read or made, or when it holds CR or LF.
std::string load_or_create_device_id(const std::filesystem::path& dir);

// The device identifier of this run: kept once load_or_create_device_id has given one, and
// asked for again while it gives none (a folder not yet writable, a full disk).
class DeviceIdCache {
 public:
  std::string get(const std::filesystem::path& dir);

 private:
  std::mutex mu_;
  std::string id_;
};

// The error of the HTTP-client factory used by the site and update requests.
struct ApiError {
  std::string code;  // "NETWORK_ERROR" when the client cannot be built
  std::string message;
};

Result<HttpClient, ApiError> http_client_from_ai_settings(const AiSettings& ai);

// Builds a client from the current saved proxy settings of the application state. The
// settings lock is held only to copy the `ai` section. Nothing is cached.
template <class State>
Result<HttpClient, ApiError> http_client_from_settings(const State& state) {
  AiSettings ai;
  {
    std::lock_guard lock(state.settings->mu);
    ai = state.settings->value.ai;
  }
  return http_client_from_ai_settings(ai);
}

}  // namespace zephlor
