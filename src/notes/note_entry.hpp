// One note as the list and the note-writing commands report it, and the rules that make
// its excerpt and order the list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"

namespace zephlor {

struct NoteEntry {
  std::string id;
  std::int64_t modified = 0;  // last write, ms since 1970; 0 when unknown or earlier
  std::string excerpt;        // at most 120 characters
  bool operator==(const NoteEntry&) const = default;
};

constexpr auto json_record(json::Tag<NoteEntry>) {
  return json::record<NoteEntry>("NoteEntry", json::field("id", &NoteEntry::id),
                                 json::field("modified", &NoteEntry::modified),
                                 json::field("excerpt", &NoteEntry::excerpt));
}

// The first 120 characters of the first line that still has text once white space and
// the leading Markdown markers (space, #, *, -, >) are gone; lines that then begin with
// "![", "```" or "---" are skipped. Empty when every line is skipped.
std::string note_excerpt(std::string_view text);

// A last-write time as `modified`: whole milliseconds, 0 before 1970.
std::int64_t modified_millis(std::int64_t seconds, std::int64_t nanoseconds);

// Newest first; equal times by id in byte order. Stable.
void sort_note_entries(std::vector<NoteEntry>& entries);

}  // namespace zephlor
