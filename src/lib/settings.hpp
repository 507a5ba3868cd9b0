// The user's settings: the records, the settings file in the application data folder,
// the IPC argument reader and the reply of get_settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace zephlor {

// How HTTP requests reach the network, plus the AI connection values that the agent fills
// into its own copy for each request. Only `proxy` and `use_proxy` are ever read or written.
struct AiSettings {
  std::string proxy;
  bool use_proxy = false;
  // In memory only.
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string provider;
  std::string device_id;

  bool operator==(const AiSettings&) const = default;
};

struct BridgeSettings {
  std::string progid;
  std::uint32_t pid = 0;
  std::string python;
  std::string creo_vbapi;

  bool operator==(const BridgeSettings&) const = default;
};

struct NotesSettings {
  std::string dir;  // empty: the notes' default folder

  bool operator==(const NotesSettings&) const = default;
};

struct Settings {
  AiSettings ai;
  BridgeSettings bridge;
  NotesSettings notes;

  bool operator==(const Settings&) const = default;
};

// Every member may be missing (it keeps its default); undeclared keys are skipped.
constexpr auto json_record(json::Tag<AiSettings>) {
  return json::record<AiSettings>("AiSettings", json::field("proxy", &AiSettings::proxy).defaulted(),
                                  json::field("use_proxy", &AiSettings::use_proxy).defaulted());
}

constexpr auto json_record(json::Tag<BridgeSettings>) {
  return json::record<BridgeSettings>("BridgeSettings",
                                      json::field("progid", &BridgeSettings::progid).defaulted(),
                                      json::field("pid", &BridgeSettings::pid).defaulted(),
                                      json::field("python", &BridgeSettings::python).defaulted(),
                                      json::field("creo_vbapi", &BridgeSettings::creo_vbapi).defaulted());
}

constexpr auto json_record(json::Tag<NotesSettings>) {
  return json::record<NotesSettings>("NotesSettings", json::field("dir", &NotesSettings::dir).defaulted());
}

constexpr auto json_record(json::Tag<Settings>) {
  return json::record<Settings>("Settings", json::field("ai", &Settings::ai).defaulted(),
                                json::field("bridge", &Settings::bridge).defaulted(),
                                json::field("notes", &Settings::notes).defaulted());
}

// The application data folder: the roaming application-data folder joined with "Zephlor",
// else this user's private temporary folder joined with it; none when neither exists (a
// shared folder is never used). Asked anew on every call; creates nothing.
std::optional<std::filesystem::path> app_data_dir();
// app_data_dir() / "settings.json".
std::optional<std::filesystem::path> settings_path();
// Why nothing can be saved when app_data_dir() has no answer.
inline constexpr std::string_view kNoDataFolderText = "找不到仅限当前用户访问的应用数据文件夹。";
// Creates `dir` (normally app_data_dir()) with its missing parents and makes the folder
// itself owner-only (0700), also when it exists already. Returns the system's error text.
Status<> create_app_data_dir(const std::filesystem::path& dir);

// Reads settings.json; any failure gives the default Settings, silently. Only a regular
// file is read: a folder or a special file in its place counts as missing.
Settings load_settings();
Settings load_settings_from(const std::filesystem::path& file);

// Replaces settings.json whole (through a temporary file beside it and one rename). Creates the
// folder owner-only; the file is owner-only too, since the proxy may carry credentials.
// Returns the operating system's error text on failure.
Status<> write_settings(const Settings& settings);
Status<> write_settings_to(const std::filesystem::path& file, const Settings& settings);

// Reads a Settings from text (the file form) or from a parsed value (the IPC form).
Result<Settings> settings_from_json(std::string_view text);
Result<Settings> settings_from_value(const nlohmann::json& value);

// The file form: two-space pretty JSON, every member written, no final line feed.
std::string settings_file_text(const Settings& settings);

// Reads the IPC argument "settings" of command `command`. `arguments` is the call's JSON
// arguments object, or null when the call carried a raw bytes payload.
Result<Settings> read_settings_argument(std::string_view command, const nlohmann::json* arguments);

// A deep copy, in-memory members included.
Settings clone_settings(const Settings& settings);

// The reply of get_settings: {"settings":{...}} in compact form, or the command's error
// unchanged.
std::string get_settings_reply_json(const Settings& settings);
Result<std::string> get_settings_reply(const Result<Settings>& outcome);

}  // namespace zephlor
