/*
 * Runs the store's functions for conversations and change sets against a real SQLite file in a new
 * folder for every test. A test acts through the store and then often opens a second, short-lived
 * connection to the same file, either to read raw columns or to plant bad rows, triggers and fixed
 * times. So it checks both what the functions return and what the file holds. The raw INSERT
 * statements depend on the column order of the tables, and several error texts are compared word
 * for word, so a change to the schema or to a message must be matched here.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "changeset/operations.hpp"
#include "support/deep_json.hpp"

namespace zephlor {
namespace {

namespace fs = std::filesystem;

// A fresh database folder per test, removed afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zephlor-store-XXXXXX").string();
    // mkdtemp writes the real name over the X's in the string's own buffer, so `pattern` names the
    // folder only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // "data" is not made here, so a successful open also shows that open_store creates missing
    // parent folders.
    path_ = dir_ / "data" / "app.db";
    auto opened = open_store(path_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = *opened;
  }
  void TearDown() override {
    // The store goes first, so its files are not deleted while this reference still keeps it open.
    // The error_code overload below keeps a failed removal from throwing out of the teardown.
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A second connection for looking at rows and planting faults.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // sqlite3_exec runs every statement in the string, so callers may join several with
    // semicolons.
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
    // Copied before sqlite3_free releases the message. The check on `rc` waits until the
    // connection is closed, because a failing ASSERT returns at once, and it leaves only this
    // helper, not the calling test.
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }
  // Every value comes back as text, so numbers are compared as strings such as "42", and an SQL
  // NULL reads as "NULL". The checks are EXPECT because ASSERT works only in functions returning
  // void.
  std::vector<std::vector<std::string>> rows(const std::string& query) {
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // SQLite owns this text and may release it at the next step, so it is copied into the row
        // at once.
        const auto* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
  // "<no row>" tells a missing session from one whose title is still ''. The id is pasted into the
  // SQL, so it must not contain a single quote.
  std::string title_of(const std::string& id) {
    auto found = rows("SELECT title FROM sessions WHERE id = '" + id + "'");
    return found.empty() ? "<no row>" : found[0][0];
  }

  // One user message and then `replies` answers, so the list has replies + 1 entries: two by
  // default, five for replies = 4.
  static std::vector<Message> conversation(const std::string& first_text, int replies = 1) {
    std::vector<Message> list = {new_message("user", first_text)};
    for (int i = 0; i < replies; ++i) list.push_back(new_message("assistant", "answer " + std::to_string(i)));
    return list;
  }
  // The id is derived from the time: created_at 42 gives "cs-42". Two sets with the same time
  // therefore share an id, even across conversations, which the test for clashing ids relies on.
  static ChangeSet change_set(const std::string& conversation_id, std::int64_t created_at) {
    ChangeSet set;
    set.id = "cs-" + std::to_string(created_at);
    set.conversation_id = conversation_id;
    set.created_at = created_at;
    set.operations = {operation_from_preview(0, {{"summary", "Set power"}})};
    return set;
  }

  // `dir_` is what the teardown removes; `path_` is the file inside it that the store and the
  // second connections open.
  fs::path dir_;
  fs::path path_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, MessagesRoundTripAndReplaceAsAWhole) {
  Message tool_call = new_message("assistant", "");
  // Makes the content absent instead of an empty string, so this message carries nothing but its
  // tool call.
  tool_call.content.reset();
  tool_call.tool_calls = std::vector<ToolCall>{{"c1", "function", {"get_model_info", "{}"}}};
  std::vector<Message> list = {new_message("user", "多少瓦？"), tool_call,
                               tool_message("c1", R"({"ok":true})"), new_message("assistant", "5 W")};
  list[0].images = {"data:image/png;base64,AA=="};
  ASSERT_TRUE(save_messages(*store_, "c", list).ok());
  EXPECT_EQ(*load_messages(*store_, "c"), list);

  // Going from four messages to two shows that a save also removes the rows past the new end: only
  // seq 0 and 1 may remain.
  list.resize(2);
  ASSERT_TRUE(save_messages(*store_, "c", list).ok());
  EXPECT_EQ(*load_messages(*store_, "c"), list);
  EXPECT_EQ(rows("SELECT seq FROM messages WHERE session_id = 'c' ORDER BY seq"),
            (std::vector<std::vector<std::string>>{{"0"}, {"1"}}));
  // An unknown conversation is an empty list, not an error.
  EXPECT_TRUE(load_messages(*store_, "unknown")->empty());
}

// The 2 passed to save_new_messages is how many leading messages the caller takes to be stored
// already. If the rows agree, only the other two of the four are added; if they do not, the whole
// list has to be written again. The loaded result must be the same either way.
TEST_F(StoreTest, NewMessagesAreAddedAfterTheStoredOnesOrReplaceRowsThatDiffer) {
  const std::vector<Message> list = conversation("问题", 3);
  struct Case {
    const char* name;
    const char* fault;  // planted before the new messages are saved
    bool rows_kept;     // the first two rows are the ones stored before
  };
  // The faults leave seq 0 alone, seq 0 and 5, or an extra row at seq 2, the place where the first
  // new message belongs.
  const Case cases[] = {
      {"the store holds the first two", "", true},
      {"a row is missing", "DELETE FROM messages WHERE seq = 1", false},
      {"a gap in the order", "UPDATE messages SET seq = 5 WHERE seq = 1", false},
      {"more rows than were written", "INSERT INTO messages VALUES ('c', 2, '{\"role\":\"user\",\"content\":\"x\"}')", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saving as a whole also clears whatever the previous case left in 'c'.
    ASSERT_TRUE(save_messages(*store_, "c", {list[0], list[1]}).ok());
    // Rows after them, so that rows written again would get other row ids.
    ASSERT_TRUE(save_messages(*store_, "other", conversation("另一个")).ok());
    if (*c.fault) sql(c.fault);
    // In the first case 'c' holds row ids 1 and 2 and 'other' 3 and 4, so rewritten rows would get
    // 5 and 6. Without the rows of 'other', the ids 1 and 2 could be given out again and hide a
    // rewrite.
    const auto before = rows("SELECT rowid FROM messages WHERE session_id = 'c' AND seq < 2 ORDER BY seq");
    ASSERT_TRUE(save_new_messages(*store_, "c", list, 2).ok());
    EXPECT_EQ(*load_messages(*store_, "c"), list);
    if (c.rows_kept)
      EXPECT_EQ(rows("SELECT rowid FROM messages WHERE session_id = 'c' AND seq < 2 ORDER BY seq"), before);
    EXPECT_EQ(title_of("c"), "问题");
  }
}

TEST_F(StoreTest, TextThatIsNotUtf8IsStoredReadably) {
  // A broken byte must not make the whole conversation unreadable later.
  ASSERT_TRUE(save_messages(*store_, "c", {new_message("user", "ok \xff end")}).ok());
  const auto loaded = load_messages(*store_, "c");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // The byte 0xFF cannot occur in UTF-8 and comes back as U+FFFD, encoded as EF BF BD. The space
  // after each escape matters, since the "e" of "end" would otherwise be read as another hex
  // digit.
  EXPECT_EQ((*loaded)[0].content, "ok \xef\xbf\xbd end");
}

TEST_F(StoreTest, ReopeningRunsTheSchemaAgainAndKeepsData) {
  ASSERT_TRUE(save_messages(*store_, "c", conversation("hello")).ok());
  { auto s = save_change_set(*store_, change_set("c", 10)); ASSERT_TRUE(s.ok()) << s.error(); }
  // Releases the first store so that the file is opened anew, with its tables and rows already
  // there.
  store_.reset();
  auto reopened = open_store(path_);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(load_messages(**reopened, "c")->size(), 2u);
  EXPECT_TRUE(get_change_set(**reopened, "cs-10")->has_value());
  // WAL mode is recorded in the database file, so this separate connection sees it too.
  EXPECT_EQ(rows("PRAGMA journal_mode")[0][0], "wal");
}

TEST_F(StoreTest, OpenFailsWhenTheFolderCannotBeMade) {
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the opens below. The file must not be empty: SQLite takes an empty file for a new database.
  std::ofstream(dir_ / "file") << std::string(4096, 'x');
  // A regular file stands where a folder is needed, so "file/sub" cannot be created.
  const fs::path blocked = dir_ / "file" / "sub" / "app.db";
  const auto opened = open_store(blocked);
  ASSERT_FALSE(opened.ok());
  // rfind with position 0 is a prefix test; what follows the prefix is left unchecked.
  EXPECT_EQ(opened.error().rfind("无法创建 " + (dir_ / "file" / "sub").string() + "：", 0), 0u)
      << opened.error();

  const auto not_a_database = open_store(dir_ / "file");
  ASSERT_FALSE(not_a_database.ok());
  EXPECT_EQ(not_a_database.error().rfind("数据库错误：", 0), 0u) << not_a_database.error();
}

TEST_F(StoreTest, TitleIsFixedByTheFirstSaveThatYieldsOne) {
  // Saving a change set alone already creates the session row, with an empty title that the first
  // titled message save then fills.
  ASSERT_TRUE(save_change_set(*store_, change_set("c", 1)).ok());
  EXPECT_EQ(title_of("c"), "");
  ASSERT_TRUE(save_messages(*store_, "c", conversation("  Heat sink sizing  \nmore")).ok());
  EXPECT_EQ(title_of("c"), "Heat sink sizing");
  ASSERT_TRUE(save_messages(*store_, "c", conversation("Something else")).ok());
  EXPECT_EQ(title_of("c"), "Heat sink sizing");

  // Blank content and absent content both leave '' and let a later save fill it in.
  ASSERT_TRUE(save_messages(*store_, "blank", conversation(" \t\u3000")).ok());
  EXPECT_EQ(title_of("blank"), "");
  std::vector<Message> absent = {Message{"user", std::nullopt, std::nullopt, std::nullopt, {}}};
  ASSERT_TRUE(save_messages(*store_, "absent", absent).ok());
  EXPECT_EQ(title_of("absent"), "");
  ASSERT_TRUE(save_messages(*store_, "absent", conversation("Now titled")).ok());
  EXPECT_EQ(title_of("absent"), "Now titled");
}

// Three sessions get a row, but "only-sets" has no messages and must not be listed. The others
// come back latest update first, each with its count of change sets.
TEST_F(StoreTest, SessionListShowsOnlyConversationsWithMessages) {
  ASSERT_TRUE(save_change_set(*store_, change_set("only-sets", 1)).ok());
  ASSERT_TRUE(save_messages(*store_, "older", conversation("first")).ok());
  ASSERT_TRUE(save_change_set(*store_, change_set("newer", 2)).ok());
  ASSERT_TRUE(save_change_set(*store_, change_set("newer", 3)).ok());
  ASSERT_TRUE(save_messages(*store_, "newer", conversation("second")).ok());
  // Fixed times make the order certain, as saves made moments apart could carry the same time.
  sql("UPDATE sessions SET updated_at = 100 WHERE id = 'older';"
      "UPDATE sessions SET updated_at = 200 WHERE id = 'newer'");

  auto sessions = list_sessions(*store_);
  ASSERT_TRUE(sessions.ok()) << sessions.error();
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].id, "newer");
  EXPECT_EQ((*sessions)[0].title, "second");
  EXPECT_EQ((*sessions)[0].updated_at, 200);
  EXPECT_EQ((*sessions)[0].change_sets, 2);
  EXPECT_EQ((*sessions)[1].id, "older");
  EXPECT_EQ((*sessions)[1].change_sets, 0);

  // An empty save keeps the row but drops the conversation from the list.
  const std::string before = rows("SELECT updated_at FROM sessions WHERE id = 'newer'")[0][0];
  ASSERT_TRUE(save_messages(*store_, "newer", {}).ok());
  // The old value is the planted 200, so a time taken from the clock is sure to differ.
  EXPECT_NE(rows("SELECT updated_at FROM sessions WHERE id = 'newer'")[0][0], before);
  sessions = list_sessions(*store_);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].id, "older");
}

// Each list gets more rows than its cap. Of 201 sessions updated at 0 to 200, the 200 latest are
// listed, s200 down to s1, and s0 falls out. Of 501 change sets the 500 newest are listed.
TEST_F(StoreTest, ListsAreCapped) {
  // One transaction around the script means one commit instead of one for each of the 903 inserts.
  std::string script = "BEGIN;";
  for (int i = 0; i < 201; ++i) {
    const std::string id = "s" + std::to_string(i);
    script += "INSERT INTO sessions VALUES ('" + id + "', 't', 0, " + std::to_string(i) + ");";
    script += "INSERT INTO messages VALUES ('" + id + "', 0, '{\"role\":\"user\"}');";
  }
  // Times run from 1000 to 1500. Odd i goes to "s1", which gives it 250 sets from 1001 to 1499;
  // the 251 even ones go to "s2".
  for (int i = 0; i < 501; ++i) {
    auto set = change_set(i % 2 ? "s1" : "s2", 1000 + i);
    script += "INSERT INTO change_sets VALUES ('" + set.id + "', '" + set.conversation_id +
              "', 'pending', " + std::to_string(set.created_at) + ", 0, '" +
              *change_set_to_json(set) + "');";
  }
  sql(script + "COMMIT;");

  const auto sessions = list_sessions(*store_);
  ASSERT_EQ(sessions->size(), 200u);
  EXPECT_EQ(sessions->front().id, "s200");
  EXPECT_EQ(sessions->back().id, "s1");

  const auto newest = list_change_sets(*store_, std::nullopt);
  ASSERT_TRUE(newest.ok()) << newest.error();
  ASSERT_EQ(newest->size(), 500u);
  EXPECT_EQ(newest->front().created_at, 1500);
  EXPECT_EQ(newest->back().created_at, 1001);

  // The sets of one conversation come oldest first, while the list over all conversations above is
  // newest first.
  const auto of_one = list_change_sets(*store_, "s1");
  ASSERT_EQ(of_one->size(), 250u);
  EXPECT_EQ(of_one->front().created_at, 1001);
  EXPECT_EQ(of_one->back().created_at, 1499);
}

TEST_F(StoreTest, SecondSaveOfAChangeSetKeepsItsFirstKeys) {
  ChangeSet set = change_set("c", 42);
  ASSERT_TRUE(save_change_set(*store_, set).ok());
  // Plants an old value so that the refresh by the second save shows even within the same
  // millisecond.
  sql("UPDATE change_sets SET updated_at = 1");
  set.state = SetState::applied;
  set.created_at = 99;  // the stored column keeps the first value
  set.operations[0].status = OpStatus::verified;
  ASSERT_TRUE(save_change_set(*store_, set).ok());

  const auto stored = rows("SELECT session_id, state, created_at, updated_at FROM change_sets");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], "c");
  EXPECT_EQ(stored[0][1], "applied");
  EXPECT_EQ(stored[0][2], "42");
  EXPECT_NE(stored[0][3], "1");
  // The set is read back from its stored body, so it has created_at 99 although the column still
  // says 42.
  EXPECT_EQ(**get_change_set(*store_, "cs-42"), set);
  EXPECT_FALSE(get_change_set(*store_, "cs-none")->has_value());
}

// Two programs on one file can make sets with the same id in the same millisecond.
TEST_F(StoreTest, ASetNeverReplacesAnotherConversationsSet) {
  // A second store on the same file plays the other program.
  auto other_program = open_store(path_);
  ASSERT_TRUE(other_program.ok()) << other_program.error();
  const ChangeSet theirs = change_set("theirs", 42);
  ASSERT_TRUE(save_change_set(**other_program, theirs).ok());

  // Has the id "cs-42" like `theirs`, but belongs to another conversation.
  ChangeSet mine = change_set("mine", 42);
  mine.operations[0].summary = "mine";
  auto saved = save_change_set(*store_, mine);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // A save returns the set as stored when it had to take another id, and an empty optional when
  // the id was kept. A caller has to go on with the returned set, or its next save would use the
  // old id.
  ASSERT_TRUE(saved->has_value()) << "the set had to move to another id";
  const ChangeSet& moved = **saved;
  EXPECT_GT(moved.created_at, 42);
  EXPECT_EQ(moved.id, "cs-" + std::to_string(moved.created_at));
  EXPECT_EQ(moved.operations, mine.operations);

  EXPECT_EQ(**get_change_set(*store_, "cs-42"), theirs);
  EXPECT_EQ(**get_change_set(*store_, moved.id), moved);
  EXPECT_EQ(rows("SELECT session_id FROM change_sets WHERE id = '" + moved.id + "'"),
            (std::vector<std::vector<std::string>>{{"mine"}}));

  // Later saves of either set stay with their own rows.
  ChangeSet again = moved;
  // The moved set now meets a row of its own conversation, so this save updates that row and does
  // not move the set again.
  again.state = SetState::applied;
  auto resaved = save_change_set(*store_, again);
  ASSERT_TRUE(resaved.ok()) << resaved.error();
  EXPECT_FALSE(resaved->has_value());
  EXPECT_FALSE(save_change_set(**other_program, theirs)->has_value());
  EXPECT_EQ(list_change_sets(*store_, "mine")->size(), 1u);
  EXPECT_EQ(list_change_sets(*store_, "theirs")->size(), 1u);
  EXPECT_EQ(get_change_set(*store_, moved.id)->value().state, SetState::applied);
}

TEST_F(StoreTest, DeletingASessionTakesItsMessagesAndChangeSets) {
  ASSERT_TRUE(save_messages(*store_, "gone", conversation("a")).ok());
  ASSERT_TRUE(save_change_set(*store_, change_set("gone", 5)).ok());
  ASSERT_TRUE(save_messages(*store_, "kept", conversation("b")).ok());
  ASSERT_TRUE(save_change_set(*store_, change_set("kept", 6)).ok());

  ASSERT_TRUE(delete_session(*store_, "gone").ok());
  // Deleting an unknown session succeeds and changes nothing.
  ASSERT_TRUE(delete_session(*store_, "never-existed").ok());
  EXPECT_TRUE(load_messages(*store_, "gone")->empty());
  EXPECT_FALSE(get_change_set(*store_, "cs-5")->has_value());
  EXPECT_EQ(load_messages(*store_, "kept")->size(), 2u);
  EXPECT_TRUE(get_change_set(*store_, "cs-6")->has_value());
  // Counts the raw rows of the whole table: just the two messages of "kept" are left.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages")[0][0], "2");
}

TEST_F(StoreTest, FailedSaveRollsBackAndLeavesTheOldMessages) {
  const auto old = conversation("original", 2);
  ASSERT_TRUE(save_messages(*store_, "c", old).ok());
  // Make the third insert of the next save fail half-way through.
  sql("CREATE TRIGGER fail_third BEFORE INSERT ON messages WHEN NEW.seq = 2 "
      "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;");

  // The five new messages get as far as seq 0 and 1 before the trigger stops seq 2. RAISE(ABORT)
  // undoes only the failing statement, so bringing back the old messages takes a rollback of the
  // whole save.
  const Status<> failed = save_messages(*store_, "c", conversation("replacement", 4));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "数据库错误：disk trouble");
  EXPECT_EQ(*load_messages(*store_, "c"), old);

  // No transaction was left open: the store goes on working.
  sql("DROP TRIGGER fail_third");
  ASSERT_TRUE(save_messages(*store_, "c", conversation("replacement", 4)).ok());
  EXPECT_EQ(load_messages(*store_, "c")->size(), 5u);
}

TEST_F(StoreTest, UnreadableBodiesFailTheWholeReadAndStayStored) {
  ASSERT_TRUE(save_messages(*store_, "c", conversation("a", 2)).ok());
  // The broken JSON is eight characters long, hence column 8 in the error. One bad row of three
  // fails the load instead of being left out.
  sql("UPDATE messages SET body = '{\"role\":' WHERE seq = 1");
  auto loaded = load_messages(*store_, "c");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "无法读取已保存的消息：EOF while parsing a value at line 1 column 8");
  EXPECT_EQ(rows("SELECT body FROM messages WHERE seq = 1")[0][0], "{\"role\":");

  ASSERT_TRUE(save_change_set(*store_, change_set("c", 7)).ok());
  ASSERT_TRUE(save_change_set(*store_, change_set("c", 8)).ok());
  // Valid JSON this time, but without a required field. The text has 13 characters, hence column
  // 13.
  sql("UPDATE change_sets SET body = '{\"id\":\"cs-8\"}' WHERE id = 'cs-8'");
  const std::string expected = "无法读取已保存的变更单：missing field `conversation_id` at line 1 column 13";
  EXPECT_EQ(get_change_set(*store_, "cs-8").error(), expected);
  EXPECT_EQ(list_change_sets(*store_, "c").error(), expected);
  EXPECT_EQ(list_change_sets(*store_, std::nullopt).error(), expected);
  // The bad set spoils the lists that include it, while its neighbour can still be read by id.
  EXPECT_TRUE(get_change_set(*store_, "cs-7")->has_value());
}

// A set whose body the reader would refuse is not written, so the sets stay listable.
TEST_F(StoreTest, ASetTooDeepToReadBackIsRefused) {
  ASSERT_TRUE(save_change_set(*store_, change_set("c", 7)).ok());
  // The set is the first level, `operations` the second, the operation the third, its
  // preview the fourth and the preview's "deep" array the fifth.
  ChangeSet deepest = change_set("c", 8);
  // Four levels lie above the array, so 4 + 123 = 127 is the deepest that can still be read back.
  deepest.operations[0].preview["deep"] = test::nested_arrays(123);
  ASSERT_TRUE(save_change_set(*store_, deepest).ok());

  ChangeSet too_deep = change_set("c", 9);
  // 4 + 126 = 130 levels, past the limit of 127.
  too_deep.operations[0].preview["deep"] = test::nested_arrays(126);
  const auto refused = save_change_set(*store_, too_deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "nested more than 127 levels deep, too deep to be read back");
  EXPECT_FALSE(get_change_set(*store_, "cs-9")->has_value());

  auto listed = list_change_sets(*store_, "c");
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1], deepest);
}

TEST_F(StoreTest, SessionsResponseIsOneCompactArray) {
  const std::vector<SessionSummary> sessions = {{"a", "标题 \"x\"", 1, 2, 3}, {"b", "", -1, 0, 0}};
  // Compared as exact text, so key order, the lack of blanks, the escaped quotes and the unescaped
  // Chinese all count.
  EXPECT_EQ(sessions_response(sessions),
            R"([{"id":"a","title":"标题 \"x\"","created_at":1,"updated_at":2,"change_sets":3},)"
            R"({"id":"b","title":"","created_at":-1,"updated_at":0,"change_sets":0}])");
  EXPECT_EQ(sessions_response({}), "[]");
}

// The callback throws with a transaction open. `run` must turn the exception into an error, and
// from then on the store answers loads and saves with the same stopped text.
TEST_F(StoreTest, AnAbandonedOperationRollsBackAndStopsTheStore) {
  const Status<> abandoned = store_->run<Unit>([](sqlite::Connection& connection) -> Status<> {
    if (!connection.exec_script("BEGIN; INSERT INTO sessions VALUES ('half', '', 0, 0);").ok())
      return make_err("setup");
    throw std::runtime_error("internal fault");
  });
  ASSERT_FALSE(abandoned.ok());
  EXPECT_EQ(abandoned.error(), kStoreStoppedText);
  EXPECT_TRUE(store_->abandoned());
  EXPECT_TRUE(rows("SELECT id FROM sessions").empty());
  EXPECT_EQ(load_messages(*store_, "c").error(), kStoreStoppedText);
  EXPECT_EQ(save_messages(*store_, "c", conversation("x")).error(), kStoreStoppedText);
}

TEST_F(StoreTest, OperationsFromManyThreadsAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it; what is captured by reference outlives
    // the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string id = "t" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        EXPECT_TRUE(save_messages(*store_, id, conversation(id, round)).ok());
        EXPECT_TRUE(save_change_set(*store_, create_change_set(id, std::nullopt, {})).ok());
        EXPECT_TRUE(load_messages(*store_, id).ok());
        EXPECT_TRUE(list_sessions(*store_).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto sessions = list_sessions(*store_);
  ASSERT_EQ(sessions->size(), static_cast<std::size_t>(kThreads));
  // Sets are made in quick succession, and one that repeated an id within its conversation would
  // overwrite a row and bring the count below 15.
  for (const SessionSummary& s : *sessions) EXPECT_EQ(s.change_sets, kRounds);
}

}  // namespace
}  // namespace zephlor
