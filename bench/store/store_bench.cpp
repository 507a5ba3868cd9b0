// Conversation store speed: text conversations of growing length, and a message with four
// 8 MiB images measured against the store's own statements on a bare connection (its lower
// bound). Goal: the store at least 0.8 of the bare speed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace zephlor {
namespace {

namespace fs = std::filesystem;

// A private temporary folder, removed afterwards.
class TempDir : public ::zephlor::test::TempDir {
 public:
  TempDir() : ::zephlor::test::TempDir("zephlor-store-bench") {}
};

// Turns a failed open into an exception, so no benchmark goes on to time a store it does not have.
std::shared_ptr<Store> open_or_throw(const fs::path& path) {
  auto store = open_store(path);
  if (!store) throw std::runtime_error(store.error());
  return *store;
}

// Alternates user and assistant messages, starting with the user at even i. The number 1000 + i
// makes each text different.
std::vector<Message> text_conversation(int count) {
  std::vector<Message> list;
  for (int i = 0; i < count; ++i) {
    const bool user = i % 2 == 0;
    std::string text = user ? "How does the junction temperature change if the fan runs at "
                            : "With the fan at 3000 rpm the junction settles at about ";
    text += std::to_string(1000 + i) + (user ? " rpm?" : " \xe2\x84\x83, 12 K above ambient.\n");
    // The 400 filler letters make up most of each message, so sizes stay nearly equal and the time
    // depends on the message count.
    text.append(400, user ? 'q' : 'a');
    list.push_back(new_message(user ? "user" : "assistant", text));
  }
  return list;
}

std::vector<Message> image_conversation() {
  Message message = new_message("user", "Four views of the heat sink, please compare.");
  for (int i = 0; i < 4; ++i) {
    std::string& image = message.images.emplace_back();
    // The 32 spare bytes cover the 22-character prefix, so the append below fits without moving 8
    // MiB to a new buffer.
    image.reserve((std::size_t(8) << 20) + 32);
    image = "data:image/png;base64,";
    image.append(std::size_t(8) << 20, static_cast<char>('A' + i));
  }
  return {message, new_message("assistant", "The second view shows the hottest fin.")};
}

void check(const Status<>& status) {
  if (!status) throw std::runtime_error(status.error());
}

void BM_SaveTextConversation(benchmark::State& state) {
  // Declared before the store, so it is destroyed after it: the folder goes only once the store
  // handle has been released.
  TempDir dir;
  auto store = open_or_throw(dir.path() / "app.db");
  const auto list = text_conversation(static_cast<int>(state.range(0)));
  // Every pass saves the same list under the same id. By the statements BareStore repeats, that
  // deletes the old rows and inserts all of them again, so the file does not gather more messages
  // with each iteration.
  for (auto _ : state) check(save_messages(*store, "c", list));
  // Gives the library the length to fit against: the times at 10, 50 and 200 messages are matched
  // to a straight line.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SaveTextConversation)
    ->Arg(10)->Arg(50)->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_LoadTextConversation(benchmark::State& state) {
  TempDir dir;
  auto store = open_or_throw(dir.path() / "app.db");
  // Saved once before the loop, so only loading is timed.
  check(save_messages(*store, "c", text_conversation(static_cast<int>(state.range(0)))));
  for (auto _ : state) {
    auto loaded = load_messages(*store, "c");
    if (!loaded) throw std::runtime_error(loaded.error());
    benchmark::DoNotOptimize(loaded->data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadTextConversation)
    ->Arg(10)->Arg(50)->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The store's own work on a bare connection: the same file layout and connection settings,
// the same statements in the same transaction, each prepared once, with the messages' text
// made beforehand and read back as bytes. No store can do less, so it bounds the store.
class BareStore {
 public:
  explicit BareStore(const fs::path& path) {
    open_or_throw(path);  // lays out the file as the store does, then lets it go
    // NOMUTEX leaves out SQLite's own locking of the connection, so a BareStore must be used by
    // one thread at a time.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      throw std::runtime_error("open failed");
    // Both settings belong to a connection and are not kept in the file, so they have to be made
    // again here.
    exec("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON");
    // Preparing looks up the tables, so it can only follow the step that lays out the file.
    begin_ = prepare("BEGIN DEFERRED");
    upsert_ = prepare(
        "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3) "
        "ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at, "
        "title = CASE WHEN sessions.title = '' THEN excluded.title ELSE sessions.title END");
    delete_ = prepare("DELETE FROM messages WHERE session_id = ?1");
    insert_ = prepare("INSERT INTO messages (session_id, seq, body) VALUES (?1, ?2, ?3)");
    commit_ = prepare("COMMIT");
    select_ = prepare("SELECT body FROM messages WHERE session_id = ?1 ORDER BY seq");
  }
  ~BareStore() {
    // Statements must be finalized before the close, because sqlite3_close refuses a connection
    // that still has some.
    for (sqlite3_stmt* s : {begin_, upsert_, delete_, insert_, commit_, select_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // Replaces the whole conversation in one transaction: session row first, then the old messages
  // out and the new ones in. Two bodies are stored with seq 0 and 1, the order load returns them
  // in.
  void save(const std::string& id, const std::string& title, const std::vector<std::string>& bodies) {
    run(begin_);
    bind(upsert_, 1, id);
    bind(upsert_, 2, title);
    sqlite3_bind_int64(upsert_, 3, 1);
    run(upsert_);
    bind(delete_, 1, id);
    run(delete_);
    for (std::size_t seq = 0; seq < bodies.size(); ++seq) {
      bind(insert_, 1, id);
      sqlite3_bind_int64(insert_, 2, static_cast<sqlite3_int64>(seq));
      bind(insert_, 3, bodies[seq]);
      run(insert_);
    }
    run(commit_);
  }
  std::vector<std::string> load(const std::string& id) {
    std::vector<std::string> bodies;
    bind(select_, 1, id);
    while (sqlite3_step(select_) == SQLITE_ROW) {
      // The column pointer holds only until the next step or reset, so the bytes are copied out
      // here. The explicit length saves a search for the end of an 8 MiB text.
      bodies.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select_, 0)),
                          static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
    }
    // A statement that has been stepped cannot be bound again until it is reset, so the next load
    // depends on this.
    sqlite3_reset(select_);
    return bodies;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    return stmt;
  }
  // SQLITE_STATIC makes no copy: the text must stay alive and unchanged until the statement has
  // run. In save the caller's strings do, which spares a copy of the large bodies.
  void bind(sqlite3_stmt* stmt, int index, const std::string& text) {
    sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  // For statements that return no rows; a row counts as a failure, so load steps select_ itself.
  // The reset comes before the check, leaving the statement ready to bind again even when this
  // throws.
  void run(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr double kStoreVsBareGoal = 0.8;

// Save then load of the image conversation, timed against the bare lower bound each round.
void BM_ImageConversationVsBareSqlite(benchmark::State& state) {
  TempDir dir;
  auto store = open_or_throw(dir.path() / "app.db");
  // A file of its own, so the two sides never wait for each other's locks.
  BareStore bare(dir.path() / "bare.db");
  const auto list = image_conversation();
  std::vector<std::string> bodies;
  std::size_t bytes = 0;
  for (const Message& m : list) {
    // Made outside the timing: save_messages has to turn messages into text itself, while the bare
    // side gets it ready-made. That difference is part of what the ratio shows.
    bodies.push_back(message_to_json(m));
    bytes += bodies.back().size();
  }
  const std::string title = session_title(list).value_or("");

  double store_seconds = 0;
  double bare_seconds = 0;
  auto run_store = [&] {
    const auto start = std::chrono::steady_clock::now();
    check(save_messages(*store, "c", list));
    auto loaded = load_messages(*store, "c");
    if (!loaded || loaded->size() != list.size()) throw std::runtime_error("load failed");
    // Taken while the loaded messages are still alive, so freeing them is not counted; run_bare
    // does the same.
    store_seconds += seconds_since(start);
  };
  auto run_bare = [&] {
    const auto start = std::chrono::steady_clock::now();
    bare.save("c", title, bodies);
    auto back = bare.load("c");
    if (back.size() != bodies.size()) throw std::runtime_error("bare load failed");
    benchmark::DoNotOptimize(back.data());
    bare_seconds += seconds_since(start);
  };
  // Each goes first every other round, so neither pays for what the other left behind.
  bool store_first = true;
  for (auto _ : state) {
    if (store_first) {
      run_store();
      run_bare();
    } else {
      run_bare();
      run_store();
    }
    store_first = !store_first;
  }
  // Counts the payload once per round although a round both writes and reads it: 10 rounds of
  // about 32 MiB in 4 s show as roughly 80 MiB/s.
  const double megabytes = static_cast<double>(bytes) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["store_MiB_per_s"] = megabytes / store_seconds;
  state.counters["bare_MiB_per_s"] = megabytes / bare_seconds;
  // Speed is the inverse of time, so bare time goes on top: 4 s bare against 5 s for the store
  // gives 0.8, which just meets the goal.
  state.counters["store_vs_bare_speed"] = bare_seconds / store_seconds;
  state.counters["goal_store_vs_bare"] = kStoreVsBareGoal;
  state.SetLabel(bare_seconds / store_seconds >= kStoreVsBareGoal ? "goal met" : "GOAL MISSED");
}
// The table's own time column covers both sides together; the counters tell them apart. The
// minimum of 2 s lets the alternation run for more rounds.
BENCHMARK(BM_ImageConversationVsBareSqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace zephlor

BENCHMARK_MAIN();
