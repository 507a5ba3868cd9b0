// The conversation store: sessions, messages and change sets in one SQLite file,
// behind one connection and one lock held for each whole operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "changeset/change_set.hpp"
#include "changeset/message.hpp"
#include "lib/result.hpp"
#include "store/sqlite.hpp"

namespace zephlor {

// One entry of the conversation list.
struct SessionSummary {
  std::string id;
  std::string title;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t change_sets = 0;

  bool operator==(const SessionSummary&) const = default;
};

constexpr auto json_record(json::Tag<SessionSummary>) {
  return json::record<SessionSummary>(
      "SessionSummary", json::field("id", &SessionSummary::id),
      json::field("title", &SessionSummary::title),
      json::field("created_at", &SessionSummary::created_at),
      json::field("updated_at", &SessionSummary::updated_at),
      json::field("change_sets", &SessionSummary::change_sets));
}

// Error text of every operation on a store whose lock was abandoned by an internal fault.
inline constexpr std::string_view kStoreStoppedText =
    "数据库错误：数据库在一次内部故障后已停止使用，请重新启动 Zephlor。";

class Store {
 public:
  explicit Store(sqlite::Connection connection) : connection_(std::move(connection)) {}

  // Runs `work` with the connection under the store's lock. Should `work` be abandoned
  // by an exception, an open transaction is rolled back and the store refuses every
  // later operation.
  template <class T, class Work>
  Result<T> run(Work&& work) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (abandoned_) return make_err(std::string(kStoreStoppedText));
    try {
      return work(connection_);
    } catch (...) {
      abandon();
      return make_err(std::string(kStoreStoppedText));
    }
  }

  bool abandoned() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return abandoned_;
  }

 private:
  void abandon() noexcept;

  mutable std::mutex mutex_;
  bool abandoned_ = false;
  sqlite::Connection connection_;
};

// Opens (creating when missing) the database at `path` and runs the schema script.
Result<std::shared_ptr<Store>> open_store(const std::filesystem::path& path);

// Most recently updated first, at most 200, only conversations with messages.
Result<std::vector<SessionSummary>> list_sessions(Store& store);
Result<std::vector<Message>> load_messages(Store& store, std::string_view conversation_id);
// How many messages the conversation has stored, readable or not.
Result<std::uint64_t> count_messages(Store& store, std::string_view conversation_id);
// Replaces the conversation's messages as a whole; all or nothing.
Status<> save_messages(Store& store, std::string_view conversation_id,
                       const std::vector<Message>& messages);
// The same for a conversation whose first `from` messages are stored already: only the
// rest are written, so a turn costs the same however long the conversation is.
Status<> save_new_messages(Store& store, std::string_view conversation_id,
                           const std::vector<Message>& messages, std::size_t from);
Status<> delete_session(Store& store, std::string_view conversation_id);
// Inserts the set, or updates its row when the id is already this conversation's. Another
// conversation's set is never touched: when it holds the id (two programs made a set in
// the same millisecond), the set is stored under the next free id and creation time, and
// that renumbered copy is returned; none when the set kept its id.
Result<std::optional<ChangeSet>> save_change_set(Store& store, const ChangeSet& set);
Result<std::optional<ChangeSet>> get_change_set(Store& store, std::string_view id);
// With a conversation: all of its sets, oldest first. Without: the 500 newest, newest first.
Result<std::vector<ChangeSet>> list_change_sets(Store& store,
                                               std::optional<std::string_view> conversation_id);
// Creates or touches the conversation's row; the caller holds the store's lock.
Status<> upsert_session(sqlite::Connection& connection, std::string_view conversation_id,
                        std::optional<std::string_view> title);

// The conversation title taken from its first user message that is not a program note.
std::optional<std::string> session_title(const std::vector<Message>& messages);
// "[{...},{...}]" with keys id, title, created_at, updated_at, change_sets.
std::string sessions_response(const std::vector<SessionSummary>& sessions);

}  // namespace zephlor
