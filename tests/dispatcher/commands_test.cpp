// get_settings, save_settings, bridge_status and bridge_restart over a real state with
// a bridge whose start fails (no bridge program), in a throw-away data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bridge/bridge.hpp"
#include "commands/bridge_commands.hpp"
#include "commands/settings_commands.hpp"
#include "state/app_state.hpp"

namespace zephlor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test has its own home folder and a bridge that cannot start. A restart attempt is therefore
// visible in two ways: the error text of the reply and the count of state changes.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running at the same time out of each
    // other's folders.
    home_ = fs::temp_directory_path() / ("zephlor-commands-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would otherwise bring in an old
    // settings file.
    fs::remove_all(home_);
    fs::create_directories(home_ / "empty");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("FLOEFD_BRIDGE_PYTHON", (home_ / "no-python").c_str(), 1);
    ::unsetenv("FLOEFD_BRIDGE_FAKE");

    BridgeOptions options;
    options.program_dir = home_ / "empty";
    options.logs_dir = home_ / "logs";
    state_.settings = std::make_shared<Guarded<Settings>>();
    // The callback captures this and writes to state_changes_, which is destroyed before state_
    // because it is declared after it. TearDown therefore stops the bridge while both still exist.
    state_.bridge = new_bridge(BridgeSettings{}, [this](const BridgeState&) { ++state_changes_; }, options);
  }
  void TearDown() override {
    stop_bridge(*state_.bridge);
    fs::remove_all(home_);
  }

  // Returns a copy made under the lock, so a test can change it and save it without touching the
  // stored value.
  Settings memory() {
    std::lock_guard lock(state_.settings->mu);
    return state_.settings->value;
  }

  fs::path home_;
  AppState state_;
  std::atomic<int> state_changes_{0};
};

TEST_F(SettingsCommandsTest, GetSettingsRepliesTheStoredMembersOnly) {
  {
    // The inner block releases the mutex before get_settings runs and reads the same settings.
    std::lock_guard lock(state_.settings->mu);
    state_.settings->value.ai.proxy = "http://proxy:8080";
    state_.settings->value.ai.api_key = "secret-key";
    state_.settings->value.bridge.pid = 77;
  }
  auto reply = get_settings(state_);
  ASSERT_TRUE(reply.ok());
  // ai.api_key was set above, but it must not appear in the reply.
  EXPECT_EQ(reply->text,
            R"({"settings":{"ai":{"proxy":"http://proxy:8080","use_proxy":false},"bridge":{"progid":"","pid":77,)"
            R"("python":"","creo_vbapi":""},"notes":{"dir":""}}})");
}

TEST_F(SettingsCommandsTest, SavingEqualSettingsWritesTheFileAndLeavesTheBridgeAlone) {
  Settings same = memory();
  same.ai.use_proxy = true;  // not a bridge member
  same.notes.dir = "/notes";
  auto reply = save_settings(state_, same);
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply->text, "null");
  // The two changed members lie outside the bridge settings, so no state change may be reported.
  EXPECT_EQ(state_changes_, 0);
  EXPECT_EQ(memory(), same);
  EXPECT_TRUE(fs::exists(home_ / "data" / "Zephlor" / "settings.json"));
}

TEST_F(SettingsCommandsTest, ABridgeMemberChangeRestartsTheBridge) {
  struct Case {
    const char* what;
    void (*change)(BridgeSettings&);
  };
  // Bridge settings are compared exactly: even one trailing space in progid counts as a change.
  const Case cases[] = {
      {"pid", [](BridgeSettings& b) { b.pid = 1234; }},
      {"progid with a trailing space", [](BridgeSettings& b) { b.progid += " "; }},
      {"python", [](BridgeSettings& b) { b.python = (fs::temp_directory_path() / "zephlor-no-python").string(); }},
      {"creo_vbapi", [](BridgeSettings& b) { b.creo_vbapi = "C:/Creo"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from what the previous case saved, so the changes add up and each case differs from
    // the stored settings in just one member.
    Settings next = memory();
    c.change(next.bridge);
    const int before = state_changes_;
    auto reply = save_settings(state_, next);
    // The start fails here (no bridge program): its text is the reply, the new settings stay.
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(json::parse(reply.error().text).get<std::string>().starts_with("无法启动 FLOEFD 桥接程序（"));
    EXPECT_GT(state_changes_, before) << "the bridge was started again";
    EXPECT_EQ(memory(), next);
  }
}

TEST_F(SettingsCommandsTest, AFailedWriteChangesNothing) {
  fs::create_directories(home_ / "data");
  // A regular file with the name of the settings folder makes it impossible to create the folder,
  // so the write fails.
  std::ofstream(home_ / "data" / "Zephlor") << "a file where the folder should be";
  Settings next = memory();
  next.bridge.pid = 99;
  auto reply = save_settings(state_, next);
  ASSERT_FALSE(reply.ok());
  // The file has to be written before memory is updated or the bridge restarted; in the other
  // order pid 99 would remain in memory after the failure.
  EXPECT_EQ(memory(), Settings{});
  EXPECT_EQ(state_changes_, 0);
}

TEST_F(SettingsCommandsTest, BridgeStatusAndRestart) {
  auto status = bridge_status(state_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->text, R"({"state":"starting"})");

  auto restart = bridge_restart(state_);
  ASSERT_FALSE(restart.ok());
  const std::string text = json::parse(restart.error().text).get<std::string>();
  EXPECT_TRUE(text.starts_with("无法启动 FLOEFD 桥接程序（")) << text;

  // The failed start is also kept in the bridge state, with the same message that the restart call
  // returned.
  status = bridge_status(state_);
  ASSERT_TRUE(status.ok());
  const json shown = json::parse(status->text);
  EXPECT_EQ(shown["state"], "failed");
  EXPECT_EQ(shown["message"], text);
}

}  // namespace
}  // namespace zephlor
