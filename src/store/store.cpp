/*
 * Saves and loads conversations and their change sets as JSON bodies in SQLite rows, with the
 * columns beside them used for keys, order and listing. Public operations enter through
 * Store::run, which hands the connection to a lambda while the lock is held; the helpers taking a
 * bare connection rely on that and must not call run again, as the mutex is not recursive. Message
 * saves open a transaction, let a write helper commit it, and roll back if it is still open
 * afterwards. A session row has to exist before a message or change set refers to it, so the write
 * paths upsert it first.
 */
#include "store/store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <system_error>

#include "changeset/operations.hpp"
#include "lib/json.hpp"
#include "lib/text.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace zephlor {

namespace {

// NOMUTEX turns off SQLite's own locking of the connection, so the Store's mutex is what keeps two
// threads from using it at once. With URI set, a path beginning with "file:" is read as a URI.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

constexpr std::string_view kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA busy_timeout = 5000;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS messages (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY (session_id, seq));
CREATE TABLE IF NOT EXISTS change_sets (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  body TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS change_sets_by_session ON change_sets(session_id, created_at);
)sql";

constexpr std::string_view kDatabaseError = "数据库错误：";
constexpr std::string_view kBadMessage = "无法读取已保存的消息：";
constexpr std::string_view kBadChangeSet = "无法读取已保存的变更单：";

std::string db_error(std::string_view detail) {
  return std::string(kDatabaseError) + std::string(detail);
}

std::int64_t now_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is stored as 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Runs one parameter-bound statement to completion.
template <class Bind>
Status<> execute(sqlite::Connection& connection, std::string_view sql, Bind&& bind) {
  // The statement is finalized on return, so text bound by `bind` without a copy has to live only
  // as long as this call.
  auto statement = connection.prepare(sql);
  if (!statement) return make_err(db_error(statement.error()));
  if (auto bound = bind(*statement); !bound) return make_err(db_error(bound.error()));
  if (auto done = statement->run(); !done) return make_err(db_error(done.error()));
  return ok_status();
}

Status<> execute(sqlite::Connection& connection, std::string_view sql) {
  return execute(connection, sql, [](sqlite::Statement&) { return ok_status(); });
}

// Reads the text column `column` of every row, handing each to `take`.
template <class Bind, class Take>
Status<> for_each_text(sqlite::Connection& connection, std::string_view sql, Bind&& bind,
                       Take&& take) {
  auto statement = connection.prepare(sql);
  if (!statement) return make_err(db_error(statement.error()));
  if (auto bound = bind(*statement); !bound) return make_err(db_error(bound.error()));
  for (;;) {
    auto row = statement->step();
    if (!row) return make_err(db_error(row.error()));
    if (!*row) return ok_status();
    // Checked before the text is fetched, because SQLite would otherwise convert a blob or number
    // silently and hand it on as a body.
    if (statement->column_type(0) != SQLITE_TEXT)
      return make_err(db_error("a stored body is not text"));
    // The view is valid only until the next step, so `take` must parse or copy it at once. An
    // error from `take` ends the loop and is returned unchanged, without the database prefix.
    if (auto taken = take(statement->column_text(0)); !taken) return taken;
  }
}

Status<> bind_id(sqlite::Statement& statement, std::string_view id) {
  return statement.bind_text(1, id);
}

// Writes messages[from] onward, using the vector index as seq: with 5 messages and `from` 3, rows
// 3 and 4 are inserted. A `from` at or past the end writes nothing. A seq that is already stored
// breaks the primary key and fails the insert, so callers first make sure those places are free.
Status<> insert_messages(sqlite::Connection& connection, std::string_view id,
                         const std::vector<Message>& messages, std::size_t from) {
  auto insert = connection.prepare("INSERT INTO messages (session_id, seq, body) VALUES (?1, ?2, ?3)");
  if (!insert) return make_err(db_error(insert.error()));
  std::string body;
  for (std::size_t seq = from; seq < messages.size(); ++seq) {
    // One buffer serves all rows. It is bound without a copy, so it must stay unchanged until
    // run() has finished with it; by the time it is cleared here, the previous insert is done.
    body.clear();
    append_message_json(body, messages[seq]);
    insert->reset();
    // The id is bound again for each row because reset() clears the bindings.
    Status<> step = insert->bind_text(1, id);
    if (step) step = insert->bind_int64(2, static_cast<std::int64_t>(seq));
    if (step) step = insert->bind_text(3, body);
    if (step) step = insert->run();
    if (!step) return make_err(db_error(step.error()));
  }
  return ok_status();
}

// Expects an open transaction and commits it on success. On an error, including a failed COMMIT,
// it returns without rolling back and leaves that to the caller.
Status<> write_messages(sqlite::Connection& connection, std::string_view id,
                        const std::optional<std::string>& title,
                        const std::vector<Message>& messages) {
  if (auto up = upsert_session(connection, id, title ? std::optional<std::string_view>(*title)
                                                     : std::nullopt);
      !up) {
    return up;
  }
  // The old rows go first, since the new ones start again at seq 0 and would collide with them.
  // Until the commit, a rollback still brings them back.
  auto removed = execute(connection, "DELETE FROM messages WHERE session_id = ?1",
                         [&](sqlite::Statement& s) { return bind_id(s, id); });
  if (!removed) return removed;
  if (auto inserted = insert_messages(connection, id, messages, 0); !inserted) return inserted;
  return execute(connection, "COMMIT");
}

// A counting query about one conversation, stepped onto its one row.
Result<sqlite::Statement> count_row(sqlite::Connection& connection, const char* sql, std::string_view id) {
  auto statement = connection.prepare(sql);
  if (!statement) return make_err(db_error(statement.error()));
  if (auto bound = bind_id(*statement, id); !bound) return make_err(db_error(bound.error()));
  auto row = statement->step();
  if (!row) return make_err(db_error(row.error()));
  if (!*row) return make_err(db_error("no count"));
  // The statement is moved out while still on its row, so the caller can read the columns without
  // stepping again.
  return std::move(*statement);
}

// How many rows the conversation holds, when they are exactly seq 0..count-1.
Result<std::optional<std::uint64_t>> contiguous_count(sqlite::Connection& connection, std::string_view id) {
  auto row = count_row(connection, "SELECT COUNT(*), COALESCE(MAX(seq) + 1, 0) FROM messages WHERE session_id = ?1", id);
  if (!row) return Err{std::move(row).error()};
  const std::int64_t count = row->column_int64(0);
  // seq is unique within a conversation and written from 0 up, so the count equals the highest seq
  // plus one only when there is no gap. Rows 0, 1, 2 give 3 and 3; rows 0 and 2 give 2 and 3,
  // hence no value; an empty conversation gives 0 and 0, a valid count of 0.
  if (count != row->column_int64(1)) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(count)};
}

// Adds the messages from `from` on when the store holds exactly the `from` before them;
// otherwise (an earlier write failed, or another program wrote the conversation) it
// replaces them all, as save_messages does.
Status<> write_new_messages(sqlite::Connection& connection, std::string_view id,
                            const std::optional<std::string>& title,
                            const std::vector<Message>& messages, std::size_t from) {
  auto held = contiguous_count(connection, id);
  if (!held) return Err{std::move(held).error()};
  // An empty optional never equals `from`, so gaps lead to a full rewrite, as do too few or too
  // many rows. With `from` 3, a stored count of 3 appends, while 2 or 5 replaces everything.
  if (*held != std::optional<std::uint64_t>{from}) return write_messages(connection, id, title, messages);
  if (auto up = upsert_session(connection, id, title ? std::optional<std::string_view>(*title) : std::nullopt); !up)
    return up;
  if (auto inserted = insert_messages(connection, id, messages, from); !inserted) return inserted;
  return execute(connection, "COMMIT");
}

}  // namespace

// Called from Store::run with the lock already held, so it must not take the mutex itself. The
// flag is set before the rollback is tried, so the store is refused even if that throws; nothing
// here clears it again.
void Store::abandon() noexcept {
  abandoned_ = true;
  try {
    if (connection_.in_transaction()) (void)connection_.exec_script("ROLLBACK");
  } catch (...) {
    // The store is refused from now on either way.
  }
}

Result<std::shared_ptr<Store>> open_store(const std::filesystem::path& path) {
  // A bare file name has no parent, and then no directory is created.
  if (path.has_parent_path()) {
    if (auto ec = platform::create_private_dir(path.parent_path()))
      return make_err("无法创建 " + path.parent_path().string() + "：" + platform::os_error_text(ec));
  }
  const std::string utf8_path = path.string();
  // SQLite expects the path in UTF-8. The check comes before the file is created, so a refused
  // path leaves no empty file behind.
  if (!is_valid_utf8(utf8_path)) return make_err(db_error("the database path is not valid UTF-8"));
  // SQLite would create the file readable by everyone the umask allows; its journal files
  // copy the file's mode, so making it owner-only here covers them too. Whatever stands in
  // the way is left to SQLite to report.
  (void)platform::create_private_file(path);
  auto connection = sqlite::Connection::open(utf8_path, kOpenFlags);
  if (!connection) return make_err(db_error(connection.error()));
  if (auto schema = connection->exec_script(kSchema); !schema) {
    return make_err(db_error(schema.error()));  // the connection closes on the way out
  }
  return std::make_shared<Store>(std::move(*connection));
}

// Creates the row with equal creation and update times, or moves only the update time forward. A
// title is filled in once: a stored empty title takes the new one, while a stored "Plans" stays
// "Plans" whatever is passed. The creation time of an existing row is kept.
Status<> upsert_session(sqlite::Connection& connection, std::string_view conversation_id,
                        std::optional<std::string_view> title) {
  const std::int64_t now = now_millis();
  return execute(connection,
                 "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3) "
                 "ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at, "
                 "title = CASE WHEN sessions.title = '' THEN excluded.title ELSE sessions.title END",
                 [&](sqlite::Statement& s) {
                   Status<> bound = s.bind_text(1, conversation_id);
                   // No title is bound as empty text, not NULL, because the column is NOT NULL;
                   // the empty value also leaves room for a later title.
                   if (bound) bound = s.bind_text(2, title.value_or(std::string_view()));
                   if (bound) bound = s.bind_int64(3, now);
                   return bound;
                 });
}

Status<> save_messages(Store& store, std::string_view conversation_id,
                       const std::vector<Message>& messages) {
  // The title is worked out before the lock is taken, so that scan does not hold up other
  // operations.
  const std::optional<std::string> title = session_title(messages);
  return store.run<Unit>([&](sqlite::Connection& connection) -> Status<> {
    // A deferred transaction takes the write lock at its first write. Here the first statement is
    // the session upsert, so nothing is read beforehand that another program could make stale.
    if (auto begun = execute(connection, "BEGIN DEFERRED"); !begun) return begun;
    Status<> written = write_messages(connection, conversation_id, title, messages);
    // After a successful COMMIT no transaction is open and this is skipped. Otherwise it undoes
    // the partial work and frees the connection for the next BEGIN; its own result is dropped so
    // that the caller gets the original error.
    if (connection.in_transaction()) (void)connection.exec_script("ROLLBACK");
    return written;
  });
}

Status<> save_new_messages(Store& store, std::string_view conversation_id,
                           const std::vector<Message>& messages, std::size_t from) {
  const std::optional<std::string> title = session_title(messages);
  return store.run<Unit>([&](sqlite::Connection& connection) -> Status<> {
    // Takes the write lock before the stored rows are counted. With a deferred start, another
    // program could write between the count and the insert, and the append would fail or rest on
    // an outdated count.
    if (auto begun = execute(connection, "BEGIN IMMEDIATE"); !begun) return begun;
    Status<> written = write_new_messages(connection, conversation_id, title, messages, from);
    if (connection.in_transaction()) (void)connection.exec_script("ROLLBACK");
    return written;
  });
}

Result<std::vector<Message>> load_messages(Store& store, std::string_view conversation_id) {
  return store.run<std::vector<Message>>(
      [&](sqlite::Connection& connection) -> Result<std::vector<Message>> {
        std::vector<Message> messages;
        auto read = for_each_text(
            connection, "SELECT body FROM messages WHERE session_id = ?1 ORDER BY seq",
            [&](sqlite::Statement& s) { return bind_id(s, conversation_id); },
            [&](std::string_view body) -> Status<> {
              auto message = message_from_json(body);
              // One unreadable message fails the whole load, so the caller never receives a
              // conversation with a silent hole in it.
              if (!message) return make_err(std::string(kBadMessage) + message.error());
              messages.push_back(std::move(*message));
              return ok_status();
            });
        if (!read) return Err{std::move(read).error()};
        return messages;
      });
}

// Counts rows without parsing their bodies, so a message that load_messages would reject is still
// counted. An unknown conversation gives 0.
Result<std::uint64_t> count_messages(Store& store, std::string_view conversation_id) {
  return store.run<std::uint64_t>([&](sqlite::Connection& connection) -> Result<std::uint64_t> {
    auto row = count_row(connection, "SELECT COUNT(*) FROM messages WHERE session_id = ?1", conversation_id);
    if (!row) return Err{std::move(row).error()};
    return static_cast<std::uint64_t>(row->column_int64(0));
  });
}

Status<> delete_session(Store& store, std::string_view conversation_id) {
  return store.run<Unit>([&](sqlite::Connection& connection) {
    // Messages and change sets go with the session through ON DELETE CASCADE. An unknown id
    // deletes no rows and still counts as success.
    return execute(connection, "DELETE FROM sessions WHERE id = ?1",
                   [&](sqlite::Statement& s) { return bind_id(s, conversation_id); });
  });
}

namespace {

// Writes the set under its id; false when another conversation's set holds that id.
Result<bool> upsert_change_set(sqlite::Connection& connection, const ChangeSet& set,
                               std::string_view body) {
  const std::string_view state = set_state_name(set.state);
  const std::int64_t now = now_millis();
  // On an id conflict the WHERE clause allows the update only if the stored row belongs to the
  // same conversation. Otherwise the statement succeeds but changes nothing. The update leaves the
  // created_at column as first stored.
  auto written = execute(
      connection,
      "INSERT INTO change_sets (id, session_id, state, created_at, updated_at, body) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET state = excluded.state, "
      "updated_at = excluded.updated_at, body = excluded.body "
      "WHERE change_sets.session_id = excluded.session_id",
      [&](sqlite::Statement& s) {
        Status<> bound = s.bind_text(1, set.id);
        if (bound) bound = s.bind_text(2, set.conversation_id);
        if (bound) bound = s.bind_text(3, state);
        if (bound) bound = s.bind_int64(4, set.created_at);
        if (bound) bound = s.bind_int64(5, now);
        if (bound) bound = s.bind_text(6, body);
        return bound;
      });
  if (!written) return Err{std::move(written).error()};
  // One inserted or updated row means the set was stored; 0 means the id belongs to another
  // conversation. This must directly follow the upsert, as a later write on the connection would
  // replace the count.
  return connection.changes() > 0;
}

// Enough for any burst of sets made in one millisecond by programs sharing the file.
constexpr int kRenumberAttempts = 1000;

}  // namespace

Result<std::optional<ChangeSet>> save_change_set(Store& store, const ChangeSet& set) {
  // Serialized before the lock is taken, so a set that cannot be written as JSON fails without
  // touching the database.
  auto body = change_set_to_json(set);
  if (!body) return Err{std::move(body).error()};
  return store.run<std::optional<ChangeSet>>(
      [&](sqlite::Connection& connection) -> Result<std::optional<ChangeSet>> {
        // The set's foreign key needs this row. No title is passed, so an existing one stays, and
        // a new conversation remains untitled until its messages are saved.
        if (auto up = upsert_session(connection, set.conversation_id, std::nullopt); !up)
          return Err{std::move(up).error()};
        auto kept = upsert_change_set(connection, set, *body);
        if (!kept) return Err{std::move(kept).error()};
        // An empty optional tells the caller that the set kept its id.
        if (*kept) return std::optional<ChangeSet>();
        // The caller's set is const, so new ids are tried on a copy. If the set was made at 1000
        // and that id is taken, the first retry asks for a time with 1001, and later ones go on
        // from the time last tried.
        ChangeSet renumbered = clone_change_set(set);
        for (int attempt = 0; attempt < kRenumberAttempts; ++attempt) {
          // Taken from this process's clock too, so its own next set does not land on it.
          renumbered.created_at = allocate_change_set_time(renumbered.created_at + 1);
          renumbered.id = change_set_id(renumbered.created_at);
          // The body is built again on each attempt because the id and creation time have changed
          // since the last one.
          auto renumbered_body = change_set_to_json(renumbered);
          if (!renumbered_body) return Err{std::move(renumbered_body).error()};
          auto stored = upsert_change_set(connection, renumbered, *renumbered_body);
          if (!stored) return Err{std::move(stored).error()};
          if (*stored) return std::optional<ChangeSet>(std::move(renumbered));
        }
        // Reached only when every attempt met an id held by another conversation. The session row
        // upserted above stays, since no transaction spans these statements.
        return make_err(db_error("no free change-set id"));
      });
}

namespace {

// Shared by the single lookup and the listing. Parsing happens inside the row callback, while the
// body view is still valid.
Status<> read_change_set_body(std::string_view body, std::vector<ChangeSet>& into) {
  auto set = change_set_from_json(body);
  if (!set) return make_err(std::string(kBadChangeSet) + set.error());
  into.push_back(std::move(*set));
  return ok_status();
}

}  // namespace

Result<std::optional<ChangeSet>> get_change_set(Store& store, std::string_view id) {
  return store.run<std::optional<ChangeSet>>(
      [&](sqlite::Connection& connection) -> Result<std::optional<ChangeSet>> {
        std::vector<ChangeSet> found;
        auto read = for_each_text(
            connection, "SELECT body FROM change_sets WHERE id = ?1",
            [&](sqlite::Statement& s) { return bind_id(s, id); },
            [&](std::string_view body) { return read_change_set_body(body, found); });
        if (!read) return Err{std::move(read).error()};
        // The id is the primary key, so at most one row arrives. A missing set is an empty
        // optional, not an error; an error means the query failed or the body could not be parsed.
        if (found.empty()) return std::optional<ChangeSet>();
        return std::optional<ChangeSet>(std::move(found.front()));
      });
}

Result<std::vector<ChangeSet>> list_change_sets(Store& store,
                                               std::optional<std::string_view> conversation_id) {
  return store.run<std::vector<ChangeSet>>(
      [&](sqlite::Connection& connection) -> Result<std::vector<ChangeSet>> {
        std::vector<ChangeSet> sets;
        // Both queries have a ?1, so the same binding code serves either one. In the second, `?1 =
        // ?1` holds for any bound text and filters nothing; without the parameter, SQLite would
        // reject the bind as out of range.
        const std::string_view sql =
            conversation_id
                ? "SELECT body FROM change_sets WHERE session_id = ?1 ORDER BY created_at"
                : "SELECT body FROM change_sets WHERE ?1 = ?1 ORDER BY created_at DESC LIMIT 500";
        auto read = for_each_text(
            connection, sql,
            [&](sqlite::Statement& s) { return bind_id(s, conversation_id.value_or("")); },
            [&](std::string_view body) { return read_change_set_body(body, sets); });
        if (!read) return Err{std::move(read).error()};
        return sets;
      });
}

Result<std::vector<SessionSummary>> list_sessions(Store& store) {
  return store.run<std::vector<SessionSummary>>(
      [&](sqlite::Connection& connection) -> Result<std::vector<SessionSummary>> {
        // EXISTS leaves out sessions without messages, such as one whose row was created only by
        // saving a change set. The change sets are counted per session in a subquery, so sessions
        // without any still appear, with 0.
        auto statement = connection.prepare(
            "SELECT s.id, s.title, s.created_at, s.updated_at, "
            "(SELECT COUNT(*) FROM change_sets c WHERE c.session_id = s.id) FROM sessions s "
            "WHERE EXISTS (SELECT 1 FROM messages m WHERE m.session_id = s.id) "
            "ORDER BY s.updated_at DESC LIMIT 200");
        if (!statement) return make_err(db_error(statement.error()));
        std::vector<SessionSummary> sessions;
        for (;;) {
          auto row = statement->step();
          if (!row) return make_err(db_error(row.error()));
          if (!*row) return sessions;
          // In the order of the selected columns. SQLite columns are loosely typed and a TEXT
          // primary key may even hold NULL, so a mismatch is reported instead of being converted
          // to an empty text or 0.
          constexpr int expected[] = {SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_INTEGER,
                                      SQLITE_INTEGER};
          for (int column = 0; column < 5; ++column) {
            if (statement->column_type(column) != expected[column])
              return make_err(db_error("unexpected column type in the session list"));
          }
          // The texts are copied into strings because the views end at the next step.
          sessions.push_back(SessionSummary{std::string(statement->column_text(0)),
                                            std::string(statement->column_text(1)),
                                            statement->column_int64(2), statement->column_int64(3),
                                            statement->column_int64(4)});
        }
      });
}

std::string sessions_response(const std::vector<SessionSummary>& sessions) {
  // The keys and their order come from the json_record declared for SessionSummary, so changing a
  // field there changes this output.
  return json::to_json(sessions);
}

}  // namespace zephlor
