// The strict reader: records from text and from parsed values, and free-form values,
// with the exact error texts and positions.
#include <gtest/gtest.h>

#include <string>

#include "json/test_records.hpp"
#include "lib/json.hpp"

namespace zephlor {
namespace {

using testing_records::Call;
using testing_records::Counters;
using testing_records::Msg;
using testing_records::State;

// A table row pairing an input with the whole error text it must produce. The text is a
// std::string, not a C string, so a row can carry a NUL byte by giving its length, as the 13-byte
// control character row does.
struct ErrorCase {
  std::string text;
  std::string error;
};

std::string describe(const std::string& text) { return "input: " + text; }

TEST(JsonRecordReader, RejectsWithFixedTextsAndPositions) {
  // The column shows when a fault is noticed. A wrong scalar is read first, so null in
  // {"role":null} gives its last byte, 12, while a map or sequence is refused before its bracket
  // is consumed, giving 8 for {"role":{}}. A duplicate is refused at the end of its key (18),
  // before its value is read. Bad UTF-8 is reported at the closing quote, so \xFF at byte 11 gives
  // column 12, but a control character is reported at its own byte.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{}", "missing field `role` at line 1 column 2"},
      {"{\"ROLE\":\"user\"}", "missing field `role` at line 1 column 15"},
      {"[]", "invalid type: sequence, expected struct Msg at line 1 column 0"},
      {"\"user\"", "invalid type: string \"user\", expected struct Msg at line 1 column 6"},
      {"null", "invalid type: null, expected struct Msg at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{\"role\":\"a\"}", "expected value at line 1 column 1"},
      {"{\"role\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"role\":-2.5}", "invalid type: floating point `-2.5`, expected a string at line 1 column 12"},
      {"{\"role\":true}", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"{\"role\":null}", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"role\":{}}", "invalid type: map, expected a string at line 1 column 8"},
      {"{\"role\":\"a\",\"role\":\"a\"}", "duplicate field `role` at line 1 column 18"},
      {"{\"content\":null,\"role\":\"a\",\"content\":\"x\"}", "duplicate field `content` at line 1 column 36"},
      {"{\"role\":\"a\"}x", "trailing characters at line 1 column 13"},
      {"{\"role\":\"a\"} \n }", "trailing characters at line 2 column 2"},
      {"{\"role\":\"a\"", "EOF while parsing an object at line 1 column 11"},
      {"{\"role\":\"a\",}", "trailing comma at line 1 column 13"},
      {"{\"role\" \"a\"}", "expected `:` at line 1 column 9"},
      {"{\"role\":\"a\" \"x\":1}", "expected `,` or `}` at line 1 column 13"},
      {"{role:\"a\"}", "key must be a string at line 1 column 2"},
      {"{\"role\":\"a\",\"images\":null}", "invalid type: null, expected a sequence at line 1 column 25"},
      {"{\"role\":\"a\",\"images\":[\"x\",5]}", "invalid type: integer `5`, expected a string at line 1 column 27"},
      {"{\"role\":\"a\",\"images\":[\"x\" \"y\"]}", "expected `,` or `]` at line 1 column 27"},
      {"{\"role\":\"a\",\"images\":[\"x\",]}", "trailing comma at line 1 column 27"},
      {"{\"role\":\"a\",\"images\":[\"x\"", "EOF while parsing a list at line 1 column 25"},
      {"{\"role\":\"a\",\"calls\":[{}]}", "missing field `name` at line 1 column 23"},
      {"{\"role\":\"a\",\"calls\":[5]}", "invalid type: integer `5`, expected struct Call at line 1 column 22"},
      {"{\"role\":\"a\",\"calls\":[{\"name\":\"n\",\"arguments\":{}}]}",
       "invalid type: map, expected a string at line 1 column 45"},
      {"{\"role\":\"a\",\"calls\":[{\"name\":\"n\",\"arguments\":null}]}",
       "invalid type: null, expected a string at line 1 column 49"},
      {"{\n  \"role\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      // Undeclared members are skipped but must still be well-formed.
      {"{\"role\":\"a\",\"extra\":[1,}", "expected value at line 1 column 24"},
      {"{\"role\":\"a\",\"extra\":{\"k\" 1}}", "expected `:` at line 1 column 26"},
      {"{\"role\":\"a\",\"extra\":\"\\q\"}", "invalid escape at line 1 column 23"},
      {"{\"role\":\"a\",\"extra\":nul}", "expected ident at line 1 column 24"},
      // Bad bytes inside strings.
      {"{\"role\":\"a\xFF\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"role\":\"a\xC0\xAF\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"role\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"role\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {std::string("{\"role\":\"a\0\"}", 13), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"role\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 16"},
      {"{\"role\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 21"},
      {"{\"role\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"role\":\"\\u12\"}", "invalid escape at line 1 column 15"},
      {"{\"role\":\"\\u12", "EOF while parsing a string at line 1 column 13"},
      {"{\"role\":\"\\u12x4\"}", "invalid escape at line 1 column 15"},
      {"{\"role\":\"abc", "EOF while parsing a string at line 1 column 12"},
  };
  // ASSERT_FALSE leaves the test at the first input that is wrongly accepted, so error() is only
  // read from a failed result. A wrong text is an EXPECT failure and lets the remaining rows run.
  for (const auto& c : cases) {
    auto r = json::from_json<Msg>(c.text);
    ASSERT_FALSE(r.ok()) << describe(c.text);
    EXPECT_EQ(r.error(), c.error) << describe(c.text);
  }
}

// Absent and null are the same for content and calls, both giving nullopt, while "" and [] stay
// present but empty. images is not optional: when absent it is an empty list, and null is an
// error, as the rejection table shows.
TEST(JsonRecordReader, ReadsPresenceAndDefaultsAsDeclared) {
  struct Case {
    std::string text;
    Msg expected;
  };
  const Case cases[] = {
      {"{\"role\":\"user\"}", Msg{"user", std::nullopt, std::nullopt, {}}},
      {" \t\r\n{\"role\":\"user\"} \n", Msg{"user", std::nullopt, std::nullopt, {}}},
      {"{\"content\":null,\"role\":\"user\"}", Msg{"user", std::nullopt, std::nullopt, {}}},
      {"{\"role\":\"user\",\"content\":\"\"}", Msg{"user", "", std::nullopt, {}}},
      {"{\"role\":\"user\",\"calls\":[]}", Msg{"user", std::nullopt, std::vector<Call>{}, {}}},
      {"{\"role\":\"user\",\"calls\":null}", Msg{"user", std::nullopt, std::nullopt, {}}},
      {"{\"role\":\"a\",\"calls\":[{\"index\":0,\"name\":\"n\"}]}",
       Msg{"a", std::nullopt, std::vector<Call>{{"n", ""}}, {}}},
      {"{\"Role\":1,\"role\":\"a\",\"name\":{\"x\":[1,{\"y\":null},\"\\u00e9\"]},\"images\":[\"i1\",\"i2\"]}",
       Msg{"a", std::nullopt, std::nullopt, {"i1", "i2"}}},
      // Escapes are resolved, "/" included; surrogate pairs join.
      {"{\"role\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u00e9\\ud83d\\ude00\"}",
       Msg{"\"\\/\b\f\n\r\t\x01\xC3\xA9\xF0\x9F\x98\x80", std::nullopt, std::nullopt, {}}},
      {"{\"role\":\"\xE4\xB8\xAD\xE6\x96\x87\"}", Msg{"\xE4\xB8\xAD\xE6\x96\x87", std::nullopt, std::nullopt, {}}},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<Msg>(c.text);
    ASSERT_TRUE(r.ok()) << describe(c.text) << " -> " << r.error();
    EXPECT_EQ(*r, c.expected) << describe(c.text);
  }
}

// The form of a number decides its kind before its range is checked. 1e3 is floating point because
// of its exponent, although its value is whole, so a u32 refuses it as a wrong type. 4294967296 is
// an integer one above the u32 maximum, so it is refused as a wrong value. -0 and integers too
// large for 64 bits, such as 99999999999999999999, also become floating point.
TEST(JsonRecordReader, NumbersBooleansEnumsAndFreeValues) {
  const ErrorCase errors[] = {
      {"{\"pid\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {"{\"pid\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"{\"pid\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
      {"{\"pid\":1e3}", "invalid type: floating point `1000.0`, expected u32 at line 1 column 10"},
      {"{\"pid\":99999999999999999999}", "invalid type: floating point `1e20`, expected u32 at line 1 column 27"},
      {"{\"pid\":\"7\"}", "invalid type: string \"7\", expected u32 at line 1 column 10"},
      {"{\"pid\":-0}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
      {"{\"at\":9223372036854775808}", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {"{\"flag\":\"yes\"}", "invalid type: string \"yes\", expected a boolean at line 1 column 13"},
      {"{\"flag\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {"{\"ratio\":\"x\"}", "invalid type: string \"x\", expected f64 at line 1 column 12"},
      {"{\"state\":\"x\"}",
       "unknown variant `x`, expected one of `pending`, `applying`, `applied`, `rejected` at line 1 column 12"},
      {"{\"state\":\"Pending\"}",
       "unknown variant `Pending`, expected one of `pending`, `applying`, `applied`, `rejected` at line 1 column 18"},
      {"{\"state\":5}", "expected value at line 1 column 10"},
      {"{\"extra\":[1,2}", "expected `,` or `]` at line 1 column 14"},
      {"{\"pid\":01}", "invalid number at line 1 column 9"},
      {"{\"pid\":-x}", "invalid number at line 1 column 9"},
      {"{\"pid\":1.}", "invalid number at line 1 column 10"},
      {"{\"ratio\":1e400}", "number out of range at line 1 column 14"},
  };
  for (const auto& c : errors) {
    auto r = json::from_json<Counters>(c.text);
    ASSERT_FALSE(r.ok()) << describe(c.text);
    EXPECT_EQ(r.error(), c.error) << describe(c.text);
  }

  // Accepted values sit right at the limits whose neighbours are refused above: 4294967295 is 2^32
  // - 1, and -9223372036854775808 is the lowest i64.
  auto r = json::from_json<Counters>(
      "{\"pid\":4294967295,\"at\":-9223372036854775808,\"ratio\":3,\"flag\":true,\"state\":\"applied\","
      "\"extra\":{\"b\":[1,-2,1.5,1e-400],\"a\":{\"k\":null},\"b\":\"last\"}}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->pid, 4294967295u);
  EXPECT_EQ(r->at, INT64_MIN);
  // A floating-point field takes an integer literal, though an integer field does not take a
  // floating-point one.
  EXPECT_EQ(r->ratio, 3.0);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->state, State::applied);
  // A repeated key inside a free-form value keeps the last one; kinds stay apart.
  EXPECT_EQ(r->extra, nlohmann::json::parse(R"({"a":{"k":null},"b":"last"})"));
  auto kinds = json::parse("[1,-2,1.5,1e-400]");
  ASSERT_TRUE(kinds.ok());
  EXPECT_TRUE((*kinds)[0].is_number_unsigned());
  // The library's is_number_integer() is true for unsigned values too, so the second check is what
  // proves that -2 was stored as signed.
  EXPECT_TRUE((*kinds)[1].is_number_integer() && !(*kinds)[1].is_number_unsigned());
  EXPECT_TRUE((*kinds)[2].is_number_float());
  // A number too small for a double becomes 0.0 and is accepted, whereas one too large, such as
  // 1e400, is an error.
  EXPECT_EQ((*kinds)[3].get<double>(), 0.0);
}

// Running out of input and meeting a wrong byte are separate errors. "tru" ends early and gives
// EOF at column 3, while "trux" fails on the x at column 4. The same split holds for "-" against
// "-a" and for "1." against "1.a".
TEST(JsonFreeValueReader, MalformedTextsAndNesting) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[]  ]", "trailing characters at line 1 column 5"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r.ok()) << describe(c.text);
    EXPECT_EQ(r.error(), c.error) << describe(c.text);
  }
  // 127 open containers are the most allowed. The last row of the table above has 128 and fails on
  // the 128th bracket.
  std::string deepest = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(deepest).ok());
  // The limit also holds for members that a record skips, and counts the record itself.
  std::string skipped = "{\"role\":\"a\",\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  // The record takes one level and the skipped arrays 126, which together reach the limit of 127.
  EXPECT_TRUE(json::from_json<Msg>(skipped).ok());
  std::string too_deep = "{\"role\":\"a\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // The text before the arrays is 16 bytes long, and the 127th bracket is level 128 once the
  // record is counted, so the error falls at column 16 + 127 = 143.
  EXPECT_EQ(json::from_json<Msg>(too_deep).error(), "recursion limit exceeded at line 1 column 143");
}

// An already parsed value has no source text, so the messages keep the reader's wording but end
// without "at line ... column ...".
TEST(JsonValueReader, SameTextsWithoutPosition) {
  struct Case {
    nlohmann::json value;
    std::string error;
  };
  // The library turns a braced list into an object when each element is a two-item list starting
  // with a string, so {{"role", 5}} means {"role":5}.
  const Case cases[] = {
      {nlohmann::json::array(), "invalid type: sequence, expected struct Msg"},
      {nullptr, "invalid type: null, expected struct Msg"},
      {nlohmann::json::object(), "missing field `role`"},
      {{{"role", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"role", "a"}, {"images", nullptr}}, "invalid type: null, expected a sequence"},
      {nlohmann::json::parse(R"({"role":"a","calls":[{"name":"n","arguments":{"k":1}}]})"),
       "invalid type: map, expected a string"},
      {nlohmann::json::parse(R"({"role":"a","calls":[{}]})"), "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto r = json::from_value<Msg>(c.value);
    ASSERT_FALSE(r.ok()) << c.value.dump();
    EXPECT_EQ(r.error(), c.error) << c.value.dump();
  }
  // A non-string state is the case where the two readers differ in wording: from text it is
  // "expected value", from a parsed value it is an invalid type naming "string or map".
  const Case counter_cases[] = {
      {{{"pid", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"pid", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {{{"flag", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {{{"state", "x"}}, "unknown variant `x`, expected one of `pending`, `applying`, `applied`, `rejected`"},
      {{{"state", 3}}, "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : counter_cases) {
    auto r = json::from_value<Counters>(c.value);
    ASSERT_FALSE(r.ok()) << c.value.dump();
    EXPECT_EQ(r.error(), c.error) << c.value.dump();
  }
  auto ok = json::from_value<Msg>({{"role", "a"}, {"content", nullptr}, {"calls", nlohmann::json::array()}, {"x", 1}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its commas into several macro arguments.
  EXPECT_EQ(*ok, (Msg{"a", std::nullopt, std::vector<Call>{}, {}}));
}

// Two images of 3145757 bytes each come before content, so reading must resume at the right byte
// after each one. The odd length keeps the end of a string off any power-of-two block boundary.
TEST(JsonRecordReader, LargeStringsArriveWhole) {
  std::string image = "data:image/png;base64," + std::string(3 * 1024 * 1024 + 7, 'A');
  // An unescaped slash must come through unchanged, just as the escaped form does in the smaller
  // table.
  image[100] = '/';
  std::string text = "{\"role\":\"user\",\"images\":[\"" + image + "\",\"" + image + "\"],\"content\":\"\xE4\xB8\xAD\\n\"}";
  auto r = json::from_json<Msg>(text);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->images.size(), 2u);
  EXPECT_EQ(r->images[1], image);
  EXPECT_EQ(r->content, "\xE4\xB8\xAD\n");
  // A bad byte far inside a large string is still found.
  text[text.size() / 2] = '\x01';
  // With images of L bytes the text is 2L + 50 bytes long, so its middle, index L + 25, is the
  // last byte of the first image. Only the phrase is searched for, which leaves the position
  // unchecked.
  EXPECT_NE(json::from_json<Msg>(text).error().find("control character"), std::string::npos);
}

}  // namespace
}  // namespace zephlor

namespace zephlor {
namespace {

// Byte-level mutations of a valid document: the reader must never crash, and must accept
// exactly what a second, independent JSON parser accepts.
TEST(JsonFreeValueReader, AgreesWithTheLibraryOnMutatedDocuments) {
  // The seed holds escapes, a surrogate pair, JSON inside a string, several number forms, the
  // three literals and empty containers, so that small edits land in different parts of the
  // grammar.
  const std::string seed =
      R"({"role":"assistant","content":"a\"b\\c\n\u00e9\ud83d\ude00 \u4e2d","tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"set","arguments":"{\"x\":1}"}}],"n":[0,-1,2.5e-3,1E+2,true,false,null,{}],"e":[]})";
  // Replacement bytes cover structure, numbers, letters of literals and escapes, a control byte
  // and pieces of UTF-8. A hex escape takes every hex digit that follows, so a character such as
  // 'a' must not be placed directly after \xFF.
  const std::string alphabet = "{}[]\":,\\/ 0123456789-+.eEtrufalsn\x01\xC3\xA9\xFFu";
  // The fixed start value makes each run produce the same documents, so a failure can be repeated.
  std::uint32_t state = 12345;
  // A linear congruential generator that relies on unsigned wraparound modulo 2^32. The low bits
  // of such a generator repeat quickly, the lowest one simply alternating, so the bottom eight are
  // dropped before callers take a remainder.
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int disagreements = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      // The remainder needs a non-empty text. At most three bytes are erased per round and the
      // seed is far longer, so the size cannot reach zero.
      std::size_t at = next() % text.size();
      switch (next() % 3) {
        // The chosen byte may equal the one it replaces, so a round can leave the document
        // unchanged and valid.
        case 0: text[at] = alphabet[next() % alphabet.size()]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
      }
    }
    auto ours = json::parse(text);
    // accept() reports a verdict without throwing. Only the two verdicts are compared here, as
    // error texts are covered by the tables above.
    bool theirs = nlohmann::json::accept(text);
    if (ours.ok() != theirs) {
      ++disagreements;
      ADD_FAILURE() << "text: " << text << "\nours: " << (ours.ok() ? "accepted" : ours.error())
                    << "\nlibrary: " << (theirs ? "accepted" : "rejected");
      // ADD_FAILURE does not stop the test, so this leaves the loop at the sixth disagreement and
      // keeps the output readable.
      if (disagreements > 5) break;
    }
    if (ours.ok()) {
      // What is accepted writes back to text that reads back to the same value.
      auto again = json::parse(json::dump(*ours));
      ASSERT_TRUE(again.ok()) << again.error();
      // Values are compared rather than text, because spacing and the spelling of escapes or
      // numbers may change when the value is written out.
      EXPECT_EQ(*again, *ours);
    }
  }
}

}  // namespace
}  // namespace zephlor
