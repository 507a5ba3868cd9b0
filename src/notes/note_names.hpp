// Note names: which texts are note ids, and the file stem made from a note title. Names
// follow the Windows file-name rules so that a notes folder can be copied to any system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zephlor {

// The most bytes a note id can have on this system: "<id>.md" within the 255-byte limit
// of a file name.
inline constexpr std::size_t kMaxNoteIdBytes = 255 - 3;

// Not empty, no white space at either end, no "." first or last, at most 84 characters
// and no forbidden character ("#" is allowed).
bool is_valid_note_id(std::string_view id);
// True when `text` holds a control character (U+0000..U+001F, U+007F..U+009F) or one of
// < > : " / \ | ? *
bool has_forbidden_name_char(std::string_view text);
// `text` with every control character, each of < > : " / \ | ? * and "#" replaced by a space.
std::string clean_name_chars(std::string_view text);
// The file stem for a note title: cleaned, white space joined, cut to 80 characters (and
// to whole characters within kMaxNoteIdBytes, so the note can be created), trimmed of white space and full stops, "Untitled" when nothing is left, and " note"
// appended to a reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9).
std::string title_to_stem(std::string_view title);

}  // namespace zephlor
