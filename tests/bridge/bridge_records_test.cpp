// Records, state rules and line handling, without a bridge process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "support/deep_json.hpp"

namespace zephlor::testing {
namespace {

using Kind = BridgeState::Kind;

// Unset hint and data are left out rather than written as null. The keys come out in alphabetical
// order: code, data, hint, message.
TEST(BridgeErrorJson, WritesOnlyPresentMembersInKeyOrder) {
  BridgeError with_all = make_bridge_error("not_running", "gone");
  with_all.hint = "restart";
  with_all.data = json{{"code", "not_running"}, {"z", 1}};
  const struct {
    BridgeError error;
    std::string text;
  } cases[] = {
      {make_bridge_error("bridge_not_running", "The FLOEFD bridge is not running."),
       R"({"code":"bridge_not_running","message":"The FLOEFD bridge is not running."})"},
      {bridge_timeout_error(std::chrono::seconds(150)),
       R"({"code":"timeout","hint":"FLOEFD may be waiting on a dialog. Check the FLOEFD window.","message":"FLOEFD did not answer within 150 s."})"},
      {with_all, R"({"code":"not_running","data":{"code":"not_running","z":1},"hint":"restart","message":"gone"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_error_json(c.error).dump(), c.text);
}

// Fractions are cut off, not rounded: 2500 ms reads as 2 s. Long limits stay in seconds and are
// not turned into hours or days.
TEST(BridgeErrorJson, TimeoutNamesWholeSecondsOnly) {
  EXPECT_EQ(bridge_timeout_error(std::chrono::milliseconds(2500)).message, "FLOEFD did not answer within 2 s.");
  EXPECT_EQ(bridge_timeout_error(std::chrono::seconds(172800)).message, "FLOEFD did not answer within 172800 s.");
}

// Unlike the error text, this text keeps the field order with "state" first, and it writes an
// absent optional as null. Readers can so tell a null reason from an empty one.
TEST(BridgeStateJson, EachVariantInFieldOrder) {
  const struct {
    BridgeState state;
    std::string text;
  } cases[] = {
      {BridgeState::starting(), R"({"state":"starting"})"},
      {BridgeState::detached(std::nullopt), R"({"state":"detached","reason":null})"},
      {BridgeState::detached(""), R"({"state":"detached","reason":""})"},
      {BridgeState::attached("2024.2", std::nullopt, "Forced"),
       R"({"state":"attached","version":"2024.2","document":null,"project":"Forced"})"},
      {BridgeState::busy("list_features"), R"({"state":"busy","operation":"list_features"})"},
      {BridgeState::stuck("apply x", "看窗口"), R"({"state":"stuck","operation":"apply x","hint":"看窗口"})"},
      {BridgeState::failed("桥接程序启动失败。"), R"({"state":"failed","message":"桥接程序启动失败。"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_state_text(c.state), c.text);
}

// The current state is the overlay if one is set, otherwise the base. The listener hears only
// changes of that visible state, which is why the test counts log entries after each step.
TEST(BridgeStateRules, OverlayAndBaseLayers) {
  auto log = std::make_shared<StateLog>();
  // The bridge is never started, so the folders need not exist and no reader thread changes the
  // state meanwhile.
  auto bridge = new_bridge({}, recorder(log), {.timeouts = test_timeouts(), .program_dir = "/nonexistent", .logs_dir = "/nonexistent"});

  // Base under a busy overlay: stored, not shown, not announced.
  set_overlay_state(*bridge, BridgeState::busy("list_features"));
  set_base_state(*bridge, BridgeState::attached("v", std::nullopt, std::nullopt));
  EXPECT_EQ(current_bridge_state(*bridge), BridgeState::busy("list_features"));
  // The one entry is the busy overlay. The attached base beneath it was stored silently.
  EXPECT_EQ(log->size(), 1u);
  clear_overlay(*bridge);
  EXPECT_EQ(current_bridge_state(*bridge), BridgeState::attached("v", std::nullopt, std::nullopt));
  // Clearing the overlay uncovers the attached base, and that change is the second entry.
  EXPECT_EQ(log->size(), 2u);

  // Equal values announce nothing.
  set_base_state(*bridge, BridgeState::attached("v", std::nullopt, std::nullopt));
  clear_overlay(*bridge);
  EXPECT_EQ(log->size(), 2u);

  // Absent and empty reasons differ.
  set_base_state(*bridge, BridgeState::detached(std::nullopt));
  set_base_state(*bridge, BridgeState::detached(""));
  // The count goes from 2 to 4: detached without a reason is one change, and detached with an
  // empty reason is another.
  EXPECT_EQ(log->size(), 4u);

  // A start shows over stuck.
  set_overlay_state(*bridge, BridgeState::stuck("x", "h"));
  // A new overlay replaces the old one whatever its kind, and the base below keeps its last value.
  set_overlay_state(*bridge, BridgeState::starting());
  EXPECT_EQ(log->states().back(), BridgeState::starting());
  EXPECT_EQ(current_base_state(*bridge), BridgeState::detached(""));
}

// Only a JSON true counts as connected; "true" and 1 do not. Members of the wrong type are treated
// as absent, so the number 2024 gives no version, while empty strings are kept. The reason is read
// only from a "message" inside an object, and a status that is not an object means detached
// without a reason.
TEST(BridgeStateRules, SessionStatusAnswers) {
  const struct {
    const char* status;
    BridgeState expected;
  } cases[] = {
      {R"({"connected":true})", BridgeState::attached(std::nullopt, std::nullopt, std::nullopt)},
      {R"({"connected":true,"floefd_version":2024,"document":"","active_project":"P"})",
       BridgeState::attached(std::nullopt, "", "P")},
      {R"({"connected":"true"})", BridgeState::detached(std::nullopt)},
      {R"({"connected":1})", BridgeState::detached(std::nullopt)},
      {R"({"connected":false,"reason":{"message":""}})", BridgeState::detached("")},
      {R"({"connected":false,"reason":{"message":"FLOEFD is closed"}})", BridgeState::detached("FLOEFD is closed")},
      {R"({"reason":"plain"})", BridgeState::detached(std::nullopt)},
      {R"([1,2])", BridgeState::detached(std::nullopt)},
      {R"(null)", BridgeState::detached(std::nullopt)},
  };
  for (const auto& c : cases) {
    // A fresh bridge for each case keeps one answer from hiding that the next changed nothing. The
    // null recorder shows that a listener is optional.
    auto bridge = new_bridge({}, nullptr, {.timeouts = test_timeouts(), .program_dir = "/nonexistent", .logs_dir = "/nonexistent"});
    apply_session_status(*bridge, json::parse(c.status));
    EXPECT_EQ(current_bridge_state(*bridge), c.expected) << c.status;
  }
}

TEST(RequestLine, CompactSortedUtf8WithLf) {
  EXPECT_EQ(render_request_line(1, "ping", json::object()), "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"params\":{}}\n");
  json params = json::parse(R"({"name":"set_x","arguments":{"b":"é/\"\\\u0001\n","a":2.5}})");
  EXPECT_EQ(render_request_line(42, "tool.call", params),
            "{\"id\":42,\"jsonrpc\":\"2.0\",\"method\":\"tool.call\",\"params\":{\"arguments\":{\"a\":2.5,\"b\":\"é/\\\"\\\\\\u0001\\n\"},\"name\":\"set_x\"}}\n");
}

// Feeds one line to a bridge with a pending call for id 1 and returns what the call got.
class LineHandling : public ::testing::Test {
 protected:
  std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
  std::shared_ptr<Bridge> bridge =
      new_bridge({}, recorder(log), {.timeouts = test_timeouts(), .program_dir = "/nonexistent", .logs_dir = "/nonexistent"});

  // The map gets a copy of the slot that shares its outcome, so the local one shows whether the
  // line answered the call. Without an answer the result is nullopt and id 1 stays pending; the
  // caller must then clear the map before the next feed.
  std::optional<BridgeResult> feed(const std::string& line) {
    OneShot<BridgeResult> slot;
    bridge->pending_calls.emplace(1, slot);
    handle_bridge_line(bridge, line);
    if (!slot.ready()) return std::nullopt;
    // An answered call must leave the map, or a later line with the same id would reach a finished
    // slot.
    EXPECT_TRUE(bridge->pending_calls.empty());
    // The slot is already ready, so a deadline of now returns at once.
    auto outcome = slot.wait_until(std::chrono::steady_clock::now());
    return std::move(outcome.value);
  }
};

// The presence of "error" decides: it wins over a result, and even a null error fails the call.
// The code comes from data.code if that is a string, even an empty one, otherwise it is
// "bridge_error"; the outer -32000 is not used. A missing or non-string message becomes "Bridge
// error". An answer with neither member succeeds with null.
TEST_F(LineHandling, ResponsesAndErrorAnswers) {
  auto error = [](std::string code, std::string message, std::optional<std::string> hint, json data) {
    BridgeError e = make_bridge_error(std::move(code), std::move(message));
    e.hint = std::move(hint);
    e.data = std::move(data);
    return e;
  };
  // In the last case json{1} is the array [1]. The data is handed on whole even if it is not an
  // object and so yields no code or hint.
  const struct {
    std::string line;
    std::variant<json, BridgeError> expected;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})", json{{"a", 1}}},
      {R"({"id":1})", json(nullptr)},
      {R"({"id":1,"result":1,"error":{"message":"both"}})", error("bridge_error", "both", std::nullopt, nullptr)},
      {R"({"id":1,"error":null})", error("bridge_error", "Bridge error", std::nullopt, nullptr)},
      {R"({"id":1,"error":{"code":-32000,"message":"m","data":{"code":"not_running","hint":"h","x":1}}})",
       error("not_running", "m", "h", json{{"code", "not_running"}, {"hint", "h"}, {"x", 1}})},
      {R"({"id":1,"error":{"message":"m","data":{"code":5}}})", error("bridge_error", "m", std::nullopt, json{{"code", 5}})},
      {R"({"id":1,"error":{"message":"","data":{"code":""}}})", error("", "", std::nullopt, json{{"code", ""}})},
      {R"({"id":1,"error":{"message":7,"data":[1]}})", error("bridge_error", "Bridge error", std::nullopt, json{1})},
  };
  for (const auto& c : cases) {
    auto got = feed(c.line);
    ASSERT_TRUE(got.has_value()) << c.line;
    if (std::holds_alternative<json>(c.expected)) {
      ASSERT_TRUE(got->ok()) << c.line;
      EXPECT_EQ(got->value(), std::get<json>(c.expected)) << c.line;
    } else {
      ASSERT_FALSE(got->ok()) << c.line;
      EXPECT_EQ(got->error(), std::get<BridgeError>(c.expected)) << c.line;
    }
  }
}

// A response must be a JSON object whose id is a whole number equal to a pending one. The string
// "1" and 1.5 are not converted, and id 2 has no waiting call. Such lines are dropped and the call
// goes on waiting.
TEST_F(LineHandling, LinesThatAreNotResponses) {
  for (const char* line : {R"({"id":-1,"result":1})", R"({"id":1.5,"result":1})", R"({"id":"1","result":1})",
                           R"({"id":2,"result":1})", "", "garbage", "[1]", R"({"id":1)"}) {
    EXPECT_FALSE(feed(line).has_value()) << line;
    // The unanswered slot is still stored under id 1, and emplace would keep it instead of the
    // slot of the next feed.
    bridge->pending_calls.clear();
  }
  // Nesting beyond the reader's 127 levels (the line's own object is the first) is not JSON
  // the program takes.
  for (std::size_t levels : {127u, 100000u}) {
    // The arrays sit inside the line's own object, so 127 of them make 128 levels, one more than
    // allowed. The 100000 case shows that depth is refused early instead of using up the stack.
    const std::string line = R"({"id":1,"result":)" + test::nested_array_text(levels) + "}";
    EXPECT_FALSE(feed(line).has_value()) << levels << " levels";
    bridge->pending_calls.clear();
  }
  // Dropped lines leave the state alone: not one of them was announced.
  EXPECT_EQ(log->size(), 0u);
}

// session.changed acts only on attached being exactly false; true, null, 0 and a missing member
// change nothing. bridge.fatal always fails the bridge, with a default text if the message is
// missing but not if it is empty. An id of -1 does not stop a line with a method from being a
// notification.
TEST_F(LineHandling, Notifications) {
  const struct {
    std::string line;
    std::optional<BridgeState> base;  // nullopt: unchanged (starting)
  } cases[] = {
      {R"({"method":"session.changed","params":{"attached":true}})", std::nullopt},
      {R"({"method":"session.changed","params":{"attached":null}})", std::nullopt},
      {R"({"method":"session.changed","params":{"attached":0}})", std::nullopt},
      {R"({"method":"session.changed"})", std::nullopt},
      {R"({"method":"session.changed","params":{"attached":false}})", BridgeState::detached("与 FLOEFD 的连接已断开。")},
      {R"({"method":"bridge.fatal"})", BridgeState::failed("桥接程序启动失败。")},
      {R"({"method":"bridge.fatal","params":{"message":""}})", BridgeState::failed("")},
      {R"({"id":-1,"method":"bridge.fatal","params":{"message":"no FLOEFD"}})", BridgeState::failed("no FLOEFD")},
      {R"({"method":"something.else","params":{"attached":false}})", std::nullopt},
      {R"({"method":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts again from starting, so an unchanged base can be told from one set by the
    // case before.
    set_base_state(*bridge, BridgeState::starting());
    handle_bridge_line(bridge, c.line);
    EXPECT_EQ(current_base_state(*bridge), c.base.value_or(BridgeState::starting())) << c.line;
  }
}

// The first detached state is set before the handler returns. Describing and attaching follow on
// their own, and the test waits for their outcome.
TEST_F(LineHandling, ReadyDetachesThenDescribesAndAttaches) {
  handle_bridge_line(bridge, R"({"jsonrpc":"2.0","method":"bridge.ready"})");
  ASSERT_GE(log->size(), 1u);
  // The first entry is checked, not the last, because the attach may already have added its own by
  // now.
  EXPECT_EQ(log->states().front(), BridgeState::detached(std::nullopt));
  // With no process the attach fails, and its message becomes the reason.
  EXPECT_TRUE(log->wait_for([](const BridgeState& s) { return s == BridgeState::detached("The FLOEFD bridge is not running."); }));
}

// Only a whole number of zero or more is used. A negative, fractional or text value gives the
// default of 60 s, and so does 5.0, which the parser stores as a floating-point number. Values too
// large are capped: 18446744073709551615 becomes 100,000,000 s. A long_running of exactly true
// wins over timeout_s and gives 172800 s, while the text "true" is ignored.
TEST(ApplyTimeout, FromThePreview) {
  const BridgeTimeouts t;
  const struct {
    const char* preview;
    std::chrono::milliseconds expected;
  } cases[] = {
      {R"({})", std::chrono::seconds(60)},
      {R"({"timeout_s":5})", std::chrono::seconds(5)},
      {R"({"timeout_s":0})", std::chrono::seconds(0)},
      {R"({"timeout_s":-5})", std::chrono::seconds(60)},
      {R"({"timeout_s":2.5})", std::chrono::seconds(60)},
      {R"({"timeout_s":5.0})", std::chrono::seconds(60)},
      {R"({"timeout_s":"5"})", std::chrono::seconds(60)},
      {R"({"timeout_s":18446744073709551615})", std::chrono::seconds(100'000'000)},
      {R"({"long_running":true,"timeout_s":5})", std::chrono::seconds(172800)},
      {R"({"long_running":"true","timeout_s":5})", std::chrono::seconds(5)},
      {R"(null)", std::chrono::seconds(60)},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_timeout(t, json::parse(c.preview)), c.expected) << c.preview;
  // Built in code rather than parsed, a whole number is stored signed.
  EXPECT_EQ(apply_timeout(t, json{{"timeout_s", 5}}), std::chrono::seconds(5));
  // A signed number is refused for its sign and not for its type, as the 5 before it shows.
  EXPECT_EQ(apply_timeout(t, json{{"timeout_s", -5}}), std::chrono::seconds(60));
}

// Waits are multiplied by the scale when read, and the stored values stay as they are: 150 s times
// 0.01 is 1500 ms, and the 3 s ping becomes 30 ms. This lets tests run the real rules quickly.
TEST(Timeouts, ScaleShrinksEveryWait) {
  BridgeTimeouts t;
  EXPECT_EQ(t.scaled(t.preview), std::chrono::seconds(150));
  t.scale = 0.01;
  EXPECT_EQ(t.scaled(t.preview), std::chrono::milliseconds(1500));
  EXPECT_EQ(t.scaled(t.ping), std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace zephlor::testing

namespace zephlor::testing {
namespace {

// The launch rules, with the environment variables they read set per case.
class LaunchRules : public ::testing::Test {
 protected:
  // Environment variables belong to the whole process and outlast a test, so leftovers are removed
  // here. Only the folders for the two candidates are made; each test decides which executables
  // exist.
  void SetUp() override {
    for (const char* name : {"FLOEFD_BRIDGE_PYTHON", "FLOEFD_BRIDGE_DIR", "FLOEFD_BRIDGE_FAKE"}) ::unsetenv(name);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    std::filesystem::create_directories(beside.parent_path());
    std::filesystem::create_directories(core.parent_path());
  }
  // The file gets no execute permission. That is enough because these tests only choose a launch
  // and never run it.
  void make_file(const std::filesystem::path& p) { std::ofstream(p) << "#!/bin/sh\n"; }

  // The order of these members matters: the paths below are built from dir, and later ones from
  // earlier ones.
  TempDir dir;
  std::filesystem::path prog = dir.path() / "prog";
  std::filesystem::path logs = dir.path() / "logs";
  std::filesystem::path beside = prog / "bridge" / "floefd-bridge";
  std::filesystem::path core = dir.path() / "data" / "Zephlor" / "core" / "bridge" / "floefd-bridge";
  // These arguments are present in each launch. A pid that is not set is passed as 0 rather than
  // left out.
  std::vector<std::string> base_args = {"--trace", (logs / "bridge-trace.jsonl").string(), "--pid", "0"};
};

// Both files exist at first, so the result shows that the one beside the program wins. Removing it
// uncovers the one in the core folder.
TEST_F(LaunchRules, ExecutableBesideTheProgramThenInTheCoreFolder) {
  EXPECT_EQ(bridge_core_dir(), dir.path() / "data" / "Zephlor" / "core");
  make_file(beside);
  make_file(core);
  auto launch = choose_bridge_launch({}, prog, logs);
  EXPECT_EQ(launch.program, beside);
  EXPECT_EQ(launch.working_dir, beside.parent_path());
  EXPECT_EQ(launch.args, base_args);
  EXPECT_EQ(launch.shown, beside.string());

  std::filesystem::remove(beside);
  EXPECT_EQ(choose_bridge_launch({}, prog, logs).program, core);
  // Without the program's own folder no candidate is tried.
  EXPECT_EQ(choose_bridge_launch({}, "", logs).program, "python");
}

// This walks down the order of choice: the python setting, then the environment variable, then an
// executable, and plain "python" as the last resort.
TEST_F(LaunchRules, PythonModeAndOptions) {
  std::filesystem::create_directories(beside);  // a folder is not the executable
  auto launch = choose_bridge_launch({}, prog, logs);
  EXPECT_EQ(launch.program, "python");
  EXPECT_THAT(launch.args, ::testing::ElementsAre("-m", "floefd_bridge", "--trace", ::testing::_, "--pid", "0"));

  std::filesystem::remove(beside);
  make_file(beside);
  // Settings are trimmed of Unicode white space, the ideographic space included.
  BridgeSettings settings{.progid = "\xE3\x80\x80", .pid = 1234, .python = "  /usr/bin/python3\xE3\x80\x80 ",
                          .creo_vbapi = " C:/Creo/vbapi "};
  ::setenv("FLOEFD_BRIDGE_DIR", "/opt/bridge", 1);
  ::setenv("FLOEFD_BRIDGE_FAKE", "", 1);
  // The setting wins although an executable exists. The progid is only white space, so it trims to
  // nothing and no --progid is passed. The fake variable counts by being set, even when empty. In
  // Python mode FLOEFD_BRIDGE_DIR becomes the working folder.
  launch = choose_bridge_launch(settings, prog, logs);
  EXPECT_EQ(launch.program, "/usr/bin/python3");
  EXPECT_EQ(launch.shown, "/usr/bin/python3");
  EXPECT_EQ(launch.working_dir, "/opt/bridge");
  EXPECT_THAT(launch.args, ::testing::ElementsAre("-m", "floefd_bridge", "--trace", ::testing::_, "--pid", "1234",
                                                  "--creo-dir", "C:/Creo/vbapi", "--fake"));

  settings.python.clear();
  settings.progid = " FloEFD.Application ";
  ::setenv("FLOEFD_BRIDGE_PYTHON", " /env/python ", 1);
  launch = choose_bridge_launch(settings, prog, logs);
  // The environment value is used exactly as it is, spaces included, unlike the setting, which is
  // trimmed.
  EXPECT_EQ(launch.program, " /env/python ");
  EXPECT_THAT(launch.args, ::testing::Contains("FloEFD.Application"));

  ::unsetenv("FLOEFD_BRIDGE_PYTHON");
  launch = choose_bridge_launch(settings, prog, logs);
  // With neither Python source set, the executable is chosen again and the leading -m
  // floefd_bridge disappears; the other options keep their order.
  EXPECT_EQ(launch.program, beside);
  EXPECT_THAT(launch.args, ::testing::ElementsAre("--trace", ::testing::_, "--pid", "1234", "--progid",
                                                  "FloEFD.Application", "--creo-dir", "C:/Creo/vbapi", "--fake"));
}

}  // namespace
}  // namespace zephlor::testing
