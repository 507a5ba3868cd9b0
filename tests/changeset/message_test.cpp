/*
 * Pins the JSON form of a chat message in three directions: text to record, record to text, and
 * record to a JSON value. Small builders make the expected records, and the table tests compare
 * whole records or whole strings, so a changed space, key order or error column fails. The writing
 * test feeds its own output back to the reader, which keeps the two inverse to each other. An
 * optional member that is absent and one that is present but empty are different things here,
 * while images is a plain list whose empty state means absent.
 */
#include "changeset/message.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace zephlor {
namespace {

using json = nlohmann::json;

// Sets the members directly rather than through new_message or tool_message, so a row can describe
// a message with no content at all, which is not equal to one whose content is an empty string.
Message with(std::string role, std::optional<std::string> content = std::nullopt) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// The default type is the value the reader fills in when a call's JSON has no "type", so expected
// records can leave it out too.
ToolCall call(std::string id, std::string name, std::string arguments, std::string type = "function") {
  return ToolCall{std::move(id), std::move(type), FunctionCall{std::move(name), std::move(arguments)}};
}

struct ReadCase {
  const char* body;
  std::variant<Message, std::string> expected;  // a record or the exact error text
};

TEST(MessageFromJson, ReadsRecordsOrFailsWithTheExactText) {
  // emplace() makes the optional hold an empty list. That must come from "tool_calls":[] and must
  // not compare equal to a message without the member.
  Message empty_calls = with("assistant");
  empty_calls.tool_calls.emplace();
  // Expected result for a call that gives only a function name and an id: the type becomes
  // "function" and the arguments an empty string.
  Message defaults = with("assistant");
  defaults.tool_calls = std::vector<ToolCall>{call("c1", "get_model_info", "")};
  Message full = with("user", "hi");
  full.images = {"data:image/png;base64,AA==", "data:image/jpeg;base64,BB=="};
  Message tool = tool_message("c1", R"({"ok":true})");

  // The error columns follow a pattern. A wrong scalar is reported at its last character: in
  // {"role":null} the null fills columns 9 to 12, so the error says 12. A wrong array or object is
  // reported just before its opening bracket, which is why [] gives column 0. A missing field is
  // reported at the closing brace, and a duplicate at the end of the repeated key, before its
  // value is read. Unknown members are skipped whatever they hold, and member names are
  // case-sensitive.
  const std::vector<ReadCase> cases = {
      {R"({"role":"user","content":"hi","images":["data:image/png;base64,AA==","data:image/jpeg;base64,BB=="]})", full},
      {" \t\r\n{\"role\":\"user\"} \n", with("user")},
      {R"({"content":null,"role":"assistant"})", with("assistant")},
      {R"({"role":"assistant","tool_calls":[]})", empty_calls},
      {R"({"role":"assistant","tool_calls":[{"function":{"name":"get_model_info"},"id":"c1"}]})", defaults},
      {R"({"role":"tool","content":"{\"ok\":true}","tool_call_id":"c1"})", tool},
      {R"({"role":"user","name":{"deep":[1,2,{"x":null}]},"extra":1.5e3})", with("user")},
      {R"({"role":"user","content":"a\"b\\c\/d\u00e9\ud83d\ude00\n"})", with("user", "a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80\n")},
      {R"({"role":"user","images":null})", "invalid type: null, expected a sequence at line 1 column 28"},
      {R"({"role":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"role":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"Role":"user"})", "missing field `role` at line 1 column 15"},
      {R"({})", "missing field `role` at line 1 column 2"},
      {R"({"role":"a","role":"a"})", "duplicate field `role` at line 1 column 18"},
      {R"({"content":null,"content":"x","role":"a"})", "duplicate field `content` at line 1 column 25"},
      {R"({"role":"user"}x)", "trailing characters at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("user")", "invalid type: string \"user\", expected struct Message at line 1 column 6"},
      {R"([])", "invalid type: sequence, expected struct Message at line 1 column 0"},
      {R"({"role":"assistant","tool_calls":[5]})", "invalid type: integer `5`, expected struct ToolCall at line 1 column 35"},
      {R"({"role":"assistant","tool_calls":[{}]})", "missing field `id` at line 1 column 36"},
      {R"({"role":"assistant","tool_calls":[{"id":"c"}]})", "missing field `function` at line 1 column 44"},
      {R"({"role":"assistant","tool_calls":[{"id":"c","type":null,"function":{"name":"n"}}]})", "invalid type: null, expected a string at line 1 column 55"},
      {R"({"role":"assistant","tool_calls":[{"id":"c","function":null}]})", "invalid type: null, expected struct FunctionCall at line 1 column 59"},
      {R"({"role":"assistant","tool_calls":[{"id":"c","function":{"name":"n","arguments":{}}}]})", "invalid type: map, expected a string at line 1 column 79"},
      {R"({"role":"assistant","tool_calls":[{"id":"c","function":{"arguments":""}}]})", "missing field `name` at line 1 column 71"},
      {R"({"role":"user","images":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 30"},
      {R"({"role":"user")", "EOF while parsing an object at line 1 column 14"},
      {R"({"role" "user"})", "expected `:` at line 1 column 9"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.body);
    const Result<Message> read = message_from_json(c.body);
    if (const auto* message = std::get_if<Message>(&c.expected)) {
      // ASSERT leaves the test on failure, so a failed result is not dereferenced on the next
      // line.
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *message);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), std::get<std::string>(c.expected));
    }
  }
}

TEST(MessageToJson, WritesDeclarationOrderAndLeavesOutOnlyAbsentMembers) {
  // Content and tool_call_id are present but empty here, and both must still be written as "". The
  // second call's type is not the default, which shows that the type is copied and not fixed.
  Message all = with("assistant", "");
  all.tool_calls = std::vector<ToolCall>{call("c1", "set_power", ""), call("c2", "x", "{\"a\":1}", "custom")};
  all.tool_call_id = "";
  all.images = {"data:image/png;base64,AA=="};
  Message empty_calls = with("assistant");
  empty_calls.tool_calls.emplace();

  const std::vector<std::pair<Message, std::string>> cases = {
      {new_message("user", ""), R"({"role":"user","content":""})"},
      {with("assistant"), R"({"role":"assistant"})"},
      {empty_calls, R"({"role":"assistant","tool_calls":[]})"},
      {tool_message("c9", "[]"), R"({"role":"tool","content":"[]","tool_call_id":"c9"})"},
      {all, R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"set_power","arguments":""}},)"
            R"({"id":"c2","type":"custom","function":{"name":"x","arguments":"{\"a\":1}"}}],"tool_call_id":"","images":["data:image/png;base64,AA=="]})"},
      {new_message("user", "q\"\\/\b\t\n\f\r\x01\x1f\xe4\xbd\xa0"),
       "{\"role\":\"user\",\"content\":\"q\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\xe4\xbd\xa0\"}"},
  };
  for (const auto& [message, text] : cases) {
    EXPECT_EQ(message_to_json(message), text);
    // Reading the expected text back must restore the same record, including which optional
    // members are absent.
    const Result<Message> back = message_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, message) << text;
  }
}

TEST(MessageToValue, SameDataWithKeysInByteOrder) {
  Message m = with("assistant", "ok");
  m.tool_calls = std::vector<ToolCall>{call("c1", "n", "{}")};
  m.tool_call_id = "t";
  m.images = {"data:image/png;base64,AA=="};
  // The value's object sorts its keys, unlike the text writer, which keeps declaration order.
  // tool_call_id comes before tool_calls because '_' (0x5f) is a smaller byte than 's' (0x73).
  EXPECT_EQ(message_to_value(m).dump(),
            R"({"content":"ok","images":["data:image/png;base64,AA=="],"role":"assistant",)"
            R"("tool_call_id":"t","tool_calls":[{"function":{"arguments":"{}","name":"n"},)"
            R"("id":"c1","type":"function"}]})");
  EXPECT_EQ(message_to_value(with("user")), json({{"role", "user"}}));
  EXPECT_EQ(message_to_value(new_message("user", "")), json({{"role", "user"}, {"content", ""}}));
}

TEST(MessageConstructors, FillOnlyWhatTheyAreGiven) {
  const Message m = new_message("system", "text");
  EXPECT_EQ(m.role, "system");
  EXPECT_EQ(m.content, "text");
  EXPECT_FALSE(m.tool_calls || m.tool_call_id);
  EXPECT_TRUE(m.images.empty());
  const Message t = tool_message("id1", "{}");
  EXPECT_EQ(t.role, "tool");
  EXPECT_EQ(t.tool_call_id, "id1");
  EXPECT_EQ(t.content, "{}");
  EXPECT_FALSE(t.tool_calls);
}

TEST(MessageRoundTrip, LargeImagesSurviveByteForByte) {
  Message m = new_message("user", "see attached");
  // Four images of 1 MiB plus a 22-character prefix, each filled with its own letter from A to D,
  // so a lost, cut or swapped image changes the comparison.
  for (int i = 0; i < 4; ++i) {
    std::string image = "data:image/png;base64,";
    image.append(std::size_t(1) << 20, static_cast<char>('A' + i));
    m.images.push_back(std::move(image));
  }
  const std::string text = message_to_json(m);
  const Result<Message> back = message_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace zephlor
