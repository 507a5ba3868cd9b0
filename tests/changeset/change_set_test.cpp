/*
 * Checks that a change set survives the way into JSON text and back, and that bad text is refused
 * with a precise message. sample_set() builds a set in memory and kSampleText holds the text
 * expected for it; writing, reading and response tests compare against this pair, so a change to
 * one needs the same change to the other. The refusal tests wrap their members with set_body(),
 * and the columns in their messages count from its prefix. The last tests cover the enumeration
 * names, cloning and the response bodies.
 */
#include "changeset/change_set.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zephlor {
namespace {

using json = nlohmann::json;

// The status is left at its default, which the sample text shows to be "proposed". The preview is
// an empty object unless given; passing nullptr makes it JSON null.
Operation proposed(std::uint64_t index, json preview = json::object()) {
  Operation op;
  op.index = index;
  op.summary = "Set power";
  op.warnings = {"w1"};
  op.reversible = true;
  op.preview = std::move(preview);
  return op;
}

ChangeSet sample_set() {
  ChangeSet set;
  set.id = "cs-1700000000000";
  set.conversation_id = "conv-1";
  set.project = "Board";
  set.state = SetState::applied;
  set.created_at = 1700000000000;
  set.after_message = 4;
  // The keys are given out of order on purpose: inside a JSON value they are written sorted, so
  // this comes out as {"a":{"b":3,"y":2},"z":1}.
  set.operations.push_back(proposed(0, {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}));
  // The second operation fills every optional member while the first leaves them all unset, so one
  // text shows both forms. Its null preview is not optional and must still be written.
  Operation applied = proposed(1, nullptr);
  applied.status = OpStatus::failed;
  applied.checks = json::array({{{"ok", false}}});
  applied.feature = {{"name", "HS1"}};
  applied.undo = {{"tool", "delete"}, {"arguments", {{"id", 7}}}};
  applied.error = "timed out";
  applied.result = {{"status", "verified"}};
  set.operations.push_back(applied);
  return set;
}

// Two orders meet here: the members of sets and operations follow their declaration, while the
// keys inside free JSON values such as undo are sorted. The adjacent literals join into one line
// without any line break.
constexpr const char* kSampleText =
    R"({"id":"cs-1700000000000","conversation_id":"conv-1","project":"Board","state":"applied",)"
    R"("operations":[{"index":0,"summary":"Set power","warnings":["w1"],"reversible":true,)"
    R"("preview":{"a":{"b":3,"y":2},"z":1},"status":"proposed"},)"
    R"({"index":1,"summary":"Set power","warnings":["w1"],"reversible":true,"preview":null,)"
    R"("status":"failed","checks":[{"ok":false}],"feature":{"name":"HS1"},)"
    R"("undo":{"arguments":{"id":7},"tool":"delete"},"error":"timed out",)"
    R"("result":{"status":"verified"}}],"created_at":1700000000000,"after_message":4})";

TEST(ChangeSetToJson, WritesDeclarationOrderAndOmitsOnlyNullOptionals) {
  auto text = change_set_to_json(sample_set());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kSampleText);

  // An unset project is written as null, unlike the optional members of an operation, which are
  // left out. The largest unsigned value shows that the number does not pass through a signed type
  // or a double.
  ChangeSet bare;
  bare.id = "cs-0";
  bare.conversation_id = "c";
  bare.created_at = -5;
  bare.after_message = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(*change_set_to_json(bare),
            R"({"id":"cs-0","conversation_id":"c","project":null,"state":"pending","operations":[],)"
            R"("created_at":-5,"after_message":18446744073709551615})");

  // Empty but present values are kept; only null (and a missing error) is left out.
  Operation kept = proposed(0);
  // False, an empty array, an empty object and an empty error text all count as present, so a test
  // for truth or emptiness in the writer would lose them.
  kept.checks = false;
  kept.feature = json::array();
  kept.undo = json::object();
  kept.error = "";
  bare.operations = {kept};
  EXPECT_NE(change_set_to_json(bare)->find(
                R"("status":"proposed","checks":false,"feature":[],"undo":{},"error":""})"),
            std::string::npos);
}

TEST(ChangeSetToValue, SameMembersWithKeysInByteOrder) {
  const json value = change_set_to_value(sample_set());
  const std::string text = value.dump();
  // Searching backwards from position 0 can only match at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(text.rfind(R"({"after_message":4,"conversation_id":"conv-1","created_at":1700000000000,)"
                       R"("id":"cs-1700000000000","operations":[)", 0),
            0u);
  EXPECT_NE(text.find(R"(],"project":"Board","state":"applied"})"), std::string::npos);
  EXPECT_NE(text.find(R"({"checks":[{"ok":false}],"error":"timed out","feature":{"name":"HS1"},)"
                      R"("index":1,"preview":null,"result":{"status":"verified"},"reversible":true,)"
                      R"("status":"failed","summary":"Set power","undo":{"arguments":{"id":7},)"
                      R"("tool":"delete"},"warnings":["w1"]})"),
            std::string::npos);
  EXPECT_FALSE(value["operations"][0].contains("checks"));
  EXPECT_TRUE(change_set_to_value(ChangeSet{})["project"].is_null());
}

TEST(ChangeSetFromJson, ReadsBackWhatWasWritten) {
  const auto read = change_set_from_json(kSampleText);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, sample_set());

  // The limits of both integer types must come back unchanged. Read through a double,
  // 18446744073709551615 would be rounded to 2^64 and no longer fit.
  ChangeSet extreme;
  extreme.id = "x";
  extreme.conversation_id = "y";
  extreme.created_at = std::numeric_limits<std::int64_t>::min();
  extreme.after_message = std::numeric_limits<std::uint64_t>::max();
  const auto back = change_set_from_json(*change_set_to_json(extreme));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, extreme);
}

struct ReadCase {
  const char* name;
  std::string body;
  std::string error;  // empty: reads
};

const std::string kOp =
    R"({"index":0,"summary":"s","warnings":[],"reversible":true,"preview":null,"status":"proposed"})";

// The prefix is 35 characters long, and the expected columns depend on it: with "operations":[] as
// the members, the closing brace lands on column 35 + 15 + 1 = 51.
std::string set_body(const std::string& members) {
  return R"({"id":"cs-1","conversation_id":"c",)" + members + "}";
}

TEST(ChangeSetFromJson, AcceptsDefaultsAndRejectsWithTheExactText) {
  // Columns count from 1 and mark where the reader noticed the problem. A missing field is
  // reported at the closing brace of its object, a repeated one at the end of its second key (35 +
  // 17 + 1 + 7 = 60), and an unknown name at its closing quote. Null for the state fails on its
  // first character, column 44.
  const std::vector<ReadCase> cases = {
      {"defaults", set_body(R"("state":"pending","operations":[])"), ""},
      {"project null", set_body(R"("project":null,"state":"pending","operations":[])"), ""},
      {"undeclared members", set_body(R"("x":{"a":[1]},"state":"pending","operations":[)" +
                                      kOp.substr(0, kOp.size() - 1) + R"(,"extra":true}])"),
       ""},
      {"missing id", R"({"conversation_id":"c","state":"pending","operations":[]})",
       "missing field `id` at line 1 column 57"},
      {"missing state", set_body(R"("operations":[])"), "missing field `state` at line 1 column 51"},
      {"missing operations", set_body(R"("state":"pending")"),
       "missing field `operations` at line 1 column 53"},
      {"missing preview",
       set_body(R"("state":"pending","operations":[{"index":0,"summary":"s","warnings":[],"reversible":true,"status":"proposed"}])"),
       "missing field `preview` at line 1 column 144"},
      {"state twice", set_body(R"("state":"pending","state":"pending","operations":[])"),
       "duplicate field `state` at line 1 column 60"},
      {"state null", set_body(R"("state":null,"operations":[])"), "expected value at line 1 column 44"},
      {"state number", set_body(R"("state":3,"operations":[])"), "expected value at line 1 column 44"},
      {"state capitalised", set_body(R"("state":"Pending","operations":[])"),
       "unknown variant `Pending`, expected one of `pending`, `applying`, `applied`, `rejected` at line 1 column 52"},
      {"status unknown",
       set_body(R"("state":"pending","operations":[{"index":0,"summary":"s","warnings":[],"reversible":true,"preview":null,"status":"Verified"}])"),
       "unknown variant `Verified`, expected one of `proposed`, `applying`, `verified`, `mismatch`, "
       "`unverifiable`, `failed`, `skipped`, `rejected` at line 1 column 158"},
      {"negative after_message", set_body(R"("state":"pending","operations":[],"after_message":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 87"},
      {"fractional index",
       set_body(R"("state":"pending","operations":[{"index":1.5,"summary":"s","warnings":[],"reversible":true,"preview":null,"status":"proposed"}])"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 79"},
      {"trailing", set_body(R"("state":"pending","operations":[])") + " x",
       "trailing characters at line 1 column 71"},
      {"not an object", "5", "invalid type: integer `5`, expected struct ChangeSet at line 1 column 1"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = change_set_from_json(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << read.error();
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Checks the values behind the first case: members that may be absent read as zero or as no
  // project.
  const auto defaults = change_set_from_json(set_body(R"("state":"pending","operations":[])"));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->created_at, 0);
  EXPECT_EQ(defaults->after_message, 0u);
  EXPECT_FALSE(defaults->project.has_value());
}

TEST(ChangeSetFromJson, StopsAtTheNestingLimit) {
  auto nested = [](int levels) {
    // The set is level 1, operations level 2, the operation level 3, the preview level 4.
    std::string preview(levels - 3, '[');
    // The preview takes levels - 3 brackets, so levels must be at least 3. For 127 that is 124
    // arrays inside the three outer levels, the deepest accepted; 128 adds one more and is
    // refused.
    preview += std::string(levels - 3, ']');
    return set_body(R"("state":"pending","operations":[{"index":0,"summary":"s","warnings":[],)"
                    R"("reversible":true,"status":"proposed","preview":)" + preview + "}]");
  };
  const auto deepest = change_set_from_json(nested(127));
  EXPECT_TRUE(deepest.ok()) << deepest.error();
  const auto too_deep = change_set_from_json(nested(128));
  ASSERT_FALSE(too_deep.ok());
  // Only the start of the message is compared, so the test does not depend on the column at which
  // the reader gives up.
  EXPECT_EQ(too_deep.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u)
      << too_deep.error();
}

TEST(EnumerationNames, RoundTripAndRejectUnknownNames) {
  // The bounds 8 and 4 are the numbers of names in the two enumerations, whose values must run
  // from 0 without gaps. A new enumerator is not tested until its bound is raised.
  for (int i = 0; i < 8; ++i) {
    const auto status = static_cast<OpStatus>(i);
    EXPECT_EQ(*op_status_from_name(op_status_name(status)), status);
  }
  for (int i = 0; i < 4; ++i) {
    const auto state = static_cast<SetState>(i);
    EXPECT_EQ(*set_state_from_name(set_state_name(state)), state);
  }
  EXPECT_EQ(*op_status_from_name("failed"), OpStatus::failed);
  EXPECT_EQ(op_status_from_name("FAILED").error(),
            "unknown variant `FAILED`, expected one of `proposed`, `applying`, `verified`, "
            "`mismatch`, `unverifiable`, `failed`, `skipped`, `rejected`");
  EXPECT_FALSE(set_state_from_name("").ok());
}

TEST(CloneChangeSet, CopiesAreIndependent) {
  ChangeSet original = sample_set();
  ChangeSet copy = clone_change_set(original);
  EXPECT_EQ(copy, original);
  copy.operations[0].status = OpStatus::verified;
  // Writing a key into a null JSON value turns it into an object. If the two sets shared the
  // value, the original would no longer be null below.
  copy.operations[1].preview["k"] = 1;
  EXPECT_EQ(original.operations[0].status, OpStatus::proposed);
  EXPECT_TRUE(original.operations[1].preview.is_null());
}

TEST(ChangeSetResponses, WriteBareTextForms) {
  EXPECT_EQ(*change_sets_response({}), "[]");
  ChangeSet a = sample_set();
  ChangeSet b = sample_set();
  b.id = "cs-2";
  // The response is a plain array of the single texts, joined by commas without spaces and without
  // an object around it, so each set keeps its declaration order there.
  const std::string expected = "[" + *change_set_to_json(a) + "," + *change_set_to_json(b) + "]";
  EXPECT_EQ(*change_sets_response({a, b}), expected);
  EXPECT_EQ(*change_set_response(a), kSampleText);
}

}  // namespace
}  // namespace zephlor
