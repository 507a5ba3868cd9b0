/*
 * Checks how one proposed change moves from preview to final report: a preview becomes an
 * operation, verification updates its status, and the outcome, report and undo functions read the
 * result. These functions work on values in memory, so the tests need no store or bridge.
 * Malformed input leads to a fallback value rather than an error, and the tables list the odd
 * shapes next to the good ones. Change-set ids come from a time allocator whose state is shared by
 * the whole process, so its tests compare successive results and not absolute ones.
 */
#include "changeset/operations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zephlor {
namespace {

using json = nlohmann::json;

struct PreviewCase {
  const char* name;
  // Kept as raw JSON so that rows can hold wrong types, or even something that is not an object.
  json preview;
  std::string summary;
  std::vector<std::string> warnings;
  bool reversible;
};

TEST(OperationFromPreview, TakesWhatThePreviewSaysAndFallsBackOtherwise) {
  // The fallbacks go by type, not by emptiness: an empty summary string is kept, while the number
  // 5 becomes "Change". Warnings keep the strings of an array and drop the rest, so "a", 1, "b"
  // gives two. Reversible is true unless the preview holds the boolean false; the string "false"
  // does not count.
  const std::vector<PreviewCase> cases = {
      {"empty object", json::object(), "Change", {}, true},
      {"empty summary kept", {{"summary", ""}}, "", {}, true},
      {"summary not a string", {{"summary", 5}}, "Change", {}, true},
      {"strings around a number", {{"warnings", {"a", 1, "b"}}}, "Change", {"a", "b"}, true},
      {"warnings as one string", {{"warnings", "careful"}}, "Change", {}, true},
      {"reversible as string", {{"reversible", "false"}}, "Change", {}, true},
      {"reversible false", {{"reversible", false}, {"summary", "Set power"}}, "Set power", {}, false},
      {"preview not an object", json::array({1, 2}), "Change", {}, true},
  };
  for (const PreviewCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Operation op = operation_from_preview(3, c.preview);
    EXPECT_EQ(op.index, 3u);
    EXPECT_EQ(op.summary, c.summary);
    EXPECT_EQ(op.warnings, c.warnings);
    EXPECT_EQ(op.reversible, c.reversible);
    // The preview is stored exactly as it came, even when it is an array and every other member
    // fell back.
    EXPECT_EQ(op.preview, c.preview);
    EXPECT_EQ(op.status, OpStatus::proposed);
    EXPECT_TRUE(op.checks.is_null() && op.feature.is_null() && op.undo.is_null() &&
                op.result.is_null());
    EXPECT_FALSE(op.error.has_value());
  }
}

TEST(QueuedToolResult, NumbersFromOneAndListsMembersInKeyOrder) {
  // Index 0 is shown as operation 1. Stored indexes count from zero, and the number given to the
  // model counts from one.
  Operation op = operation_from_preview(0, {{"summary", "Set heat source"}, {"warnings", {"w"}}});
  EXPECT_EQ(queued_tool_result(op).dump(),
            R"({"note":"Not written yet. The user will see a change set with every queued )"
            R"(operation after your reply and decide whether to apply it.","operation":1,)"
            R"("queued":true,"reversible":true,"summary":"Set heat source","warnings":["w"]})");
}

TEST(ApplyVerification, MapsStatusExactlyAndReplacesChecks) {
  struct Case {
    json result;
    OpStatus status;
    json checks;
  };
  // Only the exact strings "verified" and "mismatch" map to their own status; other text, other
  // types and results that are not objects become unverifiable. Checks are copied without a type
  // test, so false is stored as false.
  const std::vector<Case> cases = {
      {{{"status", "verified"}, {"checks", {{{"ok", true}}}}}, OpStatus::verified, {{{"ok", true}}}},
      {{{"status", "mismatch"}, {"checks", false}}, OpStatus::mismatch, false},
      {{{"status", "Verified"}}, OpStatus::unverifiable, nullptr},
      {{{"status", "failed"}}, OpStatus::unverifiable, nullptr},
      {{{"status", 1}}, OpStatus::unverifiable, nullptr},
      {json::object(), OpStatus::unverifiable, nullptr},
      {"verified", OpStatus::unverifiable, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.dump());
    Operation op = operation_from_preview(0, json::object());
    // Old checks are planted so that a result without checks must visibly clear them to null,
    // while the planted error must survive the call.
    op.checks = json::array({"old"});
    op.error = "kept";
    apply_verification(op, c.result);
    EXPECT_EQ(op.status, c.status);
    EXPECT_EQ(op.checks, c.checks);
    EXPECT_EQ(op.error, "kept");
  }
}

TEST(FailedChecks, DropsOnlyObjectsWhoseOkIsTrue) {
  const std::vector<json> checks = {{{"ok", true}, {"name", "a"}},
                                    {{"ok", false}},
                                    {{"name", "c"}},
                                    5,
                                    {{"ok", "true"}},
                                    {{"ok", 1}}};
  // Everything after the first entry stays. A check passes solely when it is an object whose ok is
  // the boolean true, so 1, "true" and a missing ok count as not passed.
  const std::vector<json> expected(checks.begin() + 1, checks.end());
  EXPECT_EQ(failed_checks(checks), expected);
}

TEST(IsOutputKey, HidesBookkeepingMembersOnly) {
  // The match is exact and case-sensitive: "Undo" and "status_text" are still outputs.
  for (const char* key : {"undo", "status", "checks", "feature", "slot_uuids", "attribute_uuids"}) {
    EXPECT_FALSE(is_output_key(key)) << key;
  }
  for (const char* key : {"Undo", "value", "", "status_text", "uuids"}) {
    EXPECT_TRUE(is_output_key(key)) << key;
  }
}

TEST(OperationOutcome, ReportsChecksErrorFeatureAndOutputs) {
  Operation op = operation_from_preview(1, {{"summary", "Set flux"}});
  op.status = OpStatus::verified;
  // Four checks go in and three come out, since the one with ok true is dropped and the bare 5 is
  // kept.
  op.checks = json::array({{{"ok", true}}, {{"ok", false}, {"name", "x"}}, {{"name", "y"}}, 5});
  op.feature = {{"name", "Heat Source 1"}};
  // Of the five result members only value reaches outputs. The null feature in here is ignored,
  // because the reported feature is the operation's own.
  op.result = {{"undo", {{"tool", "t"}}}, {"status", "verified"}, {"checks", json::array()},
               {"feature", nullptr}, {"value", 3.5}};
  EXPECT_EQ(operation_outcome(op).dump(),
            R"({"checks_not_ok":[{"name":"x","ok":false},{"name":"y"},5],"error":null,)"
            R"("feature":{"name":"Heat Source 1"},"operation":2,"outputs":{"value":3.5},)"
            R"("status":"verified","summary":"Set flux"})");
}

TEST(OperationOutcome, LeavesOutOutputsWithoutCandidates) {
  // With nothing to show, the outputs key is missing altogether instead of holding an empty
  // object.
  const std::vector<json> results = {
      {{"undo", 1}, {"status", "verified"}, {"checks", 2}, {"feature", 3}},
      "text",
      json::array({1}),
      nullptr,
  };
  for (const json& result : results) {
    SCOPED_TRACE(result.dump());
    Operation op = operation_from_preview(0, json::object());
    op.result = result;
    op.checks = {{"ok", false}};  // not an array: nothing listed
    // An error that is present but empty is reported as "", whereas an operation without an error
    // reports null.
    op.error = "";
    const json outcome = operation_outcome(op);
    EXPECT_FALSE(outcome.contains("outputs"));
    EXPECT_EQ(outcome["checks_not_ok"], json::array());
    EXPECT_EQ(outcome["error"], "");
  }
}

TEST(ApplyReport, ListsEveryOperationInOrder) {
  ChangeSet set = create_change_set("c1", std::nullopt,
                                    {operation_from_preview(0, json::object()),
                                     operation_from_preview(1, {{"summary", "B"}})});
  const json report = apply_report(set);
  EXPECT_EQ(report["change_set"], set.id);
  ASSERT_EQ(report["operations"].size(), 2u);
  EXPECT_EQ(report["operations"][0]["operation"], 1);
  EXPECT_EQ(report["operations"][1]["summary"], "B");
  EXPECT_EQ(report["operations"][1]["status"], "proposed");
  // Position 2 is right after the opening brace and quote, so change_set is the first key of the
  // report.
  EXPECT_EQ(report.dump().find("change_set"), 2u);
}

TEST(UndoSteps, VisitsNewestFirstAndKeepsOnlyAppliedOperationsWithATool) {
  auto op = [](OpStatus status, json undo) {
    Operation o = operation_from_preview(0, json::object());
    o.status = status;
    o.undo = std::move(undo);
    return o;
  };
  // Verified, mismatch and unverifiable mean something may have been written, so they qualify for
  // undo if the undo value names its tool with a string. Of these eight, the third and the first
  // remain, in that order.
  const std::vector<Operation> ops = {
      op(OpStatus::verified, {{"tool", "set_power"}, {"arguments", {{"w", 1}}}}),
      op(OpStatus::failed, {{"tool", "set_a"}}),
      op(OpStatus::unverifiable, {{"tool", "delete_source"}}),
      op(OpStatus::mismatch, nullptr),
      op(OpStatus::mismatch, {{"tool", 5}}),
      op(OpStatus::proposed, {{"tool", "set_b"}}),
      op(OpStatus::skipped, {{"tool", "set_c"}}),
      op(OpStatus::rejected, {{"tool", "set_d"}}),
  };
  // A step without arguments is kept, with null in their place.
  const std::vector<UndoStep> expected = {{"delete_source", nullptr},
                                          {"set_power", {{"w", 1}}}};
  EXPECT_EQ(undo_steps(ops), expected);
}

TEST(CreateChangeSet, MakesAPendingSetWhoseIdIsItsCreationTime) {
  std::vector<Operation> ops = {operation_from_preview(0, json::object())};
  const ChangeSet set = create_change_set("conv", std::string("Board"), ops);
  EXPECT_EQ(set.id, "cs-" + std::to_string(set.created_at));
  // The bound fits a time in milliseconds; a count of seconds would be far below it.
  EXPECT_GT(set.created_at, 1600000000000);
  EXPECT_EQ(set.conversation_id, "conv");
  EXPECT_EQ(set.project, "Board");
  EXPECT_EQ(set.state, SetState::pending);
  EXPECT_EQ(set.operations, ops);
  EXPECT_EQ(set.after_message, 0u);
}

TEST(CreateChangeSet, NeverHandsOutOneMillisecondTwice) {
  // Same clock reading: the second set moves on by one millisecond.
  const std::int64_t first = allocate_change_set_time(4102444800000);
  const std::int64_t second = allocate_change_set_time(4102444800000);
  EXPECT_EQ(second, first + 1);
  // A clock that went back (or before 1970, read as 0) still moves forward.
  EXPECT_EQ(allocate_change_set_time(0), second + 1);

  // Sets made together from several threads all get their own id.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // Sized before the threads start, so each thread appends to its own inner vector and the outer
  // one never moves. The ids are read after the joins.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(create_change_set("c", {}, {}).id);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace zephlor
