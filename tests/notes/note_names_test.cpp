// Note ids, file stems made from titles, excerpts and last-write times as tables.
#include <gtest/gtest.h>

#include <string>

#include "notes/note_entry.hpp"
#include "notes/note_names.hpp"

namespace zephlor {
namespace {

// Repeats a whole piece rather than a char, so a character of several bytes such as "中" stays
// intact.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The length limit counts characters, not bytes: 84 pass and 85 fail both for "a" and for the
// three-byte "中". At the limit "中" takes 84 * 3 = 252 bytes, and ".md" makes that 255, the usual
// limit for a file name on Linux.
TEST(NoteId, ValidityRule) {
  const std::string zhong = "中";
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"a#b", true}, {"a.b", true}, {"plan", true}, {"x y", true},
      {repeat(zhong, 84), true}, {repeat(zhong, 85), false},
      {repeat("a", 84), true}, {repeat("a", 85), false},
      {".a", false}, {"a.", false}, {" a", false}, {"a ", false}, {"", false}, {"   ", false},
      {"a\u3000", false},  // ideographic space is white space
      {"a/b", false}, {"a:b", false}, {"a?", false}, {"a<b", false}, {"a>b", false}, {"a\"b", false},
      {"a\\b", false}, {"a|b", false}, {"a*b", false},
      {std::string("a\0b", 3), false}, {"a\x1f" "b", false}, {"a\x7f" "b", false},
      {"a\u0085b", false},  // C1 control
      {"a\u00a0b", true},   // inner no-break space is allowed
  };
  // The quotes in the message make spaces at either end of an id visible.
  for (const auto& c : cases) EXPECT_EQ(is_valid_note_id(c.id), c.valid) << "'" << c.id << "'";
}

// "#" is valid in an id, so the check lets it pass, yet clean_name_chars turns it into a space
// along with the forbidden characters.
TEST(NoteId, ForbiddenCharactersLeaveTheNumberSignAlone) {
  EXPECT_FALSE(has_forbidden_name_char("a#b"));
  EXPECT_TRUE(has_forbidden_name_char("a\tb"));
  EXPECT_EQ(clean_name_chars("a#b:c\td中"), "a b c d中");
}

// A reserved name is recognised without regard to case and by the part before the full stop, so
// "con.txt" gets " note" while "COM10" and "console" stay. In the last row 78 letters and ". b"
// make 81 characters; the cut at 80 leaves a full stop and a space at the end, and trimming them
// gives the 78 letters.
TEST(TitleToStem, Table) {
  struct Case {
    std::string title;
    std::string stem;
  } cases[] = {
      {"  My: note?  ", "My note"},
      {"...", "Untitled"},
      {"", "Untitled"},
      {" \t\u3000 ", "Untitled"},
      {"con.txt", "con.txt note"},
      {"Com1", "Com1 note"},
      {"lpt9.log", "lpt9.log note"},
      {"COM10", "COM10"},
      {"console", "console"},
      {"NUL", "NUL note"},
      {"aux.log", "aux.log note"},
      {"Notes: Q3?", "Notes Q3"},
      {"a / b", "a b"},
      {"#tag", "tag"},
      {"a\u3000\u3000b\n\nc", "a b c"},
      {". hidden .", "hidden"},
      {repeat("x", 200), repeat("x", 80)},
      {repeat("中", 81), repeat("中", 80)},
      // Cut at 80 characters, then the space and full stops left at the end go.
      {repeat("a", 78) + ". b", repeat("a", 78)},
  };
  for (const auto& c : cases) EXPECT_EQ(title_to_stem(c.title), c.stem) << "'" << c.title << "'";
}

// The excerpt is the first line with text left once its leading marks are removed, cut at 120
// characters. Marks at the end stay, as in "Quote**". Lines of only an image, a fence or a rule
// are passed over, and a lone carriage return does not end a line.
TEST(NoteExcerpt, Table) {
  struct Case {
    std::string text;
    std::string excerpt;
  } cases[] = {
      {"# Title", "Title"},
      {"![](assets/a.png)\n\n- item", "item"},
      {"```\ncode\n```", "code"},
      {"> **Quote**", "Quote**"},
      {"---\ntitle: Plan\n---\nBody", "title: Plan"},
      {"\r\n  \r\n## Hello \r\nWorld\r\n", "Hello"},
      {"#\n***\n- - -\nnext", "next"},
      {"![only](assets/a.png)\n```\n\n", ""},
      {"", ""},
      {"  \t- [ ] task", "[ ] task"},
      {"a\rb", "a\rb"},
      {repeat("中", 300), repeat("中", 120)},
      {repeat("a", 121), repeat("a", 120)},
  };
  for (const auto& c : cases) EXPECT_EQ(note_excerpt(c.text), c.excerpt) << "'" << c.text << "'";
}

TEST(NoteEntry, ModifiedIsWholeMillisecondsAndZeroBefore1970) {
  // 1 s and 999,999,999 ns are 1000 + 999 ms: the fraction is cut off, not rounded up to 2000.
  EXPECT_EQ(modified_millis(1, 999'999'999), 1999);
  EXPECT_EQ(modified_millis(1'700'000'000, 1'500'000), 1'700'000'000'001);
  EXPECT_EQ(modified_millis(0, 0), 0);
  EXPECT_EQ(modified_millis(-1, 500'000'000), 0);
}

// Among the entries with time 5 the bytes decide: "B" (0x42) comes before "a" (0x61), "a" before
// the longer "a 2", and the character starting with 0xE4 last.
TEST(NoteEntry, SortsNewestFirstThenByIdBytes) {
  std::vector<NoteEntry> entries{{"a 2", 5, ""}, {"a", 5, ""}, {"B", 5, ""}, {"old", 1, ""}, {"new", 9, ""},
                                 {"\xe4\xb8\xad", 5, ""}};
  sort_note_entries(entries);
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "B", "a", "a 2", "\xe4\xb8\xad", "old"}));
  EXPECT_EQ(json::to_json(entries.front()), R"({"id":"new","modified":9,"excerpt":""})");
}

}  // namespace
}  // namespace zephlor
