// Readers of a command's arguments. Each returns the typed value or the rejection
// text the page sees; a body reads its arguments in its declared order and stops at
// the first failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"

namespace zephlor {

struct AppState;

class CommandArgs {
 public:
  CommandArgs(AppHandle& app, IpcCall& call) : app_(app), call_(call) {}

  const std::string& command() const { return call_.command; }
  AppHandle& app() const { return app_; }
  const std::shared_ptr<CallingWindow>& window() const { return call_.window; }
  // The raw body of a bytes call; none for a JSON call.
  const std::optional<RawPayload>& raw() const { return call_.raw; }

  // The registered state, or the "state not managed" text.
  Result<std::shared_ptr<AppState>> state() const;

  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_strings(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::uint64_t> index(std::string_view key) const;
  // The member as it came (null when absent or for a bytes call), for free-form values.
  nlohmann::json value(std::string_view key) const;
  Result<std::shared_ptr<Channel>> channel(std::string_view key) const;
  // The `Settings` under "settings", read by the settings module's reader.
  Result<Settings> settings() const;

 private:
  // The member under `key`: none when absent; an error for a bytes call.
  Result<const nlohmann::json*> member(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;
  std::string missing(std::string_view key) const;

  AppHandle& app_;
  IpcCall& call_;
};

// How the JSON reader names a value it did not expect: "integer `5`", "string \"x\"",
// "null", "sequence", "map", "boolean `true`", "floating point `1.5`".
std::string describe_json_value(const nlohmann::json& value);
// "invalid type: {found}, expected {what}"
std::string invalid_type_text(const nlohmann::json& found, std::string_view expected);

}  // namespace zephlor
