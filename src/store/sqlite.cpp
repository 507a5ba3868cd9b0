/*
 * Wraps raw SQLite handles in two move-only owners and turns result codes into Result or Status
 * values. A Connection compiles SQL into a Statement, which is bound, stepped and read, then
 * finalized by its destructor. The Statement keeps the raw database pointer, since SQLite records
 * the text of a failure on the connection. That text must be read before another call on the same
 * connection replaces it.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <climits>

namespace zephlor::sqlite {

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The text belongs to the handle, so it is copied before the handle closes; with no handle,
    // only the code can be described.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return make_err(std::move(text));
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

// Closing a null handle, as a move leaves behind, does nothing. With statements still alive,
// SQLite delays the real close until the last is finalized.
Connection::~Connection() { sqlite3_close_v2(db_); }

std::string Connection::error_text() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

int Connection::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return make_err("statement too long");
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in `sql` is compiled; passing null for the tail drops whatever
  // follows it.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return make_err(error_text());
  }
  return Statement(stmt, db_);
}

// Stops at the first failure. Earlier statements keep their effect unless the script opened a
// transaction.
Status<> Connection::exec_script(std::string_view sql) {
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &raw, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return make_err(error_text());
    }
    rest = tail;
    if (!raw) continue;  // only white space or a comment was left
    Statement statement(raw, db_);
    if (auto done = statement.run(); !done) return done;
  }
  return ok_status();
}

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    db_ = other.db_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status<> Statement::check(int code) const {
  if (code == SQLITE_OK) return ok_status();
  return make_err(sqlite3_errmsg(db_));
}

Status<> Statement::bind_text(int index, std::string_view text) {
  // SQLite binds NULL for a null pointer; an empty text must stay a text.
  const char* data = text.data() ? text.data() : "";
  return check(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC,
                                   SQLITE_UTF8));
}

Status<> Statement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return make_err(sqlite3_errmsg(db_));
}

Status<> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return Err{std::move(row).error()};
    if (!*row) return ok_status();
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // A reset alone keeps the old bindings, which point at text the caller may have changed or
  // freed.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::string_view Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The size is asked for after the text, since fetching the text may convert the value and change
  // its length. The view dies at the next step, reset or finalize.
  const int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string_view(text, static_cast<std::size_t>(size)) : std::string_view();
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

}  // namespace zephlor::sqlite
