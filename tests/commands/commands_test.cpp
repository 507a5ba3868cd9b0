// The chat, change-set and session commands through the dispatcher, against the
// simulated bridge program and a scripted AI service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands_world.hpp"
#include "commands/session_commands.hpp"
#include "support/deep_json.hpp"

namespace zephlor::commands_test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class Commands : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests may assume that the
  // bridge and the application state exist.
  void SetUp() override { ASSERT_TRUE(world.start(FLOEFD_BRIDGE_PROGRAM).ok()); }

  AppState& state() { return *world.state; }

  // Runs a whole turn and waits for the command's reply. Members of extra are merged last, so they
  // add to the standard arguments or replace them. The reply says little about the turn itself:
  // failed and cancelled turns also answer ok, and the difference shows in the channel's events.
  json send(const std::string& conversation, const std::string& text, std::uint32_t channel,
            json extra = json::object()) {
    json args = {{"conversationId", conversation}, {"text", text}, {"onEvent", channel_arg(channel)}};
    args.update(extra);
    return world.call("chat_send", args);
  }

  json apply(const std::string& id, std::uint32_t channel) {
    return world.call("changeset_apply", {{"changeSetId", id}, {"onEvent", channel_arg(channel)}});
  }

  // The reply of a refused command, whose err member is plain text. The highlight command differs
  // and puts an object with a code there.
  static json text_reply(std::string_view text) { return json{{"err", std::string(text)}}; }

  static std::vector<std::string> statuses(const json& set) {
    std::vector<std::string> out;
    for (const auto& op : set["operations"]) out.push_back(op["status"]);
    return out;
  }

  // Reads the store directly and so passes by any open working copy. A failed read or an unknown
  // id gives a default ChangeSet, which makes the caller's comparison fail instead of
  // dereferencing nothing.
  ChangeSet stored_set(const std::string& id) {
    auto found = get_change_set(*state().store, id);
    return found && *found ? **found : ChangeSet{};
  }

  // An operation that was written, with an undo step naming `undo_tool`.
  Operation applied_operation(std::uint64_t index, const std::string& tool, json arguments,
                              const std::string& undo_tool) {
    Operation op = operation_from_preview(index, world.preview(tool, std::move(arguments)));
    op.status = OpStatus::verified;
    op.result = json{{"feature", tool}, {"status", "verified"}};
    op.undo = json{{"tool", undo_tool}, {"arguments", {{"temperature_C", 25}}}};
    // The undo arguments start out as a temperature; the mesh and calculation tools need members
    // of their own, so they replace the whole object.
    if (undo_tool == "set_global_mesh") op.undo["arguments"] = {{"level", 3}};
    if (undo_tool == "set_calculation_control") op.undo["arguments"] = {{"max_iterations", 400}};
    return op;
  }

  // The state is set before recording, so the open and the stored copy both start as applied.
  // Recording can change the set's id, so callers must use the returned set.
  ChangeSet applied_set(const std::string& conversation, std::vector<Operation> operations) {
    ChangeSet set = create_change_set(conversation, std::nullopt, std::move(operations));
    set.state = SetState::applied;
    record_change_set(state(), set);
    return set;
  }

  // Every test gets a new fixture object and therefore its own world, with no messages or sets
  // left from another test.
  World world;
};

// ---- open conversations and change sets ----------------------------------------------

TEST_F(Commands, UnreadableStoredMessagesAreNeverOverwritten) {
  const std::vector<Message> stored = {new_message("user", "q"), new_message("assistant", "a")};
  ASSERT_TRUE(save_messages(*state().store, "c1", stored).ok());
  // Cuts one stored body down to a lone brace, which is not valid JSON, while the row itself stays
  // in place.
  auto corrupt = state().store->run<Unit>([](sqlite::Connection& c) -> Result<Unit> {
    if (auto done = c.exec_script("UPDATE messages SET body = '{' WHERE seq = 1"); !done) return Err{done.error()};
    return Unit{};
  });
  ASSERT_TRUE(corrupt.ok());

  CaptureStderr();
  // A failed load shows as an empty history. The appends below must not take that for a new
  // conversation and write over the stored rows.
  EXPECT_TRUE(conversation_history(state(), "c1").empty());
  append_messages(state(), "c1", {new_message("user", "new")});
  append_user_message(state(), "c1", "[Zephlor] note");
  const std::string printed = GetCapturedStderr();
  // rfind with start position 0 can match only at the very beginning, so this tests that the
  // printed text starts with the warning.
  EXPECT_EQ(printed.rfind("[store] 无法读取已保存的消息：", 0), 0u) << printed;

  // Both stored rows are still there, the unreadable one included.
  auto rows = state().store->run<int>([](sqlite::Connection& c) -> Result<int> {
    auto statement = c.prepare("SELECT COUNT(*) FROM messages WHERE session_id = 'c1'");
    if (!statement) return Err{statement.error()};
    auto stepped = statement->step();
    if (!stepped) return Err{stepped.error()};
    return static_cast<int>(statement->column_int64(0));
  });
  ASSERT_TRUE(rows.ok()) << rows.error();
  // The count is taken in SQL because reading the messages would fail on the damaged row. Two
  // means that neither append wrote a row.
  EXPECT_EQ(*rows, 2);
}

// A turn that ran while the stored messages could not be read keeps what it produced, and
// its change set is placed after the stored messages, which stay first.
TEST_F(Commands, ATurnAfterAFailedLoadIsHeldUntilTheStoreCanBeReadAgain) {
  ASSERT_TRUE(save_messages(*state().store, "c1", {new_message("user", "q"), new_message("assistant", "a")}).ok());
  auto edit = [&](const char* script) {
    auto done = state().store->run<Unit>([&](sqlite::Connection& c) -> Result<Unit> {
      if (auto ran = c.exec_script(script); !ran) return Err{ran.error()};
      return Unit{};
    });
    ASSERT_TRUE(done.ok()) << done.error();
  };
  // The good body is saved in a side table first, so the test can later make the store readable
  // again without building the JSON itself.
  edit("CREATE TABLE kept AS SELECT body FROM messages WHERE seq = 1; UPDATE messages SET body = '{' WHERE seq = 1");

  // A turn with a tool call takes two model replies: the first asks for the tool, the second
  // answers once the tool result has been sent back.
  world.ai.enqueue(tool_reply({{"set_global_mesh", R"({"level":4})"}}));
  world.ai.enqueue(answer_reply("Ready for review."));
  CaptureStderr();
  EXPECT_EQ(send("c1", "finer", 1), json({{"ok", nullptr}}));
  GetCapturedStderr();
  const auto events = world.channel(1)->events();
  // The change set is the last event but one, directly before done.
  ASSERT_EQ(events.at(events.size() - 2)["type"], "change_set");
  const json set = events.at(events.size() - 2)["change_set"];
  // Two stored, then user, assistant with the call, tool answer, final answer.
  EXPECT_EQ(set["after_message"], 6);
  EXPECT_EQ(world.stored_messages("c1").size(), 0u) << "the unreadable rows are still there, untouched";

  edit("UPDATE messages SET body = (SELECT body FROM kept) WHERE seq = 1");
  // This read is the first after the repair. It joins the two stored messages with the four held
  // from the turn, and the comparison below shows that it also writes them to the store.
  const auto history = conversation_history(state(), "c1");
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(*history[0].content, "q");
  EXPECT_EQ(*history[2].content, "finer");
  EXPECT_EQ(*history[5].content, "Ready for review.");
  EXPECT_EQ(world.stored_messages("c1"), history);
  // The append returns the new message count, 6 + 1.
  EXPECT_EQ(append_user_message(state(), "c1", "more"), 7u);
}

TEST_F(Commands, AppendsReachTheStoreAfterForgetAndDelete) {
  ASSERT_TRUE(save_messages(*state().store, "c1", {new_message("user", "1"), new_message("assistant", "2"),
                                                    new_message("user", "3")})
                  .ok());
  EXPECT_EQ(conversation_history(state(), "c1").size(), 3u);
  forget_conversation(state(), "c1");
  // With the working copy gone, the append has to load the three stored messages first. Counting
  // from an empty list would return 2 and place the new messages over the old ones.
  EXPECT_EQ(append_messages(state(), "c1", {new_message("assistant", "4"), new_message("user", "5")}), 5u);
  std::vector<std::string> contents;
  for (const auto& m : world.stored_messages("c1")) contents.push_back(*m.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"1", "2", "3", "4", "5"}));

  // After a delete the conversation comes back holding only the new messages.
  EXPECT_EQ(world.call("session_delete", {{"conversationId", "c1"}}), json({{"ok", nullptr}}));
  // The delete removes both the rows and the working copy, so counting starts again at 1.
  EXPECT_EQ(append_user_message(state(), "c1", "6"), 1u);
  EXPECT_EQ(world.stored_messages("c1").size(), 1u);
}

TEST_F(Commands, ChangeSetLookups) {
  EXPECT_EQ(find_change_set(state(), "cs-1").error(), "此变更单已不存在。");

  // A stored set that is not open is read from the store and left closed.
  ChangeSet stored = create_change_set("c1", std::nullopt, {});
  ASSERT_TRUE(save_change_set(*state().store, stored).ok());
  ASSERT_TRUE(find_change_set(state(), stored.id).ok());
  // Looking a set up does not open it, so reading alone leaves no working copy behind that could
  // grow stale.
  EXPECT_FALSE(world.is_open_set(stored.id));

  // Only a pending set can be decided on. Applying is refused as well, which keeps a second
  // command away from a set that is being written.
  for (SetState handled : {SetState::applying, SetState::applied, SetState::rejected}) {
    ChangeSet set = create_change_set("c1", std::nullopt, {});
    set.state = handled;
    record_change_set(state(), set);
    EXPECT_EQ(pending_change_set(state(), set.id).error(), "此变更单已处理过。") << set_state_name(handled);
    EXPECT_EQ(world.call("changeset_reject", {{"changeSetId", set.id}}), text_reply("此变更单已处理过。"));
  }
}

TEST_F(Commands, ARecordedSetMovesOffAnIdAnotherConversationHolds) {
  ChangeSet theirs = create_change_set("theirs", std::nullopt, {});
  ASSERT_TRUE(save_change_set(*state().store, theirs).ok());
  ChangeSet mine = create_change_set("mine", std::nullopt, {});
  mine.id = theirs.id;  // made by another program in the same millisecond
  mine.created_at = theirs.created_at;

  // The set is passed by reference and its id may change here when the store holds that id for
  // another conversation. Code that mentions the id, such as a note to the model, has to read it
  // after this call.
  record_change_set(state(), mine);
  EXPECT_NE(mine.id, theirs.id);
  EXPECT_EQ(find_change_set(state(), theirs.id)->conversation_id, "theirs");
  EXPECT_EQ(find_change_set(state(), mine.id)->conversation_id, "mine");
  // The open lookup and the stored copy must agree on the new id, and the other conversation's set
  // must be unchanged under the old one.
  EXPECT_EQ(stored_set(mine.id), mine);
  EXPECT_EQ(stored_set(theirs.id), theirs);
}

// Each turn has a signal of its own: a cancel sets all of the conversation's, and a turn
// that finishes takes only its own away.
TEST_F(Commands, CancelHandles) {
  TurnCancelHandle first = install_cancel_handle(state(), "c1");
  TurnCancelHandle second = install_cancel_handle(state(), "c1");
  EXPECT_FALSE(first.signal.sender_dropped());
  // Cancelling a conversation without a running turn is not an error and must not reach the turns
  // of others.
  EXPECT_EQ(world.call("chat_cancel", {{"conversationId", "other"}}), json({{"ok", nullptr}}));
  EXPECT_FALSE(first.signal.is_cancelled());
  EXPECT_FALSE(second.signal.is_cancelled());
  EXPECT_EQ(world.call("chat_cancel", {{"conversationId", "c1"}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(first.signal.is_cancelled());
  EXPECT_TRUE(second.signal.is_cancelled());
  // The turn number selects which signal to remove. Removing by conversation alone would also drop
  // the second turn's signal, and that turn could no longer be stopped.
  remove_cancel_handle(state(), "c1", first.turn);
  EXPECT_TRUE(first.signal.sender_dropped());
  EXPECT_FALSE(second.signal.sender_dropped());
  remove_cancel_handle(state(), "c1", second.turn);
  EXPECT_TRUE(second.signal.sender_dropped());

  // A later turn starts uncancelled.
  TurnCancelHandle third = install_cancel_handle(state(), "c1");
  EXPECT_FALSE(third.signal.is_cancelled());
  remove_cancel_handle(state(), "c1", third.turn);
}

TEST_F(Commands, AttachedProjectFollowsTheDisplayedState) {
  EXPECT_EQ(attached_project(state()), "Forced convection");
  // An overlay state replaces the real one for display. While it says busy no project is reported,
  // and clearing it brings the name back without a new connection.
  set_overlay_state(*world.bridge, BridgeState::busy("apply change"));
  EXPECT_EQ(attached_project(state()), std::nullopt);
  clear_overlay(*world.bridge);
  EXPECT_EQ(attached_project(state()), "Forced convection");
}

TEST_F(Commands, StoreFailuresArePrintedAndTheWorkingCopiesStayCurrent) {
  // Recorded while the store still works, so that an open copy exists for the later update.
  ChangeSet set = world.pending_set("c1", {json{{"summary", "a"}}});
  // An internal fault makes the store refuse every later operation.
  (void)state().store->run<Unit>([](sqlite::Connection&) -> Result<Unit> { throw std::runtime_error("fault"); });
  ASSERT_TRUE(state().store->abandoned());

  CaptureStderr();
  set.state = SetState::rejected;
  record_change_set(state(), set);
  world.ai.enqueue(answer_reply("still answering"));
  EXPECT_EQ(send("c1", "hello", 1), json({{"ok", nullptr}}));
  const std::string printed = GetCapturedStderr();

  // The lookup finds the new state in the open copy, although saving it failed. The turn likewise
  // runs to done, with the trouble going to stderr only.
  EXPECT_EQ(find_change_set(state(), set.id)->state, SetState::rejected);
  EXPECT_EQ(world.channel(1)->types().back(), "done");
  EXPECT_NE(printed.find("[store] " + std::string(kStoreStoppedText) + "\n"), std::string::npos) << printed;
}

// ---- chat turns ----------------------------------------------------------------------

TEST_F(Commands, TurnThatQueuesTwoChanges) {
  // Both calls come in one model reply, so they are answered within the same turn and end up in a
  // single change set.
  world.ai.enqueue(tool_reply({{"set_ambient_conditions", R"({"temperature_C":30})"},
                               {"set_global_mesh", R"({"level":4})"}}));
  world.ai.enqueue(answer_reply("Two changes are ready for review."));

  EXPECT_EQ(send("c1", "warmer and finer", 1), json({{"ok", nullptr}}));

  auto events = world.channel(1)->events();
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e["type"]);
  // The set is sent after the final message and before done, once no further operation can join
  // it.
  EXPECT_EQ(types, (std::vector<std::string>{"started", "tool_started", "tool_finished", "tool_started",
                                              "tool_finished", "delta", "message", "change_set", "done"}));
  // Position 7 in the list above, counting from zero.
  const json set = events.at(7)["change_set"];
  EXPECT_EQ(set["state"], "pending");
  EXPECT_EQ(set["conversation_id"], "c1");
  EXPECT_EQ(set["project"], "Forced convection");
  EXPECT_EQ(set["operations"].size(), 2u);
  EXPECT_EQ(set["operations"][0]["index"], 0);
  EXPECT_EQ(set["operations"][1]["index"], 1);
  EXPECT_EQ(set["operations"][1]["preview"]["tool"], "set_global_mesh");

  // user, assistant with two calls, two tool answers, the final answer.
  const auto stored = world.stored_messages("c1");
  EXPECT_EQ(stored.size(), 5u);
  // after_message is the number of stored messages at the end of the turn, here 5, and tells the
  // history where to show the set.
  EXPECT_EQ(set["after_message"], stored.size());
  EXPECT_EQ(change_set_to_value(stored_set(set["id"])), set);
}

TEST_F(Commands, CancelledTurnKeepsNothingAndSendsOnlyDone) {
  world.ai.enqueue(test::hang_reply());
  world.ai.enqueue(answer_reply("fresh"));

  // invoke starts the command without waiting for its reply, which leaves the test free to cancel
  // while the turn runs.
  auto reply = world.invoke("chat_send", {{"conversationId", "c1"}, {"text", "forget me"},
                                          {"onEvent", channel_arg(1)}});
  // Without this wait the cancel could arrive before the model request, which is a different path
  // with a test of its own below.
  ASSERT_TRUE(world.ai.wait_for_requests(1));  // the model is answering
  EXPECT_EQ(world.call("chat_cancel", {{"conversationId", "c1"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(World::wait(reply), json({{"ok", nullptr}}));
  EXPECT_EQ(world.channel(1)->types(), (std::vector<std::string>{"started", "done"}));
  EXPECT_TRUE(world.stored_messages("c1").empty());

  // The next turn's history does not hold the cancelled message.
  EXPECT_EQ(send("c1", "second", 2), json({{"ok", nullptr}}));
  const auto bodies = world.ai_bodies();
  // The cancelled request was sent and is counted, so the second turn's request is number 1.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["messages"].dump().find("forget me"), std::string::npos);
  EXPECT_EQ(world.stored_messages("c1").size(), 2u);
}

// A stop pressed right after the send, while the turn still waits for the one before it
// (here the test holds the conversation's turn lock), stops the turn before it asks the
// model anything.
TEST_F(Commands, CancelBeforeTheTurnStartsStopsIt) {
  world.ai.enqueue(answer_reply("unwanted"));
  // This is the same lock a turn takes, so holding it here plays the part of an earlier turn that
  // has not finished.
  const std::shared_ptr<FifoLock> turn_lock = turn_lock_for(state(), "c1");
  FifoLock::Guard earlier_turn = turn_lock->lock();

  auto reply = world.invoke("chat_send", {{"conversationId", "c1"}, {"text", "forget me"},
                                          {"onEvent", channel_arg(1)}});
  // The count covers the test's own hold and the waiting send, so 2 means that the turn stands in
  // line. The deadline turns a send that never gets there into a failure instead of an endless
  // loop.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (turn_lock->queued() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(turn_lock->queued(), 2u) << "the send waits for the turn lock";
  // The turn has no lock yet but must already be cancellable, so its cancel signal has to be in
  // place before it waits for the lock.
  EXPECT_EQ(world.call("chat_cancel", {{"conversationId", "c1"}}), json({{"ok", nullptr}}));
  earlier_turn.release();

  EXPECT_EQ(World::wait(reply), json({{"ok", nullptr}}));
  // There is no started event, because the signal is checked before the turn announces itself.
  EXPECT_EQ(world.channel(1)->types(), (std::vector<std::string>{"done"}));
  EXPECT_TRUE(world.ai_bodies().empty());
  EXPECT_TRUE(world.stored_messages("c1").empty());
}

TEST_F(Commands, FailedTurnSendsOnlyError) {
  world.ai.enqueue(test::json_error_reply(500, "overloaded"));
  EXPECT_EQ(send("c1", "hello", 1), json({{"ok", nullptr}}));
  // An error event takes the place of done and ends the turn. The user's message is not stored
  // either, so a retry does not find it twice in the history.
  const auto events = world.channel(1)->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "started");
  EXPECT_EQ(events[1]["type"], "error");
  EXPECT_NE(events[1]["message"].get<std::string>().find("overloaded"), std::string::npos);
  EXPECT_TRUE(world.stored_messages("c1").empty());
}

TEST_F(Commands, TurnsOfOneConversationRunOneAfterAnother) {
  test::Reply slow = answer_reply("first answer");
  // The delay keeps the first turn busy while the second is sent; with an instant answer the two
  // might never overlap.
  slow.delay_before_head = 150ms;
  world.ai.enqueue(slow);
  world.ai.enqueue(answer_reply("second answer"));

  auto first = world.invoke("chat_send", {{"conversationId", "c1"}, {"text", "first question"},
                                          {"onEvent", channel_arg(1)}});
  // Once started has arrived the first turn holds the conversation, so the order of the two turns
  // is settled.
  ASSERT_TRUE(world.channel(1)->wait_for_type("started"));
  auto second = world.invoke("chat_send", {{"conversationId", "c1"}, {"text", "second question"},
                                           {"onEvent", channel_arg(2)}});
  EXPECT_EQ(World::wait(first), json({{"ok", nullptr}}));
  EXPECT_EQ(World::wait(second), json({{"ok", nullptr}}));

  // Nothing of the second turn comes before the first turn's done.
  std::vector<std::string> order;
  // The log is shared by all channels and keeps the order of sending, which the separate channels
  // cannot show.
  for (const auto& entry : world.log->all()) order.push_back(std::to_string(entry.channel) + ":" +
                                                                entry.event["type"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"1:started", "1:delta", "1:message", "1:done", "2:started",
                                              "2:delta", "2:message", "2:done"}));
  // The second turn must build its history after the first has been stored, or this request would
  // lack the first question and answer.
  const std::string second_history = world.ai_bodies().at(1)["messages"].dump();
  EXPECT_NE(second_history.find("first question"), std::string::npos);
  EXPECT_NE(second_history.find("first answer"), std::string::npos);
  EXPECT_EQ(world.stored_messages("c1").size(), 4u);
}

TEST_F(Commands, ImageChecks) {
  const std::string prefix = "data:image/";
  // Makes a text of exactly the given length, prefix included, since the limit applies to the
  // whole attachment text. The length must be at least that of the prefix, or the subtraction
  // wraps around.
  auto sized = [&](std::size_t bytes) { return prefix + std::string(bytes - prefix.size(), 'A'); };
  struct Case {
    const char* name;
    json images;
    std::optional<std::string> refusal;
  };
  // The number of images is checked before their content, so five with a bad one among them report
  // the count. The size limit is 8 x 1024 x 1024 = 8388608 characters and is inclusive. The prefix
  // is compared exactly, with its slash and in lower case. Braces around a single value make an
  // array of one, while json(nullptr) is a plain null and counts as no images.
  const std::vector<Case> cases = {
      {"five, one of them invalid", json{sized(20), "text", sized(20), sized(20), sized(20)},
       "每条消息最多附加 4 张图片。"},
      {"four valid", json{sized(20), sized(20), sized(20), sized(20)}, std::nullopt},
      {"bare prefix", json{prefix}, std::nullopt},
      {"prefix without slash", json{"data:image"}, "附件必须是图片，且每张不超过 8 MB。"},
      {"capital prefix", json{"DATA:IMAGE/png;base64,AAAA"}, "附件必须是图片，且每张不超过 8 MB。"},
      {"second one bad", json{sized(20), "data:text/plain,hi"}, "附件必须是图片，且每张不超过 8 MB。"},
      {"8 MiB", json{sized(8388608)}, std::nullopt},
      {"8 MiB and one byte", json{sized(8388609)}, "附件必须是图片，且每张不超过 8 MB。"},
      {"null", json(nullptr), std::nullopt},
  };
  std::uint32_t channel = 10;
  for (const auto& c : cases) {
    ++channel;
    // Queued for refused cases too, which never ask the model. The leftovers do no harm, because
    // every reply is the same and a later case simply takes one.
    world.ai.enqueue(answer_reply("seen"));
    const json reply = send("img-" + std::to_string(channel), "look", channel, {{"images", c.images}});
    if (c.refusal) {
      EXPECT_EQ(reply, text_reply(*c.refusal)) << c.name;
      // A refusal comes back as the command's reply and nothing is sent on the channel, not even
      // started.
      EXPECT_TRUE(world.channel(channel)->texts().empty()) << c.name;
    } else {
      EXPECT_EQ(reply, json({{"ok", nullptr}})) << c.name;
      EXPECT_EQ(world.channel(channel)->types().back(), "done") << c.name;
    }
  }
}

TEST_F(Commands, DeletingTheConversationWhileItsTurnRuns) {
  ASSERT_TRUE(save_messages(*state().store, "c1", {new_message("user", "old q"), new_message("assistant", "old a")})
                  .ok());
  test::Reply slow = answer_reply("answer");
  slow.delay_before_head = 100ms;
  world.ai.enqueue(slow);
  // The delete runs inside the delivery of the started event, so it surely falls after the turn
  // has begun and, thanks to the delay, before the answer.
  world.channel(1)->on_send([this](const json& event) {
    if (event["type"] == "started") {
      EXPECT_EQ(world.call("session_delete", {{"conversationId", "c1"}}), json({{"ok", nullptr}}));
    }
  });

  EXPECT_EQ(send("c1", "new q", 1), json({{"ok", nullptr}}));
  EXPECT_EQ(world.channel(1)->types().back(), "done");
  std::vector<std::string> contents;
  for (const auto& m : world.stored_messages("c1")) contents.push_back(m.content.value_or(""));
  // The finished turn stores its own messages but must not bring back the deleted ones that it had
  // loaded as history.
  EXPECT_EQ(contents, (std::vector<std::string>{"new q", "answer"}));
  const json sessions = world.call("session_list", json::object());
  ASSERT_EQ(sessions["ok"].size(), 1u);
  EXPECT_EQ(sessions["ok"][0]["id"], "c1");
}

// ---- apply ---------------------------------------------------------------------------

TEST_F(Commands, ApplyStopsAtTheFirstFailureAndReportsToTheModel) {
  ChangeSet set = world.pending_set(
      "c1", {world.preview("set_ambient_conditions", {{"temperature_C", 30}}),
             world.preview("set_global_mesh", {{"level", 4}}),
             world.preview("set_calculation_control", {{"max_iterations", 500}})});
  // The bridge refuses the second of three writes, which leaves one operation written, one failed
  // and one never tried.
  ASSERT_TRUE(world.control({{"action", "fail"}, {"method", "change.apply"}, {"tool", "set_global_mesh"},
                             {"code", "write_failed"}, {"message", "Mesh locked."}, {"hint", "Close the dialog."}})
                  .ok());
  world.ai.enqueue(answer_reply("One change was written; the mesh was not."));

  EXPECT_EQ(apply(set.id, 3), json({{"ok", nullptr}}));

  const auto events = world.channel(3)->events();
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"change_set", "change_set", "change_set", "change_set", "change_set",
                                              "change_set", "started", "delta", "message", "done"}));
  using V = std::vector<std::string>;
  // One row for each change_set event, with the set's state and then the status of each operation.
  // The set turns to applying before any write, and each operation is reported once before its
  // write and once after it. The last event marks the rest as skipped and closes the set as
  // applied, even though a write failed.
  const std::vector<std::pair<std::string, V>> expected = {
      {"applying", V{"proposed", "proposed", "proposed"}}, {"applying", V{"applying", "proposed", "proposed"}},
      {"applying", V{"verified", "proposed", "proposed"}}, {"applying", V{"verified", "applying", "proposed"}},
      {"applying", V{"verified", "failed", "proposed"}},   {"applied", V{"verified", "failed", "skipped"}}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i]["change_set"]["state"], expected[i].first) << i;
    EXPECT_EQ(statuses(events[i]["change_set"]), expected[i].second) << i;
  }
  const json failed = events[5]["change_set"]["operations"][1];
  // Message and hint are joined with a space into one error text.
  EXPECT_EQ(failed["error"], "Mesh locked. Close the dialog.");
  EXPECT_FALSE(failed.contains("result"));
  EXPECT_TRUE(events[5]["change_set"]["operations"][0].contains("undo"));
  // The third write was never sent, so skipped means untouched in the project.
  EXPECT_EQ(world.bridge_requests("change.apply"), 2u);

  const ChangeSet final_set = stored_set(set.id);
  EXPECT_EQ(final_set.state, SetState::applied);
  // The follow-up turn opens with a note in the user's role that tells the model what was written.
  // It is built from the final set, so it must come after the last status change.
  const json last_request = world.ai_bodies().back()["messages"].back();
  EXPECT_EQ(last_request["role"], "user");
  EXPECT_EQ(last_request["content"], applied_note(final_set));
  EXPECT_EQ(apply_report(final_set)["operations"][2]["status"], "skipped");
  // The follow-up turn is stored: its note and the model's answer.
  EXPECT_EQ(world.stored_messages("c1").size(), 2u);
  // The set is closed now, and a second apply is refused before it sends any event.
  EXPECT_EQ(apply(set.id, 4), text_reply("此变更单已处理过。"));
  EXPECT_EQ(apply("cs-404", 5), text_reply("此变更单已不存在。"));
  EXPECT_TRUE(world.channel(4)->texts().empty());
  EXPECT_TRUE(world.channel(5)->texts().empty());
}

TEST_F(Commands, ConcurrentCommandsOnOneSetWriteItOnce) {
  world.ai.set_default_reply(answer_reply("done"));
  std::uint32_t channel = 100;
  // A few rounds, since a double write needs two commands to meet at the wrong moment.
  for (int round = 0; round < 4; ++round) {
    // The temperature changes with the round, so no round repeats the write of the one before.
    ChangeSet set = world.pending_set("c1", {world.preview("set_ambient_conditions", {{"temperature_C", 31 + round}})});
    forget_conversation(state(), "c1");  // only the stored copy is left
    const std::size_t writes_before = world.bridge_requests("change.apply");

    // The store is busy while the commands start, so they all read it the moment it lets go.
    std::vector<PendingReply> replies;
    // Occupies the store from another thread. The commands below pile up behind it and then race
    // for the same pending set, which no open copy can settle, so claiming the set has to be one
    // indivisible step.
    std::thread hold([&] {
      (void)state().store->run<Unit>([](sqlite::Connection&) -> Result<Unit> {
        std::this_thread::sleep_for(100ms);
        return Unit{};
      });
    });
    // Gives the holding thread time to get the store before the commands ask for it.
    std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 12; ++i)
      replies.push_back(world.invoke("changeset_apply", {{"changeSetId", set.id}, {"onEvent", channel_arg(channel++)}}));
    // A reject joins the twelve applies, because it must lose to a running apply just as a second
    // apply does.
    replies.push_back(world.invoke("changeset_reject", {{"changeSetId", set.id}}));
    hold.join();

    std::size_t winners = 0;
    for (const auto& reply : replies) {
      const json r = World::wait(reply);
      if (r.contains("ok")) {
        ++winners;
      } else {
        EXPECT_EQ(r, text_reply("此变更单已处理过。")) << "round " << round;
      }
    }
    EXPECT_EQ(winners, 1u) << "round " << round;
    // At most one and not exactly one: if the reject wins the round, nothing is written.
    EXPECT_LE(world.bridge_requests("change.apply") - writes_before, 1u) << "round " << round;
  }
}

// ---- review --------------------------------------------------------------------------

TEST_F(Commands, RejectMarksProposedOperationsAndTellsTheModel) {
  ChangeSet set = world.pending_set("c1", {json{{"summary", "a"}}, json{{"summary", "b"}}});
  const json reply = world.call("changeset_reject", {{"changeSetId", set.id}});
  EXPECT_EQ(reply["ok"]["state"], "rejected");
  EXPECT_EQ(statuses(reply["ok"]), (std::vector<std::string>{"rejected", "rejected"}));
  EXPECT_EQ(stored_set(set.id).state, SetState::rejected);
  const auto messages = world.stored_messages("c1");
  // back() on an empty list would be undefined, so the size is asserted first.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(*messages.back().content,
            "[Zephlor] The user rejected change set " + set.id + "; nothing was written to FLOEFD.");

  EXPECT_EQ(world.call("changeset_reject", {{"changeSetId", set.id}}), text_reply("此变更单已处理过。"));
  // The refused second reject must not add another note for the model to read.
  EXPECT_EQ(world.stored_messages("c1").size(), 1u);
}

TEST_F(Commands, ReverifyRecordsOutcomesAndTimeOuts) {
  ChangeSet pending = world.pending_set("c1", {json{{"summary", "a"}}});
  // A pending set has written nothing yet, so there is nothing to read back.
  EXPECT_EQ(world.call("changeset_verify", {{"changeSetId", pending.id}}),
            text_reply("只有已应用的变更单才能重新核对。"));

  // Unverifiable counts as written, so this operation is checked again. The old error is there to
  // show that a successful read-back removes it.
  Operation written = applied_operation(0, "set_ambient_conditions", {{"temperature_C", 30}}, "set_ambient_conditions");
  written.status = OpStatus::unverifiable;
  written.error = "earlier trouble";
  Operation failed = operation_from_preview(1, json{{"summary", "f"}});
  failed.status = OpStatus::failed;
  Operation skipped = operation_from_preview(2, json{{"summary", "s"}});
  skipped.status = OpStatus::skipped;
  ChangeSet set = applied_set("c1", {written, failed, skipped});

  // A read-back clears the earlier error; only the written operation is read back.
  json reply = world.call("changeset_verify", {{"changeSetId", set.id}});
  const json op = reply["ok"]["operations"][0];
  // Either status is accepted: what matters is that the simulated project answered, not which
  // value it holds.
  EXPECT_TRUE(op["status"] == "verified" || op["status"] == "mismatch") << op;
  EXPECT_FALSE(op.contains("error"));
  EXPECT_EQ(statuses(reply["ok"]).at(1), "failed");
  // One request for three operations: the failed and the skipped one have nothing in the project
  // to compare.
  EXPECT_EQ(world.bridge_requests("change.verify"), 1u);

  // A time-out is recorded as its message alone, without the hint.
  ASSERT_TRUE(world.control({{"action", "hang"}, {"method", "change.verify"}}).ok());
  reply = world.call("changeset_verify", {{"changeSetId", set.id}});
  // A time-out does not fail the command. It says nothing about the written value, so the
  // operation goes back to unverifiable with the reason beside it.
  EXPECT_EQ(reply["ok"]["operations"][0]["status"], "unverifiable");
  EXPECT_EQ(reply["ok"]["operations"][0]["error"], "FLOEFD did not answer within 30 s.");
  EXPECT_EQ(world.bridge_requests("change.verify"), 2u);
  EXPECT_EQ(stored_set(set.id).operations[0].error, "FLOEFD did not answer within 30 s.");
  ASSERT_TRUE(world.control({{"action", "clear"}}).ok());
}

TEST_F(Commands, UndoWithSomeAndWithAllStepsFailing) {
  ChangeSet set = applied_set(
      "c1", {applied_operation(0, "set_ambient_conditions", {{"temperature_C", 30}}, "set_ambient_conditions"),
             applied_operation(1, "set_global_mesh", {{"level", 4}}, "set_global_mesh"),
             applied_operation(2, "set_calculation_control", {{"max_iterations", 500}}, "set_calculation_control")});
  auto fail_preview = [&](const std::string& tool, const std::string& message) {
    return world.control({{"action", "fail"}, {"method", "change.preview"}, {"tool", tool}, {"message", message}});
  };
  // Two of the three undo previews fail, which leaves one step for the undo set.
  ASSERT_TRUE(fail_preview("set_ambient_conditions", "A fails").ok());
  ASSERT_TRUE(fail_preview("set_global_mesh", "B fails").ok());

  const json undo = world.call("changeset_undo", {{"changeSetId", set.id}})["ok"];
  ASSERT_EQ(undo["operations"].size(), 1u);
  EXPECT_EQ(undo["state"], "pending");
  // Operations are numbered afresh in the undo set, so the third operation of the original becomes
  // index 0.
  EXPECT_EQ(undo["operations"][0]["index"], 0);
  EXPECT_EQ(undo["operations"][0]["preview"]["tool"], "set_calculation_control");
  const json warnings = undo["operations"][0]["warnings"];
  // The preview may bring warnings of its own, so the failures are looked for at the end. They
  // follow the order of undoing, newest first: the mesh (B) before the ambient conditions (A).
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_EQ(warnings[warnings.size() - 2], "无法撤销：B fails");
  EXPECT_EQ(warnings[warnings.size() - 1], "无法撤销：A fails");
  const auto messages = world.stored_messages("c1");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(*messages[0].content, "[Zephlor] The user asked to undo change set " + set.id + ". Undo change set " +
                                      undo["id"].get<std::string>() +
                                      " with 1 operation(s) is waiting for their review.");
  // The note is appended first and the set placed after it, hence 1 and not 0.
  EXPECT_EQ(undo["after_message"], 1);
  EXPECT_EQ(stored_set(undo["id"]).state, SetState::pending);
  // Preparing an undo leaves the original set applied; the undo set still needs the user's
  // approval.
  EXPECT_EQ(stored_set(set.id).state, SetState::applied);

  ASSERT_TRUE(fail_preview("set_calculation_control", "C fails").ok());
  // If no step can be prepared there is no set to review, so the command fails with all the
  // reasons in one text, and the line below shows that no note was added.
  EXPECT_EQ(world.call("changeset_undo", {{"changeSetId", set.id}}), text_reply("无法准备撤销：C fails；B fails；A fails"));
  EXPECT_EQ(world.stored_messages("c1").size(), 1u);

  // This operation is still proposed and has no undo value, so it yields no step at all, which is
  // reported differently from steps that fail.
  ChangeSet nothing = applied_set("c1", {operation_from_preview(0, json{{"summary", "x"}})});
  EXPECT_EQ(world.call("changeset_undo", {{"changeSetId", nothing.id}}), text_reply("此变更单中没有可撤销的操作。"));
}

TEST_F(Commands, UndoNoteNamesTheIdTheStoreGaveTheSet) {
  ChangeSet set = applied_set("c1", {applied_operation(0, "set_global_mesh", {{"level", 4}}, "set_global_mesh")});
  // Another program stored a set of another conversation under the id this undo set is about to get.
  ChangeSet theirs = create_change_set("theirs", std::nullopt, {});
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Pushes the allocator one second ahead of the clock. Until the clock catches up, the next set
  // gets the last time plus one, so the id of the coming undo set is known in advance and can be
  // occupied.
  const std::int64_t taken = allocate_change_set_time(now + 1000) + 1;
  theirs.id = change_set_id(taken);
  theirs.created_at = taken;
  ASSERT_TRUE(save_change_set(*state().store, theirs).ok());

  const json undo = world.call("changeset_undo", {{"changeSetId", set.id}})["ok"];
  const std::string undo_id = undo["id"];
  EXPECT_NE(undo_id, theirs.id);
  const auto messages = world.stored_messages("c1");
  ASSERT_EQ(messages.size(), 1u);
  // The note has to carry the id after the move, so it must be written once the set is recorded.
  // The space after the id rules out a longer id that merely starts the same way.
  EXPECT_NE(messages[0].content->find("Undo change set " + undo_id + " "), std::string::npos) << *messages[0].content;
  EXPECT_EQ(undo["after_message"], 1);
  // The position is saved under the new id as well, not just returned to the page.
  EXPECT_EQ(stored_set(undo_id).after_message, 1u);
  EXPECT_EQ(stored_set(theirs.id), theirs);
}

TEST_F(Commands, HighlightNeedsATarget) {
  ChangeSet set = world.pending_set(
      "c1", {json{{"summary", "no target"}}, json{{"summary", "t"}, {"target", {{"selector", {{"components", {"Fan"}}}}}}}});
  const json no_target = {{"err", {{"code", "no_target"}, {"message", "此操作没有可高亮显示的几何体。"}}}};
  struct Case {
    std::string id;
    std::uint64_t index;
  };
  // An unknown set, an index one past the last of two operations and an operation without a target
  // all give the same answer, and none of them reaches the bridge.
  for (const Case& c : {Case{"cs-404", 0}, Case{set.id, 2}, Case{set.id, 0}})
    EXPECT_EQ(world.call("changeset_highlight", {{"changeSetId", c.id}, {"index", c.index}}), no_target)
        << c.id << " " << c.index;
  EXPECT_EQ(world.bridge_requests("tool.call"), 0u);

  const json reply = world.call("changeset_highlight", {{"changeSetId", set.id}, {"index", 1}});
  // What the bridge answers is left open here. The test is about the request being sent once and
  // not timing out.
  EXPECT_NE(reply, no_target);
  EXPECT_FALSE(reply.contains("timeout"));
  EXPECT_EQ(world.bridge_requests("tool.call"), 1u);
}

TEST_F(Commands, ListPrefersOpenCopies) {
  ChangeSet set = create_change_set("c1", std::nullopt, {});
  ASSERT_TRUE(save_change_set(*state().store, set).ok());
  ChangeSet newer = set;
  newer.state = SetState::rejected;
  // Opens the changed copy without saving it, so the store still says pending and the two versions
  // can be told apart.
  open_change_set_if_absent(state(), newer);
  const json listed = world.call("changeset_list", json::object());
  // The set exists twice, open and stored, but must be listed once.
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["state"], "rejected");
}

// ---- session history -----------------------------------------------------------------

Message assistant_with_calls(std::string content, std::vector<ToolCall> calls) {
  Message m = new_message("assistant", content);
  m.tool_calls = std::move(calls);
  return m;
}

TEST_F(Commands, HistoryPlacesChangeSetsAndHidesProgramNotes) {
  Message user = new_message("user", "q1");
  user.images = {"data:image/png;base64,AA"};
  // Covers the display rules: an assistant text of white space is not shown although its calls
  // are, and a user message is hidden only if it begins with the full "[Zephlor]" tag. A leading
  // space or a missing bracket makes it ordinary text.
  const std::vector<Message> messages = {
      user,
      assistant_with_calls(" \n", {ToolCall{"a", "function", {"read_a", ""}}, ToolCall{"b", "function", {"read_b", R"({"x":1})"}}}),
      tool_message("a", R"({"error":"no"})"),
      tool_message("b", R"({"ok":1})"),
      new_message("assistant", "a1"),
      new_message("user", "[Zephlor] hidden"),
      new_message("assistant", "a2"),
      new_message("user", " [Zephlor] shown"),
      new_message("user", "[Zephlor"),
  };
  ASSERT_TRUE(save_messages(*state().store, "c1", messages).ok());
  std::vector<ChangeSet> sets;
  // Deliberately out of order, with one position beyond the nine messages, to show how placement
  // copes with both.
  for (std::uint64_t after : {0, 5, 3, 100}) {
    ChangeSet set = create_change_set("c1", std::nullopt, {});
    set.after_message = after;
    ASSERT_TRUE(save_change_set(*state().store, set).ok());
    sets.push_back(set);
  }
  // An open copy that differs from the stored one stays as it is.
  ChangeSet open_copy = sets[1];
  open_copy.state = SetState::rejected;
  open_change_set_if_absent(state(), open_copy);

  const json items = world.call("session_history", {{"conversationId", "c1"}})["ok"];
  std::vector<std::string> shown;
  for (const auto& item : items) {
    const std::string kind = item["kind"];
    if (kind == "change_set") shown.push_back("set@" + std::to_string(item["change_set"]["after_message"].get<int>()));
    else if (kind == "tool") shown.push_back("tool " + item["call_id"].get<std::string>() + (item["ok"] ? " ok" : " failed"));
    else shown.push_back(kind + " " + item["text"].get<std::string>());
  }
  // Sets keep their creation order and each waits for its position. The set for 3 was made after
  // the one for 5, so it appears behind it, and the set for 100 comes after the last message.
  EXPECT_EQ(shown, (std::vector<std::string>{"set@0", "user q1", "tool a failed", "tool b ok", "assistant a1", "set@5",
                                              "set@3", "assistant a2", "user  [Zephlor] shown", "user [Zephlor",
                                              "set@100"}));
  EXPECT_EQ(items[1]["images"], json{"data:image/png;base64,AA"});
  EXPECT_EQ(items[2]["arguments"], nullptr);
  EXPECT_EQ(items[3]["arguments"], json({{"x", 1}}));
  // The history shows the stored version of the set, while the open copy keeps its rejected state
  // and is not replaced by the load.
  EXPECT_EQ(items[5]["change_set"]["state"], "pending");
  EXPECT_EQ(find_change_set(state(), sets[1].id)->state, SetState::rejected);
  // Every stored set is open now.
  EXPECT_TRUE(world.is_open_set(sets[3].id));
}

// Every member of every kind of item, as the page reads them; a set is its stored form.
TEST_F(Commands, HistoryItemsCarryEveryMember) {
  // The byte 0xff is not valid UTF-8, so the reply must carry the replacement character U+FFFD
  // (bytes ef bf bd) in its place.
  Message user = new_message("user", "q\xff\"1\"");
  user.images = {"data:image/png;base64,AA", "data:image/png;base64,BB"};
  const std::vector<Message> messages = {
      user,
      assistant_with_calls("checking", {ToolCall{"a", "function", {"read_a", "not json"}},
                                        ToolCall{"b", "function", {"read_b", R"({"x":[1,{"y":null}]})"}}}),
      tool_message("b", R"({"error":"no"})"),
      new_message("assistant", "a1\n"),
      new_message("user", ""),
  };
  ASSERT_TRUE(save_messages(*state().store, "c1", messages).ok());
  ChangeSet set = world.pending_set("c1", {world.preview("set_ambient_conditions", {{"temperature_C", 30}})});
  set.after_message = 3;
  ASSERT_TRUE(save_change_set(*state().store, set).ok());
  // Drops the working copies, so the first call below has to build everything from the store.
  forget_conversation(state(), "c1");

  // Tool items come before the text of the assistant message that made the calls. Call a has no
  // stored answer and counts as ok, and its unreadable arguments become null. A user item is shown
  // even when its text is empty, and it always has an images list.
  const json expected = json::array({
      {{"kind", "user"}, {"text", "q\xef\xbf\xbd\"1\""}, {"images", {"data:image/png;base64,AA", "data:image/png;base64,BB"}}},
      {{"kind", "tool"}, {"call_id", "a"}, {"name", "read_a"}, {"arguments", nullptr}, {"ok", true}},
      {{"kind", "tool"}, {"call_id", "b"}, {"name", "read_b"}, {"arguments", {{"x", {1, {{"y", nullptr}}}}}}, {"ok", false}},
      {{"kind", "assistant"}, {"text", "checking"}},
      {{"kind", "change_set"}, {"change_set", change_set_to_value(stored_set(set.id))}},
      {{"kind", "assistant"}, {"text", "a1\n"}},
      {{"kind", "user"}, {"text", ""}, {"images", json::array()}},
  });
  EXPECT_EQ(world.call("session_history", {{"conversationId", "c1"}})["ok"], expected);
  // A second call reads the open conversation and gives the same items.
  EXPECT_EQ(world.call("session_history", {{"conversationId", "c1"}})["ok"], expected);
}

// Stored tool arguments are read like everything else from outside: at most 127 levels.
TEST(HistoryItems, ArgumentsNestedTooDeepShowAsNull) {
  Message asked = new_message("assistant", "");
  std::vector<ToolCall>& calls = asked.tool_calls.emplace();
  // The last accepted depth, the first refused one, and one so deep that a reader recursing
  // without a limit could exhaust the stack.
  for (std::size_t levels : {127u, 128u, 100000u})
    calls.push_back(ToolCall{std::to_string(levels), "function", {"t", test::nested_array_text(levels)}});
  // The items nest two levels deeper than the arguments: read without the reader's limit.
  const json items = json::parse(history_text({asked}, {}));
  // The message's empty text adds no item of its own, so there is one item for each call.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["arguments"], test::nested_arrays(127));
  EXPECT_EQ(items[1]["arguments"], nullptr);
  EXPECT_EQ(items[2]["arguments"], nullptr);
}

TEST_F(Commands, ToolOutcomesTakeTheLastAnswer) {
  const std::vector<Message> messages = {tool_message("x", R"({"error":"first"})"), tool_message("x", "fine"),
                                         tool_message("y", R"({ "error":"spaced"})"), tool_message("z", R"({"error")")};
  // Despite the function's name, true in the result means that the call succeeded. The test for
  // failure looks at the start of the text and does not parse it: the unfinished {"error" counts
  // as a failure, while a space after the brace makes y a success. For x the later answer replaces
  // the earlier one.
  const auto ok = failed_tool_calls(messages);
  EXPECT_TRUE(ok.at("x"));
  EXPECT_TRUE(ok.at("y"));
  EXPECT_FALSE(ok.at("z"));
}

TEST_F(Commands, UnknownConversation) {
  EXPECT_EQ(world.call("session_history", {{"conversationId", "never"}}), json({{"ok", json::array()}}));
  // Asking for the history opens the conversation even if nothing is stored. Deleting or resetting
  // one that has no messages succeeds as well, so callers need not check first.
  EXPECT_TRUE(world.is_open_conversation("never"));
  EXPECT_EQ(world.call("session_delete", {{"conversationId", "never"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(world.call("chat_reset", {{"conversationId", "never"}}), json({{"ok", nullptr}}));
}

}  // namespace
}  // namespace zephlor::commands_test
