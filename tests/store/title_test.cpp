/*
 * Runs session_title over a table of message lists. The title is the first non-blank line of the
 * first message with the exact role "user" that does not start with the "[Zephlor]" note prefix,
 * trimmed and cut to 60 code points plus an ellipsis.
 */
#include <gtest/gtest.h>

#include "store/store.hpp"

namespace zephlor {
namespace {

Message user(std::optional<std::string> content) {
  Message m;
  m.role = "user";
  m.content = std::move(content);
  return m;
}

// Repeats whole strings because "热" takes three bytes in UTF-8: 61 of them are 183 bytes but count
// as 61.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// In `title`, nullopt means no message could give a title, while "" means the chosen message was
// blank.
struct TitleCase {
  const char* name;
  std::vector<Message> messages;
  std::optional<std::string> title;
};

// A user message with absent content ends the search, so "later" is not used. The note prefix is
// tested before trimming, so a leading blank turns a note into a title.
TEST(SessionTitle, FollowsTheFirstUserMessageThatIsNotANote) {
  const std::vector<TitleCase> cases = {
      {"plain", {user("How hot does the CPU get?")}, "How hot does the CPU get?"},
      {"note skipped, blank first line",
       {user("[Zephlor] Applied change set"), new_message("assistant", "ok"),
        user("\n  two words  \nthird line")},
       "two words"},
      {"other roles passed over",
       {new_message("system", "sys"), new_message("assistant", "hi"), user("q")}, "q"},
      {"role compared exactly", {Message{"User", "no", {}, {}, {}}, user("yes")}, "yes"},
      {"full-width spaces and CR trimmed", {user("\u3000\u3000散热器\u3000\r\n下一行")}, "散热器"},
      {"tabs and NBSP trimmed", {user("\t\u00a0Fan curve\u2003")}, "Fan curve"},
      {"inner blanks kept", {user("a \u3000 b")}, "a \u3000 b"},
      {"60 code points whole", {user(repeat("a", 60))}, repeat("a", 60)},
      {"61 code points cut", {user(repeat("a", 61))}, repeat("a", 60) + "…"},
      {"Chinese counts per character", {user(repeat("热", 61))}, repeat("热", 60) + "…"},
      {"Chinese 60 whole", {user(repeat("热", 60))}, repeat("热", 60)},
      {"blank content", {user(" \t\u3000\n\r\n ")}, ""},
      {"empty content", {user("")}, ""},
      {"absent content", {user(std::nullopt), user("later")}, std::nullopt},
      {"only notes", {user("[Zephlor] note")}, std::nullopt},
      {"no messages", {}, std::nullopt},
      {"prefix must be exact", {user(" [Zephlor] x")}, "[Zephlor] x"},
  };
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_title(c.messages), c.title);
  }
}

}  // namespace
}  // namespace zephlor
