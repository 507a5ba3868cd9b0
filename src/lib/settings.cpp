#include "lib/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "lib/text.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

namespace zephlor {
namespace fs = std::filesystem;
using platform::os_error_text;

namespace {

constexpr const char* kProductFolder = "Zephlor";

// Saves run in turn, so the file ends up holding the last one.
std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Status<> create_app_data_dir(const fs::path& dir) {
  if (auto ec = platform::create_private_dir(dir)) return make_err(os_error_text(ec));
  // The folder is this program's own. An earlier start-up may have left it with the usual
  // modes (something made inside it first); it holds the conversations, so close it again.
  if (auto ec = platform::make_dir_owner_only(dir)) return make_err(os_error_text(ec));
  return ok_status();
}

namespace {

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<fs::path> app_data_dir() {
  if (auto base = platform::roaming_app_data_dir()) return *base / kProductFolder;
  // Never a folder other users share: the conversations and the proxy would be theirs to read.
  if (auto temp = platform::private_temp_dir()) return *temp / kProductFolder;
  return std::nullopt;
}

std::optional<fs::path> settings_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

Result<Settings> settings_from_json(std::string_view text) { return json::from_json<Settings>(text); }

Result<Settings> settings_from_value(const nlohmann::json& value) { return json::from_value<Settings>(value); }

std::string settings_file_text(const Settings& settings) { return json::to_pretty_json(settings); }

Settings load_settings() {
  auto file = settings_path();
  return file ? load_settings_from(*file) : Settings{};
}

Settings load_settings_from(const fs::path& file) {
  // A folder, a FIFO or a device in the file's place reads as a missing file.
  auto text = platform::read_regular_file(file);
  if (!text || !is_valid_utf8(*text)) return Settings{};
  auto read = settings_from_json(*text);
  if (!read) return Settings{};
  return std::move(read).value();
}

Status<> write_settings(const Settings& settings) {
  auto file = settings_path();
  if (!file) return make_err(std::string(kNoDataFolderText));
  return write_settings_to(*file, settings);
}

Status<> write_settings_to(const fs::path& file, const Settings& settings) {
  std::lock_guard guard(save_lock());
  if (auto made = create_app_data_dir(file.parent_path()); !made) return made;
  // Owner-only: the file holds the proxy's address and its credentials.
  if (int err = platform::replace_file(file, settings_file_text(settings), 0600)) return make_err(os_error_text(err));
  sync_dir(file.parent_path());
  return ok_status();
}

Result<Settings> read_settings_argument(std::string_view command, const nlohmann::json* arguments) {
  const std::string name(command);
  auto reject = [&](const std::string& reason) {
    return make_err("invalid args `settings` for command `" + name + "`: " + reason);
  };
  if (arguments == nullptr) {
    return reject("command " + name + " expected a value for key settings but the IPC call used a bytes payload");
  }
  if (!arguments->is_object() || !arguments->contains("settings")) {
    return reject("command " + name + " missing required key settings");
  }
  auto read = settings_from_value(arguments->at("settings"));
  if (!read) return reject(read.error());
  return read;
}

Settings clone_settings(const Settings& settings) { return settings; }

std::string get_settings_reply_json(const Settings& settings) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("settings");
  json::write(w, settings);
  w.end_object();
  return out;
}

Result<std::string> get_settings_reply(const Result<Settings>& outcome) {
  if (!outcome) return make_err(outcome.error());
  return get_settings_reply_json(outcome.value());
}

}  // namespace zephlor
