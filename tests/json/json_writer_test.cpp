// The writer: string escaping, member order and presence, pretty layout, value form.
#include <gtest/gtest.h>

#include <string>

#include "json/test_records.hpp"
#include "lib/json.hpp"
#include "support/deep_json.hpp"

namespace zephlor {
namespace {

using testing_records::Call;
using testing_records::Counters;
using testing_records::Msg;
using testing_records::State;

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control-byte row passes its length of 5 because the first byte is NUL, which would end a
  // plain literal at once. Of those five bytes 0x7f alone comes out raw, since JSON demands
  // escapes just for the quote, the backslash and what lies below 0x20. A literal split before a
  // letter such as b keeps that letter from being read as one more hex digit.
  const Case cases[] = {
      {"", "\"\""},
      {"plain / text", "\"plain / text\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x0b\x1f\x7f", 5), "\"\\u0000\\u0001\\u000b\\u001f\x7f\""},
      {"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 \xC3\xA9", "\"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 \xC3\xA9\""},
      // Invalid UTF-8 becomes U+FFFD, so the text always reads back.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE4\xB8", "\"\xEF\xBF\xBD\""},  // a cut character is one sequence
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {std::string(40, 'x') + "\"" + std::string(40, 'y'), "\"" + std::string(40, 'x') + "\\\"" + std::string(40, 'y') + "\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_quoted(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  // Every single byte, checked against the rule itself.
  for (int b = 0; b < 0x80; ++b) {
    std::string out;
    // The loop stops at 0x7f because a lone byte from 0x80 up is invalid UTF-8 and would become
    // U+FFFD instead.
    json::append_quoted(out, std::string(1, static_cast<char>(b)));
    std::string body = out.substr(1, out.size() - 2);
    if (b == '"' || b == '\\') EXPECT_EQ(body, std::string("\\") + static_cast<char>(b));
    else if (b >= 0x20) EXPECT_EQ(body, std::string(1, static_cast<char>(b)));
    else EXPECT_EQ(body[0], '\\') << b;
  }
}

TEST(JsonWriter, RecordsKeepOrderAndLeaveOutAbsentMembers) {
  struct Case {
    Msg msg;
    std::string text;
  };
  // An empty optional drops its member, while a present but empty string or list is written as ""
  // or []. images is a plain list and is left out when empty, so the first case shrinks to role
  // alone.
  const Case cases[] = {
      {Msg{"user", std::nullopt, std::nullopt, {}}, R"({"role":"user"})"},
      {Msg{"user", "", std::nullopt, {}}, R"({"role":"user","content":""})"},
      {Msg{"assistant", std::nullopt, std::vector<Call>{}, {}}, R"({"role":"assistant","calls":[]})"},
      {Msg{"assistant", "x", std::vector<Call>{{"n", ""}, {"m", "{\"a\":1}"}}, {"i"}},
       R"({"role":"assistant","content":"x","calls":[{"name":"n","arguments":""},{"name":"m","arguments":"{\"a\":1}"}],"images":["i"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_json(c.msg), c.text);
    auto back = json::from_json<Msg>(c.text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.msg);
  }
  // 4294967295 is the largest uint32_t and must not turn negative. The record's members keep their
  // listed order, but extra is a library object, so its keys come out sorted: z, a in the source
  // becomes a, z.
  Counters counters{4294967295u, -5, 0.2, true, State::rejected, nlohmann::json::parse(R"({"z":1,"a":[1.0,-2]})")};
  EXPECT_EQ(json::to_json(counters),
            R"({"pid":4294967295,"at":-5,"ratio":0.2,"flag":true,"state":"rejected","extra":{"a":[1.0,-2],"z":1}})");
}

TEST(JsonWriter, ValueFormSortsKeysAndKeepsPresenceRules) {
  Msg msg{"tool", std::nullopt, std::vector<Call>{{"n", "{}"}}, {}};
  // The value form is a library object, whose keys ascend: calls stands before role and arguments
  // before name, unlike in the record text.
  nlohmann::json v = json::to_value(msg);
  EXPECT_EQ(v.dump(), R"({"calls":[{"arguments":"{}","name":"n"}],"role":"tool"})");
  EXPECT_EQ(json::dump(v), v.dump());
}

TEST(JsonWriter, PrettyLayout) {
  Msg msg{"a", std::nullopt, std::vector<Call>{}, {"x", "y"}};
  EXPECT_EQ(json::to_pretty_json(msg), "{\n  \"role\": \"a\",\n  \"calls\": [],\n  \"images\": [\n    \"x\",\n    \"y\"\n  ]\n}");
}

TEST(JsonWriter, FreeValuesMatchTheLibraryAndNumbersTheReader) {
  // Strings and integers come out exactly as the library writes them (keys ascending).
  nlohmann::json v = nlohmann::json::parse(R"({"b":[true,null,-3,18446744073709551615],"a":"\u0001\u001f/\u00e9\"","c":{}})");
  EXPECT_EQ(json::dump(v), v.dump());
  // Invalid UTF-8 inside a value never throws.
  nlohmann::json bad = std::string("x\xFFy");
  // The library's own dump throws on this string by default, so the expected text is spelled out
  // here.
  EXPECT_EQ(json::dump(bad), "\"x\xEF\xBF\xBDy\"");
  struct Case {
    double value;
    std::string text;
  };
  // The exponent form starts between 1e15, written in full with .0, and 1e16; among small values
  // 0.0001 stays plain while 1.5e-7 does not.
  const Case doubles[] = {{0.2, "0.2"}, {1.0, "1.0"}, {-0.0, "-0.0"}, {1e20, "1e20"}, {1.5e-7, "1.5e-7"},
                          {1e16, "1e16"}, {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {123.456, "123.456"}};
  for (const auto& c : doubles) {
    EXPECT_EQ(json::format_double(c.value), c.text);
    auto back = json::parse(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    // -0.0 equals 0.0 here, so only the text comparison above proves that the sign is kept.
    EXPECT_EQ(back->get<double>(), c.value) << c.text;
  }
  EXPECT_EQ(json::dump(nlohmann::json(std::nan(""))), "null");
}

// A value far deeper than the call stack allows is written whole, on its own stack.
TEST(JsonWriter, DeepValuesAreWrittenWithoutRecursion) {
  constexpr std::size_t kLevels = 100000;
  EXPECT_EQ(json::dump(test::nested_arrays(kLevels)), test::nested_array_text(kLevels));
  nlohmann::json object = nlohmann::json::object();
  object["a"] = test::nested_arrays(kLevels);
  object["b"] = {{"c", 1}};
  // Member b comes after the deep one, so the writer has to climb back out of all the arrays and
  // carry on in the outer object.
  EXPECT_EQ(json::dump(object), "{\"a\":" + test::nested_array_text(kLevels) + ",\"b\":{\"c\":1}}");
}

// What is kept to be read again is refused when the reader would refuse it.
TEST(JsonWriter, ReadableFormRefusesWhatCannotBeReadBack) {
  Counters deepest;
  deepest.extra = test::nested_arrays(json::kMaxDepth - 1);  // the record itself is the first level
  auto written = json::to_readable_json(deepest);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(json::from_json<Counters>(*written).ok());

  Counters one_more = deepest;
  // One array more than before: 127 arrays inside the record make 128 levels, which to_json still
  // writes but the reader refuses.
  one_more.extra = test::nested_arrays(json::kMaxDepth);
  EXPECT_FALSE(json::from_json<Counters>(json::to_json(one_more)).ok());
  auto refused = json::to_readable_json(one_more);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "nested more than 127 levels deep, too deep to be read back");
}

}  // namespace
}  // namespace zephlor
