/*
 * Checks the UTF-8 and white-space helpers on literal byte strings. Validation, fault location,
 * lossy conversion and code point reading meet damaged input such as stray bytes and cut
 * characters. The lossy conversion is also compared with the JSON writer and the value builder, so
 * a change to how one of them counts bad sequences fails here. The tests share nothing but the
 * constant replacement mark and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/json.hpp"
#include "lib/text.hpp"

namespace zephlor {
namespace {

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string kMark = "\xEF\xBF\xBD";

TEST(Utf8, ValidAndInvalidSequences) {
  // C0 80 is an overlong NUL, ED A0 80 the surrogate U+D800, and F4 90 80 80 would be U+110000,
  // just past the last code point. The runs of 20 letters put the multi-byte character or stray
  // byte well inside a longer ASCII text.
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain", true},      {"中文 é", true},       {"\xF0\x9F\x98\x80", true}, {"\xFF", false},
      {"\xC3", false},      {"\xC0\x80", false},    {"\xED\xA0\x80", false},    {"\xF4\x90\x80\x80", false},
      {"a\xE4\xB8", false}, {std::string("\0", 1), true},
      {std::string(20, 'a') + "\xE4\xBD\xA0" + std::string(20, 'b'), true},
      {std::string(20, 'a') + "\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Utf8, FirstFaultGivesItsPlaceAndLength) {
  EXPECT_FALSE(first_utf8_fault("中文").has_value());
  // E4 announces three bytes and BD is a fitting second one, but x cannot be the third, so the
  // fault covers bytes 2 and 3.
  auto bad = first_utf8_fault("ab\xE4\xBD" "x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->index, 2u);
  EXPECT_EQ(bad->length, 2u);
  // Here the text ends before the fourth byte, which could still arrive, so there is a place but
  // no length.
  auto cut = first_utf8_fault("ab\xF0\x9F\x98");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->index, 2u);
  EXPECT_FALSE(cut->length.has_value());
}

// Every lossy path (plain conversion, the JSON writer, the value builder) replaces the
// same sequences the same way.
TEST(Utf8, LossyConversionReplacesEachBadSequenceOnce) {
  struct Case { std::string in, out; };
  // A bad sequence is the longest prefix that could still have begun a character. E4 BD qualifies
  // and gives one mark; C0 never starts a character and ED does not allow A0 next, so those bytes
  // are marked one by one.
  for (const Case& c : {Case{"plain", "plain"}, Case{"\xE4\xBD\xA0", "\xE4\xBD\xA0"},
                        Case{"a\xFF" "b", "a" + kMark + "b"},
                        Case{"\xE4\xBD", kMark},                       // cut character: one mark
                        Case{"\xE4\xBD" "x", kMark + "x"},
                        Case{"\xC0\xAF", kMark + kMark},                // overlong form
                        Case{"\xED\xA0\x80", kMark + kMark + kMark},    // surrogate
                        Case{"\xF0\x9F\x98" "\xF0\x9F\x98\x80", kMark + "\xF0\x9F\x98\x80"},
                        Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}}) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
    std::string quoted;
    json::append_quoted(quoted, c.in);
    EXPECT_EQ(quoted, "\"" + c.out + "\"") << ::testing::PrintToString(c.in);
    EXPECT_EQ(json::to_value(c.in), nlohmann::json(c.out)) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8, CodePointsReadInvalidSequencesAsOneMark) {
  // Offsets: a at 0, U+3000 in bytes 1 to 3, the cut character in 4 and 5, b at 6.
  const std::string text = "a\xE3\x80\x80\xE4\xBD" "b";
  CodePoint first = code_point_at(text, 0);
  EXPECT_EQ(first.value, U'a');
  CodePoint space = code_point_at(text, 1);
  EXPECT_EQ(space.value, U'\u3000');
  EXPECT_EQ(space.length, 3u);
  CodePoint bad = code_point_at(text, 4);
  EXPECT_EQ(bad.value, U'\uFFFD');
  EXPECT_EQ(bad.length, 2u);
}

TEST(WhiteSpace, TrimRemovesUnicodeWhiteSpace) {
  struct Case { std::string in, out; };
  // C2 85, C2 A0 and E2 80 AF are U+0085, U+00A0 and U+202F. The stray FF is neither white space
  // nor replaced, so it also stops the trimming.
  for (const Case& c : {Case{"  a b \t\r\n", "a b"}, Case{"\xE3\x80\x80key\xE3\x80\x80", "key"},
                        Case{"   ", ""}, Case{"", ""}, Case{"\xE4\xBD\xA0 ", "\xE4\xBD\xA0"},
                        Case{"x\xFF ", "x\xFF"}, Case{"\xC2\x85\xC2\xA0x\xE2\x80\xAF", "x"},
                        Case{"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"}})  // zero-width space is not white space
    EXPECT_EQ(trim_whitespace(c.in), c.out) << ::testing::PrintToString(c.in);
  EXPECT_TRUE(is_blank("\xE3\x80\x80 \t"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank("\xE3\x80\x80."));
}

TEST(HeaderValues, LineBreaksAreFound) {
  EXPECT_FALSE(has_line_break("Bearer abc"));
  EXPECT_TRUE(has_line_break("a\rb"));
  EXPECT_TRUE(has_line_break("a\n"));
}

}  // namespace
}  // namespace zephlor
