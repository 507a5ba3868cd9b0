// The installer download: the manifest checked again, the installer streamed to a part
// file beside its target while its SHA-256 is computed, checked by digest and size, and
// renamed into place; progress and the outcome go out as `update-download` events.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/http.hpp"
#include "lib/result.hpp"
#include "update/release_check.hpp"

namespace zephlor {

class AppHandle;

// One for the whole process, behind its own lock.
struct DownloadState {
  bool running = false;
  std::optional<std::filesystem::path> installer_path;
};

struct DownloadStatus {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool done = false;
  std::optional<std::string> error;
  std::optional<std::string> path;
};
std::string download_status_json(const DownloadStatus& status);

// Starts a program with its arguments in a session of its own, detached from us.
using InstallerLauncher =
    std::function<Status<>(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// What the update commands share: the release source, the download state and the seams.
struct Updater {
  ReleaseSource source = built_in_release_source();
  std::string running_version;
  std::filesystem::path downloads_dir;  // <local app data>/Zephlor/downloads
  InstallerLauncher launch;
  // Runs the download task beside the commands (the dispatcher's task pool in the program).
  std::function<void(std::function<void()>)> run_in_background;
  // Opens an address in the user's browser.
  std::function<Status<>(const std::string& url)> open_url;
  // A download stops when no byte arrives for this long.
  std::chrono::seconds stall_limit{120};

  std::mutex mu;  // guards `state`; held to copy or replace it, and across the final event
  DownloadState state;
};

// <local application data, else the private temporary folder>/Zephlor/downloads.
std::filesystem::path default_downloads_dir();
// The target of a manifest file name.
std::filesystem::path installer_path_for(const Updater& updater, std::string_view file_name);
// True when the file has the manifest's size and digest (lower-case hex, compared exactly).
bool installer_is_cached(const std::filesystem::path& target, std::uint64_t size, std::string_view sha256);
// Two lower-case hex digits per byte.
void to_hex(std::string_view bytes, std::string& out);
// The part file beside a target: its extension replaced by "part", or ".part" added.
std::filesystem::path part_file_for(const std::filesystem::path& target);
// Progress goes out once more than 512 KiB arrived since the last report.
bool progress_due(std::uint64_t downloaded, std::uint64_t reported);
// The file name must be plain: no folder, drive or control character, not "." or "..".
bool is_plain_file_name(std::string_view name);

// The background task. Its outcome is the final event and the download state.
void download_installer(Updater& updater, const AppHandle& app, const HttpClient& client);

// The command bodies.
Status<> start_installer_download(const std::shared_ptr<Updater>& updater, const AppHandle& app,
                                  const Result<HttpClient>& client);
DownloadStatus installer_download_status(Updater& updater);
Status<> run_installer(Updater& updater, const AppHandle& app);

}  // namespace zephlor
