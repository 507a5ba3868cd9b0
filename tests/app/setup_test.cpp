// Start-up and shut-down without a window: the bridge's start error, a store that
// cannot be opened, and the destroyed window that stops the bridge.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/csp.hpp"
#include "app/embedded_assets.hpp"
#include "app/note_scheme.hpp"
#include "app/setup.hpp"
#include "bridge/bridge.hpp"
#include "support/temp_dir.hpp"

namespace zephlor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Children of this process running the bridge program.
int bridge_children() {
  // Counts by reading /proc instead of asking the bridge object, so a process the object has lost
  // track of would still show.
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself contain spaces or a closing one, so
    // its end is searched from the right.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    // Skips the closing parenthesis and the space after it. From "42 (floefd-bridge) S 17 ..."
    // this leaves "S 17 ...", giving state S and parent 17.
    std::istringstream rest(line.substr(close + 2));
    std::string st;
    int ppid = 0;
    rest >> st >> ppid;
    // State Z is a child that has exited but has not been waited for; it no longer runs and is not
    // counted.
    if (ppid == ::getpid() && comm.starts_with("floefd-bridge") && st != "Z") ++count;
  }
  return count;
}

// Gives each test its own home folder and points the environment at it before any start-up code
// runs. A test first picks the simulated or the missing bridge, then calls setup_app; app_.state()
// stays empty until that succeeds, which is why TearDown checks it.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's folders.
    home_ = fs::temp_directory_path() / ("zephlor-setup-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run with the same process id may have left.
    fs::remove_all(home_);
    fs::create_directories(home_ / "empty");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("FLOEFD_BRIDGE_PYTHON", (home_ / "no-python").c_str(), 1);
    options_.data_dir = home_ / "data" / "Zephlor";
    options_.bridge.logs_dir = home_ / "logs";
  }
  void TearDown() override {
    // The bridge is stopped before its folder is removed, since its logs are kept there. The state
    // is empty when start-up failed or was never tried.
    if (auto state = app_.state()) stop_bridge(*state->bridge);
    runtime_.stuck_watch.stop();
    ::unsetenv("FLOEFD_BRIDGE_FAKE");
    fs::remove_all(home_);
  }

  // The simulated bridge program built beside the tests.
  void use_simulated_bridge() {
#ifdef ZEPHLOR_BRIDGE_PROGRAM_DIR
    options_.bridge.program_dir = ZEPHLOR_BRIDGE_PROGRAM_DIR;
    ::setenv("FLOEFD_BRIDGE_FAKE", "1", 1);
    ::unsetenv("FLOEFD_BRIDGE_PYTHON");
#else
    GTEST_SKIP() << "the bridge program is not built";
#endif
  }
  // The folder exists but holds no program, so the start fails without depending on what is
  // installed on the machine.
  void use_missing_bridge() { options_.bridge.program_dir = home_ / "empty"; }

  fs::path home_;
  AppHandle app_;
  AppRuntime runtime_;
  SetupOptions options_;
};

TEST_F(SetupTest, ABridgeThatCannotStartGivesOneLineAndStartUpGoesOn) {
  use_missing_bridge();
  std::vector<std::string> events;
  std::mutex mu;
  app_.set_event_sink([&](const std::string& name, const std::string& payload) {
    // The sink may be called from another thread than the test's, so both sides take the lock
    // around the list.
    std::lock_guard lock(mu);
    events.push_back(name + " " + payload);
  });
  ::testing::internal::CaptureStderr();
  auto ready = setup_app(app_, runtime_, options_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ready.ok()) << ready.error();

  ASSERT_TRUE(err.starts_with("[bridge] 无法启动 FLOEFD 桥接程序（")) << err;
  // One newline in all, and the text ending in it, together prove that exactly one line was
  // written.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with("\n"));

  auto state = app_.state();
  ASSERT_TRUE(state);
  // The state is registered even though its bridge has failed; the pages can then ask for the
  // reason.
  EXPECT_EQ(current_bridge_state(*state->bridge).kind, BridgeState::Kind::failed);
  EXPECT_TRUE(state->open_conversations.value.empty());
  EXPECT_TRUE(state->turn_locks.value.empty());
  EXPECT_TRUE(fs::exists(options_.data_dir / "app.db"));
  std::lock_guard lock(mu);
  ASSERT_FALSE(events.empty());
  // Only the last event is checked, so earlier bridge states may come before the failed one.
  EXPECT_TRUE(events.back().starts_with(R"(bridge-state {"state":"failed")")) << events.back();
}

TEST_F(SetupTest, InvalidSettingsStartWithTheDefaults) {
  use_missing_bridge();
  fs::create_directories(options_.data_dir);
  // The JSON itself is well formed; only the value of pid cannot be used.
  std::ofstream(options_.data_dir / "settings.json") << R"({"bridge":{"pid":"not a number"}})";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_app(app_, runtime_, options_).ok());
  ::testing::internal::GetCapturedStderr();
  auto state = app_.state();
  std::lock_guard lock(state->settings->mu);
  EXPECT_EQ(state->settings->value, Settings{});
}

TEST_F(SetupTest, AFolderInPlaceOfTheDatabaseEndsStartUpAndLeavesNoBridge) {
  use_simulated_bridge();
  // SQLite cannot open a folder as a database. The store is opened after the bridge has started,
  // so this failure arrives with a child process already running.
  fs::create_directories(options_.data_dir / "app.db");
  ::testing::internal::CaptureStderr();
  auto ready = setup_app(app_, runtime_, options_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ready.ok());
  // An empty error output shows that the bridge did start. Without this, the count of zero
  // children below could also mean that there was never one to stop.
  EXPECT_EQ(err, "") << "the bridge itself started";
  const std::string fatal = setup_failure_text(ready.error());
  EXPECT_TRUE(fatal.starts_with("Failed to setup app: error encountered during setup hook: ")) << fatal;
  // Longer than the fixed opening means that the cause is added after it.
  EXPECT_GT(fatal.size(), std::string("Failed to setup app: error encountered during setup hook: ").size());
  EXPECT_FALSE(app_.state()) << "nothing is registered";
  EXPECT_EQ(bridge_children(), 0) << "the started bridge was stopped again";
}

// A missing file gives 01000, a bit that the 0777 mask removes from real modes, so it can never
// equal an expected mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 01000;  // "missing"
  return st.st_mode & 0777;
}

// Start-up in its real order, with the usual umask: the bridge makes its logs folder in the
// data folder first, then the store opens app.db there. Conversations stay with this user.
class SetupModes : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    // With this umask, folders are normally made 0755 and files 0644, so owner-only modes can only
    // come from the code under test. The umask belongs to the whole process and must be put back
    // in TearDown.
    old_umask_ = ::umask(022);
    use_missing_bridge();
    options_.bridge.logs_dir.clear();  // the bridge's own choice: <data>/logs
  }
  void TearDown() override {
    ::umask(old_umask_);
    SetupTest::TearDown();
  }
  void start_and_check_modes() {
    ::testing::internal::CaptureStderr();
    auto ready = setup_app(app_, runtime_, options_);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ready.ok()) << ready.error();
    // Saving a message forces a write, so the -wal and -shm files exist when the modes are read.
    // The registered state still holds the store open; SQLite normally removes both files when the
    // last connection closes.
    ASSERT_TRUE(save_messages(*app_.state()->store, "c", {new_message("user", "private")}).ok());
    const fs::path& data = options_.data_dir;
    EXPECT_TRUE(fs::is_directory(data / "logs"));
    EXPECT_EQ(mode_of(data), 0700u);
    for (const char* file : {"app.db", "app.db-wal", "app.db-shm"})
      EXPECT_EQ(mode_of(data / file), 0600u) << file;
  }
  mode_t old_umask_ = 0;
};

TEST_F(SetupModes, AFreshInstallIsOwnerOnly) { start_and_check_modes(); }

TEST_F(SetupModes, ADataFolderLeftOpenByAnEarlierStartIsClosed) {
  fs::create_directories(options_.data_dir / "logs");
  // Proves the starting point: 0777 less the umask 022 is 0755. If the folder were already closed,
  // the test would show nothing.
  ASSERT_EQ(mode_of(options_.data_dir), 0755u);
  start_and_check_modes();
}

// A window can be destroyed before start-up has registered a state, so both event kinds must cope
// with there being no bridge.
TEST_F(SetupTest, DestroyBeforeRegistrationDoesNothing) {
  stop_bridge_on_destroy(app_, WindowEventKind::destroyed);
  stop_bridge_on_destroy(app_, WindowEventKind::other);
  EXPECT_FALSE(app_.state());
}

TEST_F(SetupTest, DestroyStopsTheBridgeAndFailsWaitingCalls) {
  use_simulated_bridge();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_app(app_, runtime_, options_).ok());
  ::testing::internal::GetCapturedStderr();
  auto state = app_.state();
  ASSERT_TRUE(state);
  ASSERT_EQ(bridge_children(), 1);
  Bridge& bridge = *state->bridge;

  // Tells the simulated bridge to leave bridge.installations unanswered, so the next call stays
  // open until something else ends it.
  auto hang = bridge_request(bridge, "fake.control", json{{"action", "hang"}, {"method", "bridge.installations"}},
                             std::chrono::seconds(10));
  ASSERT_TRUE(hang.ok()) << hang.error().message;
  // The call blocks, so it gets its own thread. Its 30 second limit is longer than the waits
  // below, so running out of time cannot be mistaken for being stopped.
  auto waiting = std::async(std::launch::async, [&bridge] {
    return bridge_request(bridge, "bridge.installations", json::object(), std::chrono::seconds(30));
  });
  // Waits up to 500 times 5 ms, about 2.5 seconds, until the call is listed as pending. Without
  // this the bridge could be stopped before the call was made, and the test would not cover a
  // waiting call.
  for (int i = 0; i < 500; ++i) {
    {
      // The calling thread changes the list, so it is read only under its own lock.
      std::lock_guard lock(bridge.pending_mu);
      if (!bridge.pending_calls.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  stop_bridge_on_destroy(app_, WindowEventKind::other);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "other window events leave the bridge alone";

  stop_bridge_on_destroy(app_, WindowEventKind::destroyed);
  // Ready within 5 seconds, far below the call's own limit, means that the stop released it.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_FALSE(result.ok());
  // The message tells a stopped bridge from a timeout.
  EXPECT_EQ(result.error().message, "The bridge was restarted.");
  EXPECT_EQ(bridge_children(), 0);
}

TEST(NoteScheme, AnswersUnavailableUntilTheStateIsRegisteredThenFromTheNotesFolder) {
  test::TempDir notes("zephlor-setup-notes");
  std::ofstream(notes.path() / "a.png") << "PNG";
  AppHandle app;
  NoteRequest request{"GET", "note://localhost/a.png", {}, {}};
  EXPECT_EQ(answer_note_request(app, request).status, 503);
  // Only the settings are filled in, with no store or bridge, so the answer can rest on nothing
  // but the notes folder.
  auto state = std::make_shared<AppState>();
  state->settings = std::make_shared<Guarded<Settings>>();
  state->settings->value.notes.dir = notes.path().string();
  app.manage(state);
  const NoteResponse answer = answer_note_request(app, request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "image/png");
  EXPECT_EQ(answer.body, "PNG");
}

TEST(ContentSecurityPolicy, AnalyticsHostsOnlyWithAConfiguredScript) {
  const std::string plain = content_security_policy("");
  EXPECT_EQ(plain,
            "default-src 'self'; connect-src 'self'; img-src 'self' data: blob: https: note:; script-src 'self'; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; base-uri 'none'; form-action 'none'; "
            "frame-src 'none'; object-src 'none'");
  for (const std::string_view unused : {"ipc:", "localhost"}) {
    EXPECT_EQ(plain.find(unused), std::string::npos) << "no address this build never uses: " << unused;
  }
  const std::string with = content_security_policy("https://tags.example.com/gtm.js?id=X");
  // Only the scheme and host of the script address enter the policy; its path and query are
  // dropped.
  EXPECT_NE(with.find("script-src 'self' https://tags.example.com;"), std::string::npos) << with;
  EXPECT_NE(with.find("https://*.google-analytics.com https://*.analytics.google.com"), std::string::npos);
  // A plain http script counts as none, so the whole policy equals the one without analytics.
  EXPECT_EQ(content_security_policy("http://tags.example.com/gtm.js"), plain) << "only https scripts";
}

TEST(EmbeddedFrontEnd, ServesTheEntryPageAndItsFiles) {
  auto index = load_frontend_asset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  // The query plays no part in finding the file.
  EXPECT_EQ(load_frontend_asset("/index.html?x=1")->bytes, index->bytes);
  ASSERT_TRUE(load_frontend_asset("logo.svg"));
  EXPECT_FALSE(load_frontend_asset("/../CMakeLists.txt"));
  EXPECT_FALSE(load_frontend_asset("/missing.js"));
  std::size_t scripts = 0;
  for (const auto& file : embedded_frontend_files()) {
    if (std::string_view(file.path).ends_with(".js")) {
      ++scripts;
      // The loaded size must match the recorded raw size, so a file cut short or left packed is
      // noticed.
      EXPECT_EQ(load_frontend_asset(file.path)->bytes.size(), file.raw_size);
    }
  }
  // Without at least one script the loop above would have checked nothing.
  EXPECT_GE(scripts, 1u);
}

// WebKit keeps a script's text at two bytes a character once one character is beyond
// Latin-1, so the build escapes the page's Chinese text.
TEST(EmbeddedFrontEnd, ScriptsAreAllAscii) {
  for (const auto& file : embedded_frontend_files()) {
    if (!std::string_view(file.path).ends_with(".js")) continue;
    const std::string text = load_frontend_asset(file.path)->bytes;
    // Every byte of a non-ASCII UTF-8 character is above 0x7f, so a byte scan finds them all. The
    // cast matters: where char is signed, such bytes are negative and would never compare greater.
    const auto wide = std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; });
    EXPECT_EQ(wide, text.end()) << file.path << " at byte " << (wide - text.begin());
  }
}

}  // namespace
}  // namespace zephlor
