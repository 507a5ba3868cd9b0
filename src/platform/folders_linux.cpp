/*
 * Finds the per-user folders from environment variables first and from the home folder next. The
 * lookups share env_path, which filters the variables, and home_dir, which falls back to the
 * password database; none of them caches, so a changed environment shows at the next call. Only
 * private_temp_dir creates anything, and it tests the result with is_private_dir before handing it
 * out.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/folders.hpp"

namespace zephlor::platform {
namespace fs = std::filesystem;

namespace {

// An empty or relative value counts as unset, so callers move on to their fallback.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> home_dir() {
  if (auto home = env_path("HOME")) return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

// Reads XDG_DOCUMENTS_DIR="$HOME/..." from user-dirs.dirs.
std::optional<fs::path> documents_from_user_dirs(const fs::path& home) {
  fs::path config = env_path("XDG_CONFIG_HOME").value_or(home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    // The key must start the line, which also passes over lines commented out with "#".
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // For "$HOME/Docs" the rest is "/Docs"; relative_path drops its slash, since joining an
    // absolute path would discard home.
    if (value.rfind("$HOME", 0) == 0) return home / fs::path(value.substr(5)).relative_path();
    // A value that is neither form is skipped and the search goes on with later lines.
    if (!value.empty() && value[0] == '/') return fs::path(value);
  }
  return std::nullopt;
}

// True when `dir` is a real folder owned by us that nobody else may enter.
bool is_private_dir(const fs::path& dir) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a private folder does not pass.
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<fs::path> roaming_app_data_dir() {
  if (auto data = env_path("XDG_DATA_HOME")) return data;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> local_app_data_dir() { return roaming_app_data_dir(); }

std::optional<fs::path> cache_dir() {
  if (auto cache = env_path("XDG_CACHE_HOME")) return cache;
  if (auto home = home_dir()) return *home / ".cache";
  return std::nullopt;
}

std::optional<fs::path> documents_dir() {
  if (auto docs = env_path("XDG_DOCUMENTS_DIR")) return docs;
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto docs = documents_from_user_dirs(*home)) return docs;
  return *home / "Documents";
}

std::optional<fs::path> private_temp_dir() {
  // A runtime folder that fails the privacy test is passed over like one that is not set.
  if (auto runtime = env_path("XDG_RUNTIME_DIR"); runtime && is_private_dir(*runtime)) return runtime;
  fs::path base = env_path("TMPDIR").value_or(fs::path("/tmp"));
  // User 1000 without TMPDIR gets /tmp/zephlor-1000, so users do not collide.
  fs::path dir = base / ("zephlor-" + std::to_string(getuid()));
  ::mkdir(dir.c_str(), 0700);  // may already exist; checked below
  // Covers a failed mkdir as well as a folder with another owner or wider permissions.
  if (!is_private_dir(dir)) return std::nullopt;
  return dir;
}

std::optional<fs::path> program_dir() {
  std::error_code ec;
  // The kernel keeps this link pointing at the running executable, whatever the current folder or
  // argv[0].
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace zephlor::platform
