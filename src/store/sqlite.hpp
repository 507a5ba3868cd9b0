// A thin RAII layer over the SQLite C API. Errors are SQLite's own texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zephlor::sqlite {

class Statement;

// One database connection; closed when the object goes.
class Connection {
 public:
  // Opens `path` (UTF-8) with the given open flags. A handle SQLite hands back on a
  // failed open is closed before the error returns.
  static Result<Connection> open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of a parameterless script in order.
  Status<> exec_script(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Rows inserted, updated or deleted by the last statement that finished.
  int changes() const;
  // True while a transaction is open (autocommit is off).
  bool in_transaction() const;
  std::string error_text() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement; finalized when the object goes.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Text is bound without a copy: it must outlive the next step().
  Status<> bind_text(int index, std::string_view text);
  Status<> bind_int64(int index, std::int64_t value);
  // true: a row is ready; false: done.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Status<> run();
  // Ready for new bindings and a new run.
  void reset();

  int column_type(int column) const;
  std::string_view column_text(int column) const;
  std::int64_t column_int64(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Status<> check(int code) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace zephlor::sqlite
