/*
 * Derives the excerpt, timestamp and order that the note list shows. These are pure functions of
 * their arguments, so the same input gives the same entry whichever command asks.
 */
#include "notes/note_entry.hpp"

#include <algorithm>

#include "notes/note_text.hpp"

namespace zephlor {

namespace {

constexpr std::size_t kExcerptChars = 120;

// "## - Tasks" becomes "Tasks", and a line made only of markers becomes empty. The second trim
// removes white space that is not a marker, such as a tab after "#".
std::string_view excerpt_candidate(std::string_view line) {
  line = trim_whitespace(line);
  const std::size_t marker_end = line.find_first_not_of(" #*->");
  line = marker_end == std::string_view::npos ? std::string_view() : line.substr(marker_end);
  return trim_whitespace(line);
}

bool is_skipped(std::string_view candidate) {
  return candidate.empty() || candidate.starts_with("![") || candidate.starts_with("```") ||
         candidate.starts_with("---");
}

}  // namespace

std::string note_excerpt(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t stop = text.find('\n', start);
    if (stop == std::string_view::npos) stop = text.size();
    // A carriage return before the line feed is part of the line ending; trimming drops it.
    const std::string_view candidate = excerpt_candidate(text.substr(start, stop - start));
    // The limit counts characters but substr counts bytes, hence the conversion.
    if (!is_skipped(candidate)) return std::string(candidate.substr(0, notes_text::prefix_bytes(candidate, kExcerptChars)));
    start = stop + 1;
  }
  return {};
}

std::int64_t modified_millis(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  // The division drops the partial millisecond: 12 s and 345678901 ns give 12345.
  return seconds * 1000 + nanoseconds / 1'000'000;
}

void sort_note_entries(std::vector<NoteEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const NoteEntry& a, const NoteEntry& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.id < b.id;  // std::string compares bytes as unsigned char
  });
}

}  // namespace zephlor
