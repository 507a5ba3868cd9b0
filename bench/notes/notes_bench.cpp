// notes_list over 2,000 notes of a few KiB against a bare loop that lists the folder,
// stats each file and reads its first 4 KiB (goal: ratio at most 1.5), and a 5 MiB image
// answered through the note scheme (goal: at least 1 GB/s). The page cache is warm for
// both sides. Prints one line per figure.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "notes/note_commands.hpp"
#include "notes/note_request.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kNotes = 2000;
constexpr int kRounds = 15;

// The median time of `rounds` runs, in milliseconds.
double median_ms(int rounds, const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string note_text(int i) {
  std::string text = "# Note " + std::to_string(i) + "\n\n";
  while (text.size() < 3000) text += "Heat sink fin spacing, boundary conditions and mesh refinement notes. 散热器. \n";
  return text;
}

// Lists the folder, stats each entry and reads up to 4 KiB of it.
std::size_t bare_read(const fs::path& folder) {
  std::size_t total = 0;
  char buffer[4096];
  DIR* dir = ::opendir(folder.c_str());
  while (const dirent* item = ::readdir(dir)) {
    if (item->d_name[0] == '.') continue;
    const std::string path = folder.string() + "/" + item->d_name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) total += static_cast<std::size_t>(n) + static_cast<std::size_t>(st.st_mtime & 1);
    ::close(fd);
  }
  ::closedir(dir);
  return total;
}

}  // namespace

int main() {
  zephlor::test::TempDir temp("zephlor-notes-bench");
  const fs::path folder = temp.path() / "Notes";
  fs::create_directories(folder / "assets");
  for (int i = 0; i < kNotes; ++i) std::ofstream(folder / ("note " + std::to_string(i) + ".md")) << note_text(i);
  const std::string dir = folder.string();

  std::size_t listed = 0;
  std::size_t sink = 0;
  auto list = [&] { listed = zephlor::notes_list(dir)->size(); };
  auto bare = [&] { sink += bare_read(folder); };
  list();
  bare();
  const double list_ms = median_ms(kRounds, list);
  const double bare_ms = median_ms(kRounds, bare);
  std::printf("notes_list %zu notes: %.2f ms; bare stat+read 4 KiB: %.2f ms; ratio %.2f (goal <= 1.5)\n", listed,
              list_ms, bare_ms, list_ms / bare_ms);

  const std::size_t image_bytes = 5 * 1024 * 1024;
  std::ofstream(folder / "assets" / "big.png", std::ios::binary) << std::string(image_bytes, '\x89');
  std::size_t served = 0;
  auto serve = [&] { served += zephlor::answer_note_uri(dir, "note://localhost/assets%2Fbig.png").body.size(); };
  serve();
  const double serve_ms = median_ms(kRounds * 2, serve);
  std::printf("note scheme 5 MiB image: %.3f ms, %.2f GB/s (goal >= 1)\n", serve_ms,
              static_cast<double>(image_bytes) / (serve_ms / 1000.0) / 1e9);
  return sink == 0 || served == 0 ? 1 : 0;
}
