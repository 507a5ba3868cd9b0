// The stream assembler, the request messages and the wire records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/llm_records.hpp"
#include "agent/llm_stream.hpp"
#include "support/test_server.hpp"

namespace zephlor {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// ToolCall, outside the unnamed one; failures then show the fields instead of raw bytes.
void PrintTo(const ToolCall& c, std::ostream* os) {
  *os << "{" << c.id << ", " << c.type << ", " << c.function.name << ", " << c.function.arguments << "}";
}

namespace {

namespace sse = test::sse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ToolCall call(std::string id, std::string name, std::string args) {
  return ToolCall{std::move(id), "function", FunctionCall{std::move(name), std::move(args)}};
}

// Feeds the pieces one by one and finishes the stream.
Result<Message> assemble(const std::vector<std::string>& pieces) {
  StreamAssembler stream;
  for (const auto& p : pieces) {
    // The first unreadable line ends the feeding and its error becomes the result; finish_stream
    // is not reached.
    auto st = feed_stream_bytes(stream, p);
    if (!st) return Err{st.error()};
  }
  // What can be judged only at the end happens here: a last line without a line feed is read, and
  // a stream that brought no answer becomes an error.
  return finish_stream(std::move(stream));
}

struct StreamCase {
  const char* name;
  std::vector<std::string> pieces;
  std::optional<std::string> content;            // expected answer text
  std::optional<std::vector<ToolCall>> calls;    // expected tool calls
  // Compared as a prefix, so the column at the end of a parse error may be left out.
  std::string error = {};                        // expected error prefix (empty: success)
};

std::string one_string(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += p;
  return s;
}

TEST(StreamAssembler, Table) {
  const std::string ni_hao = "\xE4\xBD\xA0\xE5\xA5\xBD";
  const std::string line = sse::content(ni_hao);
  // The character takes the three bytes E4 BD A0; cutting after the first puts E4 alone at the end
  // of one write and BD A0 at the start of the next.
  const std::size_t cut = line.find("\xE4") + 1;  // inside the first character
  // Lines without a data: prefix are ignored, DATA: included since the name is case-sensitive.
  // [DONE] alone counts as an answer, with neither text nor calls. Call pieces are added to the
  // slot of their index: with indexes 0 and 2, slot 1 is created empty and gets the id call_1. A
  // non-empty id replaces an earlier one, an empty one does nothing. null is accepted for content
  // but not for choices, delta or tool_calls, and an index of 1000000000 is refused instead of
  // creating that many slots.
  const std::vector<StreamCase> cases = {
      {"content pieces", {sse::content("Hel"), sse::content("lo"), sse::done()}, "Hello", std::nullopt},
      {"character split between writes", {line.substr(0, cut), line.substr(cut), sse::done()}, ni_hao, std::nullopt},
      {"CR LF line ends", {sse::crlf(sse::content("a") + sse::content("b") + sse::done())}, "ab", std::nullopt},
      {"no space after data:", {"data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}, "x", std::nullopt},
      {"comments, other fields and blank lines are ignored",
       {": keep-alive\n\nevent: message\nid: 7\nDATA: {\n  \n", sse::content("ok")}, "ok", std::nullopt},
      {"[DONE] alone", {sse::done()}, std::nullopt, std::nullopt},
      {"lines after [DONE] still count", {sse::content("a"), sse::done(), sse::content("b")}, "ab", std::nullopt},
      {"no [DONE] but an answer", {sse::content("a")}, "a", std::nullopt},
      {"last line without line feed", {"data: {\"choices\":[{\"delta\":{\"content\":\"end\"}}]}"}, "end", std::nullopt},
      {"invalid UTF-8 replaced", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}\n"},
       "a\xEF\xBF\xBD", std::nullopt},
      {"null content, empty object, choice without delta",
       {"data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n", "data: {}\n", "data: {\"choices\":[{}]}\n",
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"z\"},\"x\":[1]}],"
        "\"usage\":null,\"id\":\"c1\"}\n"},
       "z", std::nullopt},
      {"tool call pieces appended by index",
       {sse::tool_call(0, "call_a", "get_", ""), sse::tool_call(0, "", "model", "{\"a\":"),
        sse::tool_call(0, "", "", "1}"), sse::done()},
       std::nullopt, std::vector<ToolCall>{call("call_a", "get_model", "{\"a\":1}")}},
      {"index 1 before index 0, interleaved",
       {sse::tool_call(1, "b", "second", "{"), sse::tool_call(0, "a", "first", "["),
        sse::tool_call(1, "", "", "}"), sse::tool_call(0, "", "", "]")},
       std::nullopt, std::vector<ToolCall>{call("a", "first", "[]"), call("b", "second", "{}")}},
      {"gap and missing ids",
       {sse::tool_call(0, "", "x", ""), sse::tool_call(2, "", "z", "")},
       std::nullopt, std::vector<ToolCall>{call("call_0", "x", ""), call("call_1", "", ""), call("call_2", "z", "")}},
      {"later id wins, empty id never erases",
       {sse::tool_call(0, "first", "f", ""), "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"\"}]}}]}\n",
        sse::tool_call(0, "second", "", "")},
       std::nullopt, std::vector<ToolCall>{call("second", "f", "")}},
      {"piece without index belongs to call 0",
       {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"type\":\"function\",\"function\":{\"name\":\"n\"}}]}}]}\n"},
       std::nullopt, std::vector<ToolCall>{call("call_0", "n", "")}},
      {"content and tool calls together", {sse::content("Let me look."), sse::tool_call(0, "c", "look", "{}")},
       "Let me look.", std::vector<ToolCall>{call("c", "look", "{}")}},
      {"empty data line", {"data:\n"}, std::nullopt, std::nullopt, "Unreadable stream chunk: EOF while parsing a value"},
      {"broken last line", {sse::content("a"), "data: {\"choices\":[{\"del"}, std::nullopt, std::nullopt,
       "Unreadable stream chunk: "},
      {"one JSON document, no data line", {"{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}, std::nullopt,
       std::nullopt, "the stream ended before any answer arrived"},
      {"nothing at all", {}, std::nullopt, std::nullopt, "the stream ended before any answer arrived"},
      {"tool_calls null", {"data: {\"choices\":[{\"delta\":{\"tool_calls\":null}}]}\n"}, std::nullopt, std::nullopt,
       "Unreadable stream chunk: invalid type: null, expected a sequence at line 1 column"},
      {"choices null", {"data: {\"choices\":null}\n"}, std::nullopt, std::nullopt,
       "Unreadable stream chunk: invalid type: null, expected a sequence at line 1 column"},
      {"delta null", {"data: {\"choices\":[{\"delta\":null}]}\n"}, std::nullopt, std::nullopt,
       "Unreadable stream chunk: invalid type: null, expected struct Delta at line 1 column"},
      {"negative index", {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":-1}]}}]}\n"}, std::nullopt,
       std::nullopt, "Unreadable stream chunk: invalid value: integer `-1`, expected u64"},
      {"fractional index", {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1.5}]}}]}\n"}, std::nullopt,
       std::nullopt, "Unreadable stream chunk: invalid type: floating point `1.5`, expected u64"},
      {"index far beyond the calls", {sse::tool_call(1000000000, "x", "y", "")}, std::nullopt, std::nullopt,
       "Unreadable stream chunk: tool call index 1000000000"},
      {"content not a string", {"data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n"}, std::nullopt, std::nullopt,
       "Unreadable stream chunk: invalid type: integer `5`, expected a string at line 1 column"},
      {"duplicate member", {"data: {\"choices\":[],\"choices\":[]}\n"}, std::nullopt, std::nullopt,
       "Unreadable stream chunk: duplicate field `choices` at line 1 column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = assemble(c.pieces);
    // An error case has no message to compare, so the checks and the re-cutting below are skipped.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << "content: " << got->content.value_or("<none>");
      EXPECT_THAT(got.error(), StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->role, "assistant");
    // An answer without text has no content at all, which is not the same as an empty string.
    EXPECT_EQ(got->content, c.content);
    EXPECT_EQ(got->tool_calls, c.calls);
    EXPECT_FALSE(got->tool_call_id.has_value());
    EXPECT_TRUE(got->images.empty());

    // Cut anywhere, the same bytes give the same answer.
    const std::string whole = one_string(c.pieces);
    for (std::size_t size : {1u, 2u, 7u}) {
      // Each size starts a new assembler. Pieces of 1 split every multi-byte character, and 7 lets
      // the cuts fall at changing places within the lines.
      auto again = assemble(sse::split_every(whole, size));
      ASSERT_TRUE(again.ok()) << again.error();
      EXPECT_EQ(*again, *got) << "pieces of " << size;
    }
  }
}

TEST(StreamAssembler, ALineIsReadOnceWhenItsLineFeedArrives) {
  StreamAssembler stream;
  const std::string line = sse::content("once");
  // Ten bytes reach into the data line but not to its end, so they wait in buffer and content
  // stays untouched.
  ASSERT_TRUE(feed_stream_bytes(stream, line.substr(0, 10)).ok());
  EXPECT_EQ(stream.content, "");
  EXPECT_EQ(stream.buffer, line.substr(0, 10));
  // The rest brings the line feed, so the whole line is parsed and leaves buffer; text read twice
  // would show up as onceonce.
  ASSERT_TRUE(feed_stream_bytes(stream, line.substr(10)).ok());
  EXPECT_EQ(stream.content, "once");
  EXPECT_EQ(stream.buffer, "");
}

TEST(StreamAssembler, AssignCallIdsFillsOnlyEmptyIds) {
  // The number in a filled-in id is the position in the list, not a count of the empty ids: the
  // call at position 1 gets call_1 although it is the first without one.
  auto calls = assign_call_ids({call("named", "a", ""), call("", "b", ""), call("", "c", "")});
  EXPECT_EQ(calls[0].id, "named");
  EXPECT_EQ(calls[1].id, "call_1");
  EXPECT_EQ(calls[2].id, "call_2");
}

Message user(std::optional<std::string> content, std::vector<std::string> images) {
  Message m;
  m.role = "user";
  m.content = std::move(content);
  m.images = std::move(images);
  return m;
}

TEST(ApiMessages, Table) {
  const std::string parts_a = R"({"content":[{"text":"a","type":"text"},{"image_url":{"url":"data:image/png;base64,A"},"type":"image_url"}],"role":"user"})";
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<std::string> expected;
  };
  Message assistant_with_calls;
  assistant_with_calls.role = "assistant";
  // content stays unset, so the expected JSON for this message has no content member.
  assistant_with_calls.tool_calls = std::vector<ToolCall>{call("c1", "f", "{\"x\":1}")};
  Message assistant_image;
  assistant_image.role = "assistant";
  assistant_image.content = "look";
  assistant_image.images = {"data:image/png;base64,Q"};

  // Images go out while fewer than three user messages follow; otherwise a note replaces them.
  // With five users, 3, 4 and a have two, one and none after them and keep theirs, while 1 and 2
  // have four and three. Users without images count as well, so x, y and z push out the pair
  // before them. The note follows the text after a line feed, even when there is no text.
  const std::vector<Case> cases = {
      {"plain messages keep their text",
       {new_message("system", "sys"), user("hi", {}), assistant_with_calls, tool_message("c1", "{\"ok\":true}")},
       {R"({"content":"sys","role":"system"})", R"({"content":"hi","role":"user"})",
        R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"f"},"id":"c1","type":"function"}]})",
        R"({"content":"{\"ok\":true}","role":"tool","tool_call_id":"c1"})"}},
      {"five users with an image each: the oldest two get the note",
       {user("1", {"data:image/png;base64,A"}), user("2", {"data:image/png;base64,A"}),
        user("3", {"data:image/png;base64,A"}), user("4", {"data:image/png;base64,A"}),
        user("a", {"data:image/png;base64,A"})},
       {R"({"content":"1\n[1 image(s) attached earlier, not sent again]","role":"user"})",
        R"({"content":"2\n[1 image(s) attached earlier, not sent again]","role":"user"})",
        R"({"content":[{"text":"3","type":"text"},{"image_url":{"url":"data:image/png;base64,A"},"type":"image_url"}],"role":"user"})",
        R"({"content":[{"text":"4","type":"text"},{"image_url":{"url":"data:image/png;base64,A"},"type":"image_url"}],"role":"user"})",
        parts_a}},
      {"users without images count too",
       {user(std::nullopt, {"data:image/png;base64,A", "data:image/png;base64,B"}), user("x", {}), user("y", {}),
        user("z", {})},
       {R"({"content":"\n[2 image(s) attached earlier, not sent again]","role":"user"})",
        R"({"content":"x","role":"user"})", R"({"content":"y","role":"user"})", R"({"content":"z","role":"user"})"}},
      {"no content gives an empty text part; other roles take the count so far",
       {assistant_image, user(std::nullopt, {"data:image/png;base64,A"})},
       {R"({"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,Q"},"type":"image_url"}],"role":"assistant"})",
        R"({"content":[{"text":"","type":"text"},{"image_url":{"url":"data:image/png;base64,A"},"type":"image_url"}],"role":"user"})"}},
      {"empty list", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = api_messages(c.messages);
    std::vector<std::string> texts;
    // dump sorts the keys, which fixes the text to compare whatever order they were added in.
    for (const auto& v : got) texts.push_back(v.dump());
    EXPECT_EQ(texts, c.expected);
  }
}

TEST(ChatRequestBody, ExactBytes) {
  std::vector<nlohmann::json> tools = {nlohmann::json::parse(R"({"type":"function","function":{"name":"t"}})")};
  // No tools are given here, and the member is left out rather than sent as [].
  ChatRequest plain{"zephlor", api_messages({new_message("user", "hi")}), {}};
  EXPECT_EQ(chat_request_to_json(plain),
            R"({"model":"zephlor","messages":[{"content":"hi","role":"user"}],"temperature":0.2,"stream":true})");
  // The quote in the model name and the line feed are escaped, while the slash and the Chinese
  // character pass through as they are.
  ChatRequest with_tools{"m\"1", api_messages({new_message("user", "\xE4\xBD\xA0/\n")}), tools};
  EXPECT_EQ(chat_request_to_json(with_tools),
            "{\"model\":\"m\\\"1\",\"messages\":[{\"content\":\"\xE4\xBD\xA0/\\n\",\"role\":\"user\"}],"
            "\"tools\":[{\"function\":{\"name\":\"t\"},\"type\":\"function\"}],\"temperature\":0.2,\"stream\":true}");
}

// Values inside the body are written by the record writer: its number forms and its one
// replacement of invalid UTF-8.
TEST(ChatRequestBody, ValuesUseTheRecordWriter) {
  std::vector<nlohmann::json> tools = {
      nlohmann::json::parse(R"({"type":"function","function":{"parameters":{"minimum":1.5e-7,"maximum":1e20}}})")};
  // E4 BD is a cut character and becomes one U+FFFD. The library's dump would throw on it by
  // default and would write the numbers as 1e+20 and 1.5e-07, so the expected bytes show which
  // writer was used.
  ChatRequest request{"m", api_messages({new_message("user", "a\xE4\xBD")}), tools};
  EXPECT_EQ(chat_request_to_json(request),
            "{\"model\":\"m\",\"messages\":[{\"content\":\"a\xEF\xBF\xBD\",\"role\":\"user\"}],"
            "\"tools\":[{\"function\":{\"parameters\":{\"maximum\":1e20,\"minimum\":1.5e-7}},\"type\":\"function\"}],"
            "\"temperature\":0.2,\"stream\":true}");
}

TEST(Transcript, Reading) {
  // The extra member lang is passed over without an error.
  auto t = read_transcript(R"({"text":"你好","lang":"zh"})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->text, "你好");
  // A missing text, a null text and a value that is no object each have an error of their own, so
  // null does not pass for absent.
  auto missing = read_transcript(R"({"lang":"zh"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), StartsWith("missing field `text` at line 1 column"));
  auto null_text = read_transcript(R"({"text":null})");
  ASSERT_FALSE(null_text.ok());
  EXPECT_THAT(null_text.error(), StartsWith("invalid type: null, expected a string"));
  auto not_object = read_transcript("[]");
  ASSERT_FALSE(not_object.ok());
  EXPECT_THAT(not_object.error(), StartsWith("invalid type: sequence, expected struct Transcript"));
}

}  // namespace
}  // namespace zephlor
