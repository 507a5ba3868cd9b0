// The `note` scheme's answers for any URI a page could ask for, over a small notes folder
// with a file next to it that must stay out of reach; and the note-name rules over any
// text. The first byte chooses which.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "lib/settings.hpp"
#include "notes/note_commands.hpp"
#include "notes/note_names.hpp"
#include "notes/note_request.hpp"
#include "notes/note_text.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

void require(bool condition) {
  if (!condition) std::abort();
}

void put(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// <temp>/Notes holds the images a page may load; <temp>/secret.png and <temp>/Notes2/x.png
// (whose folder shares the notes folder's name as a prefix) must never be answered.
struct Folder {
  zephlor::test::TempDir temp{"zephlor-fuzz-notes"};
  std::shared_ptr<zephlor::AppState> state = std::make_shared<zephlor::AppState>();

  Folder() {
    put(temp.path() / "Notes" / "a.png", "inside-a");
    put(temp.path() / "Notes" / "assets" / "b.png", "inside-b");
    put(temp.path() / "Notes" / "c.md", "inside-note");
    put(temp.path() / "secret.png", "outside");
    put(temp.path() / "Notes2" / "x.png", "outside");
    zephlor::Settings settings;
    settings.notes.dir = (temp.path() / "Notes").string();
    state->settings = std::make_shared<zephlor::Guarded<zephlor::Settings>>();
    state->settings->value = settings;
  }
};

void check_request(std::string_view uri) {
  static Folder folder;
  const auto answer = zephlor::handle_note_request(folder.state.get(), uri);
  require(answer.status == 200 || answer.status == 403 || answer.status == 404);
  if (answer.status != 200) {
    require(answer.body.empty());
    return;
  }
  require(answer.body == "inside-a" || answer.body == "inside-b");
  require(answer.content_type.starts_with("image/"));
}

bool is_edge_char(char32_t c) { return c == '.' || zephlor::is_white_space(c); }

// The stem of any title is a usable note id, unless only the " note" after a reserved
// device name takes it past the id's length.
void check_names(std::string_view text) {
  using namespace zephlor;
  const std::string stem = title_to_stem(text);
  require(!stem.empty());
  require(clean_name_chars(stem) == stem);
  require(notes_text::trim_chars(stem, is_edge_char) == stem);
  require(is_valid_note_id(stem) || notes_text::char_count(stem) > 84);
  if (is_valid_note_id(text)) require(!has_forbidden_name_char(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) check_request(text);
  else check_names(text);
  return 0;
}
