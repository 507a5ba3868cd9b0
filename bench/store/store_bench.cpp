// Conversation store speed: text conversations of growing length, and a message with
// four 8 MiB images measured against a bare SQLite insert and select of the same bytes.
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

std::shared_ptr<Store> open_or_throw(const fs::path& path) {
  auto store = open_store(path);
  if (!store) throw std::runtime_error(store.error());
  return *store;
}

std::vector<Message> text_conversation(int count) {
  std::vector<Message> list;
  for (int i = 0; i < count; ++i) {
    const bool user = i % 2 == 0;
    std::string text = user ? "How does the junction temperature change if the fan runs at "
                            : "With the fan at 3000 rpm the junction settles at about ";
    text += std::to_string(1000 + i) + (user ? " rpm?" : " \xe2\x84\x83, 12 K above ambient.\n");
    text.append(400, user ? 'q' : 'a');
    list.push_back(new_message(user ? "user" : "assistant", text));
  }
  return list;
}

std::vector<Message> image_conversation() {
  Message message = new_message("user", "Four views of the heat sink, please compare.");
  for (int i = 0; i < 4; ++i) {
    std::string& image = message.images.emplace_back();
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
  TempDir dir;
  auto store = open_or_throw(dir.path() / "app.db");
  const auto list = text_conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) check(save_messages(*store, "c", list));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SaveTextConversation)
    ->Arg(10)->Arg(50)->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_LoadTextConversation(benchmark::State& state) {
  TempDir dir;
  auto store = open_or_throw(dir.path() / "app.db");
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

// One insert and one select of the same bytes on a bare connection, in one transaction.
class BareTable {
 public:
  explicit BareTable(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
    exec("PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS bare (id INTEGER PRIMARY KEY, "
         "body TEXT NOT NULL)");
  }
  ~BareTable() { sqlite3_close(db_); }

  void save(const std::string& body) {
    exec("BEGIN");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO bare (id, body) VALUES (1, ?1)", -1, &stmt,
                       nullptr);
    sqlite3_bind_text64(stmt, 1, body.data(), body.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_finalize(stmt);
    exec("COMMIT");
  }
  std::string load() {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "SELECT body FROM bare WHERE id = 1", -1, &stmt, nullptr);
    std::string body;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      body.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                  static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return body;
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Save then load of the image conversation, timed against the bare baseline each round.
void BM_ImageConversationVsBareSqlite(benchmark::State& state) {
  TempDir dir;
  auto store = open_or_throw(dir.path() / "app.db");
  BareTable bare(dir.path() / "bare.db");
  const auto list = image_conversation();
  std::string bodies;
  for (const Message& m : list) bodies += message_to_json(m);

  double store_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    check(save_messages(*store, "c", list));
    auto loaded = load_messages(*store, "c");
    if (!loaded || loaded->size() != list.size()) throw std::runtime_error("load failed");
    store_seconds += seconds_since(start);

    start = std::chrono::steady_clock::now();
    bare.save(bodies);
    std::string back = bare.load();
    benchmark::DoNotOptimize(back.data());
    bare_seconds += seconds_since(start);
  }
  const double megabytes = static_cast<double>(bodies.size()) / (1 << 20) *
                           static_cast<double>(state.iterations());
  state.counters["store_MiB_per_s"] = megabytes / store_seconds;
  state.counters["bare_MiB_per_s"] = megabytes / bare_seconds;
  // Goal: at least 0.8.
  state.counters["store_vs_bare_speed"] = bare_seconds / store_seconds;
}
BENCHMARK(BM_ImageConversationVsBareSqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace zephlor

BENCHMARK_MAIN();
