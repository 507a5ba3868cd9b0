// Start-up, the tool catalogue, framing and the trace file of the bridge program.
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge_program/bridge_child.hpp"

namespace zephlor::bridge_test {
namespace {

// The tools the chat page has progress phrases for, less stop_solver (the system's own).
const std::set<std::string> kLabelledTools = {
    "session_status", "project_overview", "get_mesh_settings", "get_calculation_control", "list_components",
    "resolve_geometry", "highlight_geometry", "list_features", "read_feature", "search_edb", "list_feature_kinds",
    "create_feature", "update_feature", "remove_feature", "set_general_settings", "set_ambient_conditions",
    "set_global_mesh", "set_calculation_control", "list_project_templates", "create_project", "activate_project",
    "delete_project", "rename_project", "set_computational_domain", "view_plot", "get_units", "set_units",
    "create_material", "create_fan", "get_model_extent", "fit_computational_domain", "set_component_control",
    "generate_mesh", "run_solver", "get_goal_results", "get_default_solid", "set_default_solid",
    "get_material_priority", "set_material_priority", "create_network_assembly", "list_result_parameters",
    "create_goals_plot", "create_cut_plot", "create_surface_plot", "open_model", "save_model", "close_model",
    "creo_status", "creo_open_model", "creo_save_model", "creo_close_model", "creo_erase_models",
    "creo_set_working_directory"};

// The argument names the chat page reads for its labels must exist in the schemas.
const std::map<std::string, std::string> kLabelArguments = {
    {"list_components", "filter"}, {"list_features", "kind"},  {"read_feature", "name"},
    {"search_edb", "query"},       {"create_feature", "kind"}, {"update_feature", "name"},
    {"remove_feature", "name"},    {"create_project", "name"}, {"rename_project", "new_name"},
    {"view_plot", "plot"},         {"create_material", "name"}, {"create_fan", "name"},
    {"fit_computational_domain", "cooling"}, {"set_default_solid", "material"}, {"open_model", "path"},
    {"save_model", "path"},        {"close_model", "save"},    {"creo_open_model", "path"}};

TEST(BridgeStartup, AnnouncesReadyAndAnswersPing) {
  BridgeChild bridge;
  json ready = bridge.wait_ready();
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(ready["jsonrpc"], "2.0");
  json pong = bridge.call("ping");
  EXPECT_EQ(pong["jsonrpc"], "2.0");
  EXPECT_EQ(pong["result"]["busy"], false);
}

TEST(BridgeStartup, WithoutFakeSendsFatalInChineseAndExits) {
  // Neither --fake nor the environment entry is given here, so the program has no simulation to
  // fall back on and must report that it cannot start.
  BridgeChild bridge({"--trace", "/dev/null", "--pid", "0"}, {});
  json fatal = bridge.wait_notification("bridge.fatal");
  ASSERT_TRUE(fatal.is_object());
  const std::string message = fatal["params"]["message"];
  EXPECT_NE(message.find("FLOEFD"), std::string::npos);
  EXPECT_NE(message.find("自动化接口"), std::string::npos);
  EXPECT_NE(bridge.wait_exit(), std::optional<int>(0));
}

// Covers a value of the wrong form, an unknown option and an option without its value. Each must
// send the fatal notification first and then exit with 2, which differs from the 1 of the
// simulated start failures further down.
TEST(BridgeStartup, BadCommandLineIsFatal) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--fake", "--pid", "abc"},
                                        std::vector<std::string>{"--fake", "--bogus"},
                                        std::vector<std::string>{"--fake", "--trace"}}) {
    BridgeChild bridge(args);
    json fatal = bridge.wait_notification("bridge.fatal");
    ASSERT_TRUE(fatal.is_object()) << args[1];
    EXPECT_FALSE(fatal["params"]["message"].get<std::string>().empty());
    EXPECT_EQ(bridge.wait_exit(), std::optional<int>(2));
  }
}

// The end of standard input is the bridge's order to leave, and it counts as a normal exit with
// code 0.
TEST(BridgeStartup, ExitsWhenInputEnds) {
  BridgeChild bridge;
  bridge.wait_ready();
  bridge.close_stdin();
  EXPECT_EQ(bridge.wait_exit(), std::optional<int>(0));
}

TEST(BridgeStartup, ExitsWhenInputEndsDuringASolve) {
  // The simulated solve is set to 60 s, far beyond the 3 s allowed for the exit below, so the test
  // passes only if the program leaves without waiting for the solve.
  BridgeChild bridge({"--fake"}, {{"FLOEFD_BRIDGE_FAKE", "solve-ms=60000"}});
  bridge.wait_ready();
  bridge.attach();
  json preview = bridge.result("change.preview", {{"name", "run_solver"}, {"arguments", json::object()}});
  // Sent without waiting for the answer, so that the input can be closed while the solve may still
  // be running.
  bridge.send("change.apply", {{"preview", preview}});
  bridge.close_stdin();
  EXPECT_EQ(bridge.wait_exit(3s), std::optional<int>(0));
}

TEST(BridgeStartup, AnswersTheRequestsThatCameJustBeforeTheInputEnded) {
  // Closing the input races with the answers still being worked out, so a lost answer may show
  // only now and then; ten fresh bridges give it more chances to appear.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    BridgeChild bridge;
    bridge.wait_ready();
    // Requests run side by side, so the tool call waits until the session is attached.
    ASSERT_TRUE(bridge.wait_answer(bridge.send("session.attach", {{"pid", 0}}), 2s).contains("result"));
    // All three requests are sent before the input closes, and the ids are kept because the
    // answers may come in another order than the requests.
    const std::vector<long long> ids = {
        bridge.send("session.status"),
        bridge.send("tool.call", {{"name", "get_units"}, {"arguments", json::object()}}),
        bridge.send("bridge.installations"),
    };
    bridge.close_stdin();
    for (long long id : ids) {
      const json answer = bridge.wait_answer(id, 2s);
      EXPECT_TRUE(answer.contains("result")) << id << " " << answer.dump();
    }
    EXPECT_EQ(bridge.wait_exit(), std::optional<int>(0));
  }
}

struct Scenario {
  const char* env;
  const char* expect;  // what the start looks like
};

TEST(BridgeStartup, ScenariosFromTheEnvironment) {
  // Entries are separated by commas, and an unknown one does not stop the start: "bogus-entry,1"
  // must still become ready.
  const Scenario scenarios[] = {
      {"", "ready"}, {"1", "ready"}, {"no-ready", "silent"}, {"fatal-at-start", "fatal"},
      {"exit-at-start", "exit"}, {"ready-delay=150", "late"}, {"bogus-entry,1", "ready"},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.env);
    BridgeChild bridge({"--fake"}, {{"FLOEFD_BRIDGE_FAKE", s.env}});
    const std::string expect = s.expect;
    // Taken once the child object exists, so part of the 150 ms delay may already be over by now.
    // The check for "late" therefore asks for 140 ms only.
    const auto start = std::chrono::steady_clock::now();
    if (expect == "ready") {
      EXPECT_TRUE(bridge.wait_ready().is_object());
    } else if (expect == "late") {
      EXPECT_TRUE(bridge.wait_ready().is_object());
      EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
    } else if (expect == "silent") {
      EXPECT_TRUE(bridge.call("ping").is_object());  // requests are still served
      // Absence can only be shown by waiting: the ping before it proves that the program runs, and
      // 200 ms without the notification then counts as silence.
      EXPECT_TRUE(bridge.wait_notification("bridge.ready", 200ms).is_null());
    } else if (expect == "fatal") {
      EXPECT_TRUE(bridge.wait_notification("bridge.fatal").is_object());
      EXPECT_EQ(bridge.wait_exit(), std::optional<int>(1));
    } else {
      EXPECT_TRUE(bridge.output_ended());
      EXPECT_EQ(bridge.wait_exit(), std::optional<int>(1));
    }
  }
}

TEST(BridgeStartup, ScenarioErrorsForDescribeAndAttach) {
  const struct {
    const char* env;
    const char* method;
    const char* code;
  } cases[] = {{"describe-error", "bridge.describe", "describe_failed"},
               {"attach-fail", "session.attach", "attach_failed"},
               {"no-session", "session.attach", "not_running"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    BridgeChild bridge({"--fake"}, {{"FLOEFD_BRIDGE_FAKE", c.env}});
    bridge.wait_ready();
    // The same pid parameter goes to every method, bridge.describe included, and the chosen
    // scenario decides the error. Callers tell errors apart by data.code, so that is compared
    // exactly, while the message only has to be a string.
    json answer = bridge.call(c.method, {{"pid", 0}});
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["data"]["code"], c.code);
    EXPECT_TRUE(answer["error"]["message"].is_string());
  }
}

TEST(BridgeCatalogue, DescribesEveryLabelledToolWithKindSummaryAndSchema) {
  BridgeChild bridge;
  bridge.wait_ready();
  json tools = bridge.result("bridge.describe")["tools"];
  ASSERT_TRUE(tools.is_array());
  // Together with the comparison of the names below, this count rules out duplicates: a tool
  // listed twice would vanish in the set but raise the size to 54. Adding a tool means changing
  // this number and kLabelledTools together.
  EXPECT_EQ(tools.size(), 53u);
  std::set<std::string> names;
  for (const auto& tool : tools) {
    const std::string name = tool.value("name", "");
    SCOPED_TRACE(name);
    names.insert(name);
    EXPECT_TRUE(tool["kind"] == "read" || tool["kind"] == "write");
    ASSERT_TRUE(tool["summary"].is_string());
    const std::string summary = tool["summary"];
    EXPECT_FALSE(summary.empty());
    EXPECT_EQ(summary.find('\n'), std::string::npos);
    const json& schema = tool["parameters"];
    ASSERT_TRUE(schema.is_object());
    EXPECT_EQ(schema["type"], "object");
    ASSERT_TRUE(schema["properties"].is_object());
    // A required name that is not among the properties could never be described to the caller, so
    // each one must be declared there. A schema without "required" gives an empty array and
    // passes.
    for (const auto& required : schema.value("required", json::array()))
      EXPECT_TRUE(schema["properties"].contains(required.get<std::string>())) << required;
    for (const auto& [key, property] : schema["properties"].items()) EXPECT_TRUE(property.contains("type")) << key;
  }
  EXPECT_EQ(names, kLabelledTools);
  for (const auto& [tool, argument] : kLabelArguments) {
    // Found by name rather than by position, as the order of the catalogue is not part of what is
    // checked. The iterator is compared with end() before it is used.
    auto entry = std::find_if(tools.begin(), tools.end(), [&](const json& t) { return t["name"] == tool; });
    ASSERT_NE(entry, tools.end());
    EXPECT_TRUE((*entry)["parameters"]["properties"].contains(argument)) << tool << "." << argument;
  }
}

// Each kind of tool has one way in: tool.call for reads, change.preview for writes. Every write
// tool is tried at the wrong door too, as is every read tool without required arguments.
TEST(BridgeCatalogue, ReadToolsAreCalledAndWriteToolsArePreviewed) {
  BridgeChild bridge;
  bridge.wait_ready();
  bridge.attach();
  // The named copy keeps the tool list alive for the whole loop.
  const json catalogue = bridge.result("bridge.describe");
  for (const auto& tool : catalogue["tools"]) {
    const std::string name = tool["name"];
    SCOPED_TRACE(name);
    if (tool["kind"] == "write") {
      // The arguments are empty even for tools that require some, so the kind must be checked
      // before the arguments; otherwise some answers would be invalid_arguments.
      EXPECT_EQ(bridge.call("tool.call", {{"name", name}, {"arguments", json::object()}})["error"]["data"]["code"],
                "not_a_read_tool");
    } else if (!tool["parameters"].contains("required")) {
      json answer = bridge.call("tool.call", {{"name", name}, {"arguments", json::object()}});
      // Goal results exist only after a solve, and a geometry lookup needs something to
      // look for; every other read answers on the fresh model.
      if (name == "get_goal_results") {
        EXPECT_EQ(answer["error"]["data"]["code"], "no_results");
      } else if (name == "resolve_geometry") {
        EXPECT_EQ(answer["error"]["data"]["code"], "invalid_arguments");
      } else {
        EXPECT_TRUE(answer.contains("result")) << answer.dump();
      }
      // This holds for resolve_geometry as well: the same empty arguments that were invalid for
      // tool.call must give not_a_change here, because the kind is settled first.
      EXPECT_EQ(bridge.call("change.preview", {{"name", name}, {"arguments", json::object()}})["error"]["data"]["code"],
                "not_a_change");
    }
  }
}

TEST(BridgeCatalogue, WriteToolsThatNeedArgumentsSaySoInTheirSchema) {
  // The model reads only the schema: a tool that refuses {} must declare what it needs.
  BridgeChild bridge;
  bridge.wait_ready();
  bridge.attach();
  const json tools = bridge.result("bridge.describe")["tools"];
  ASSERT_FALSE(tools.empty());
  for (const auto& tool : tools) {
    if (tool["kind"] != "write") continue;
    const std::string name = tool["name"];
    SCOPED_TRACE(name);
    const json& schema = tool["parameters"];
    // A schema can state a need in two ways: by naming required arguments, or by asking for at
    // least one property of several through minProperties.
    const bool needs_something = schema.contains("required") || schema.value("minProperties", 0) > 0;
    json answer = bridge.call("change.preview", {{"name", name}, {"arguments", json::object()}});
    // The chained defaults turn an answer without an error into an empty code, so a successful
    // preview counts as not refused. An error with another code does not count as a refusal of the
    // arguments either.
    const bool refused = answer.value("error", json::object()).value("data", json::object()).value("code", "") == "invalid_arguments";
    // Equality tests both directions: a tool that refuses {} without saying so fails, and so does
    // one that declares a need but accepts {}.
    EXPECT_EQ(refused, needs_something) << answer.dump();
  }
}

TEST(BridgeProtocol, ErrorAnswersForBadRequests) {
  BridgeChild bridge;
  bridge.wait_ready();
  // Attached first, because without a session a tool call answers "disconnected" and the cases
  // about tool names and arguments would not be reached.
  bridge.attach();
  // The RPC code tells at which level a request failed. A tool name of 5 is a malformed parameter,
  // -32602, while the name "nope" is well formed but unknown, -32000. Likewise wrong arguments
  // inside a tool call give -32000 with invalid_arguments, not -32602 with invalid_params.
  const struct {
    json params;
    const char* method;
    int rpc_code;
    const char* code;
  } cases[] = {
      {json::object(), "no.such.method", -32601, "method_not_found"},
      {json::object(), "fake.control", -32602, "invalid_params"},
      {{{"name", 5}}, "tool.call", -32602, "invalid_params"},
      {{{"name", "nope"}, {"arguments", json::object()}}, "tool.call", -32000, "unknown_tool"},
      {{{"name", "read_feature"}, {"arguments", json::object()}}, "tool.call", -32000, "invalid_arguments"},
      {{{"name", "read_feature"}, {"arguments", {{"name", 3}}}}, "tool.call", -32000, "invalid_arguments"},
      {{{"name", "read_feature"}, {"arguments", {{"name", "Nope"}}}}, "tool.call", -32000, "not_found"},
      {{{"preview", "x"}}, "change.apply", -32602, "invalid_params"},
      {{{"pid", -3}}, "session.attach", -32602, "invalid_params"},
      {{{"pid", 99}}, "session.attach", -32000, "not_running"},
      {{{"refresh", "yes"}}, "creo.detect", -32602, "invalid_params"},
      {{{"save", true}}, "solver.stop", -32000, "not_solving"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    json answer = bridge.call(c.method, c.params);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.rpc_code);
    EXPECT_EQ(answer["error"]["data"]["code"], c.code);
    EXPECT_FALSE(answer["error"]["message"].get<std::string>().empty());
  }
  // Lines that are not requests get the JSON-RPC errors with a null id; the bridge goes on.
  bridge.send_line("{not json");
  bridge.send_line("[1,2]");
  // With a null id there is nothing to match, so the answers are read as raw lines in the order
  // sent. Text that does not parse gives -32700; [1,2] parses but is no request object and gives
  // -32600. This relies on the loop above having read each of its answers.
  for (int expected : {-32700, -32600}) {
    json m = json::parse(*bridge.next_line());
    EXPECT_TRUE(m["id"].is_null());
    EXPECT_EQ(m["error"]["code"], expected);
  }
  EXPECT_EQ(bridge.call("ping")["result"]["busy"], false);
}

TEST(BridgeProtocol, ToolsNeedAnAttachedSession) {
  BridgeChild bridge;
  bridge.wait_ready();
  // Asking for the status is allowed without a session and answers with a reason, whereas the tool
  // call below is an error.
  json before = bridge.result("session.status");
  EXPECT_EQ(before["connected"], false);
  EXPECT_TRUE(before["reason"]["message"].is_string());
  EXPECT_EQ(bridge.call("tool.call", {{"name", "list_components"}})["error"]["data"]["code"], "disconnected");
  json attached = bridge.attach();
  EXPECT_EQ(attached["connected"], true);
  EXPECT_TRUE(attached["floefd_version"].is_string());
  EXPECT_EQ(attached["document"], "psu_400w.asm");
  EXPECT_EQ(attached["active_project"], "Forced convection");
  json status = bridge.result("tool.call", {{"name", "session_status"}, {"arguments", json::object()}});
  EXPECT_EQ(status["projects"], json({"Forced convection", "Natural convection"}));
  // The tool and the protocol method must give the same status object, so a field added to one has
  // to appear in the other.
  EXPECT_EQ(bridge.result("session.status"), status);
}

TEST(BridgeProtocol, InstallationsAndCreoDetection) {
  BridgeChild bridge;
  bridge.wait_ready();
  json installations = bridge.result("bridge.installations");
  ASSERT_TRUE(installations.is_array());
  ASSERT_FALSE(installations.empty());
  for (const auto& i : installations) {
    EXPECT_TRUE(i["progid"].is_string());
    EXPECT_TRUE(i["label"].is_string());
  }
  json creo = bridge.result("creo.detect", {{"refresh", false}});
  for (const char* key : {"obj_dir", "source", "configured_problem", "registered", "register_script", "ready"})
    EXPECT_TRUE(creo.contains(key)) << key;
  EXPECT_EQ(creo["ready"], true);

  // A configured directory that does not fit must not stop the start; it shows up only in the
  // detection, as a problem text and ready = false. In the first bridge the key just had to be
  // present.
  BridgeChild wrong({"--fake", "--creo-dir", "D:\\Somewhere\\else"});
  wrong.wait_ready();
  json problem = wrong.result("creo.detect", {{"refresh", true}});
  EXPECT_TRUE(problem["configured_problem"].is_string());
  EXPECT_EQ(problem["ready"], false);

  // An unknown program id is likewise no start-up error: the bridge becomes ready and the failure
  // comes with the attach.
  BridgeChild unknown({"--fake", "--progid", "FLOEFD.Nothing"});
  unknown.wait_ready();
  EXPECT_EQ(unknown.call("session.attach", {{"pid", 0}})["error"]["data"]["code"], "not_running");
}

// A trace file of its own for one bridge, removed with the test.
class TraceFile {
 public:
  TraceFile() {
    // mkstemp creates the file and writes the chosen name over the X characters in path_. The
    // descriptor is closed at once, because the bridge opens the file by its path.
    const int fd = mkstemp(path_);
    if (fd >= 0) ::close(fd);
  }
  ~TraceFile() { std::remove(path_); }
  // A copy would hold the same path, and the first of the two to be destroyed would remove the
  // file under the other.
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  // The pointer refers to the array inside this object, so the object must outlive its use.
  const char* path() const { return path_; }
  // The entries written so far (a line cut short by the writer is left out).
  std::vector<json> entries() const {
    std::ifstream in(path_);
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a line that does not parse becomes a discarded value, which is
      // not an object and is skipped by the next line.
      json entry = json::parse(line, nullptr, false);
      if (entry.is_object()) out.push_back(std::move(entry));
    }
    return out;
  }

 private:
  // Must be a writable array ending in six X characters, as mkstemp requires. The name takes 24
  // characters and its terminator, which fits in 32.
  char path_[32] = "/tmp/bridge-trace-XXXXXX";
};

TEST(BridgeProtocol, TraceRecordsEveryRequestAndAnswer) {
  // Declared outside the block of the bridge, so the file is still there to read after the program
  // has ended.
  TraceFile trace;
  {
    BridgeChild bridge({"--fake", "--trace", trace.path()});
    bridge.wait_ready();
    bridge.call("ping");
    bridge.call("session.status");
    bridge.close_stdin();
    // Waiting for the exit makes sure that nothing more is written before the entries are counted.
    bridge.wait_exit();
  }
  const std::vector<json> entries = trace.entries();
  // ready, then a request and an answer for each of the two calls
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0]["msg"]["method"], "bridge.ready");
  EXPECT_EQ(entries[1]["dir"], "in");
  EXPECT_EQ(entries[1]["msg"]["method"], "ping");
  EXPECT_EQ(entries[2]["dir"], "out");
  // The pairing goes by id: the outgoing entry must carry the id of the request just before it.
  // That fixed order is possible because each call waits for its answer before the next one is
  // sent.
  EXPECT_EQ(entries[2]["msg"]["id"], entries[1]["msg"]["id"]);
  EXPECT_EQ(entries[3]["msg"]["method"], "session.status");
  EXPECT_TRUE(entries[4]["msg"].contains("result"));
}

// Whoever has an answer finds its request in the trace, whichever thread answered it.
TEST(BridgeProtocol, TraceHoldsARequestOnceItsAnswerIsOut) {
  TraceFile trace;
  BridgeChild bridge({"--fake", "--trace", trace.path()});
  bridge.wait_ready();
  // Reads the whole file again on every call, so it sees what the running bridge has written up to
  // that moment.
  auto traced = [&](long long id) {
    // Copies: a key an entry lacks (a notification's id) reads as null.
    for (json entry : trace.entries())
      if (entry["dir"] == "in" && entry["msg"]["id"] == id) return true;
    return false;
  };
  int missing = 0;
  // Gives 300 requests in all, since a request written too late would show only in some of them.
  // Misses are counted, so the result tells how many there were.
  for (int i = 0; i < 100; ++i) {
    for (const char* method : {"ping", "solver.stop", "session.status"}) {
      const long long id = bridge.send(method);
      // Must come before the look into the file: the promise holds only once the answer has
      // arrived. Whether that answer is a result or an error does not matter here.
      bridge.wait_answer(id);
      if (!traced(id)) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
}

// Entries reach the file without waiting for a later answer: a hang shows in the trace,
// after the answer to the ping before it.
TEST(BridgeProtocol, TraceHoldsARequestThatIsNotAnsweredYet) {
  TraceFile trace;
  BridgeChild bridge({"--fake", "--trace", trace.path()});
  bridge.wait_ready();
  // The hang applies to session.status alone, so the ping sent next is still answered.
  ASSERT_EQ(bridge.call("fake.control", {{"action", "hang"}, {"method", "session.status"}})["result"], json({{"ok", true}}));
  const long long ping = bridge.send("ping");
  ASSERT_TRUE(bridge.wait_answer(ping).contains("result"));
  const long long id = bridge.send("session.status");
  // Walks the entries in file order and stops at the hanging request. It is true only if the
  // answer to the ping was met before that, so a request written ahead of the earlier answer gives
  // false.
  auto traced = [&] {
    bool pong = false;
    // Copies: a key an entry lacks (a notification's id) reads as null.
    for (json entry : trace.entries()) {
      if (entry["dir"] == "out" && entry["msg"]["id"] == ping) pong = true;
      if (entry["dir"] == "in" && entry["msg"]["id"] == id) return pong;
    }
    return false;
  };
  // Nothing signals that an entry has been written, so the file is polled every 10 ms. The limit
  // of 5 s keeps a missing entry from blocking the test for good.
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!traced() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(traced());
  EXPECT_TRUE(bridge.wait_answer(id, 0ms).is_null()) << "the hang ended early";
  bridge.call("fake.control", {{"action", "clear"}});
}

TEST(BridgeProtocol, OutputIsOneCompactValidJsonTextPerLine) {
  BridgeChild bridge;
  bridge.wait_ready();
  bridge.attach();
  // A request whose argument holds invalid UTF-8 and a newline must not break framing.
  bridge.send_line(std::string("{\"jsonrpc\":\"2.0\",\"id\":77,\"method\":\"tool.call\",\"params\":{\"name\":\"read_feature\","
                               "\"arguments\":{\"name\":\"a\\nb\xC3\"}}}"));
  // The second request holds valid text outside ASCII and a newline, which JSON escapes as \n, so
  // it still travels as one line.
  bridge.send("tool.call", {{"name", "read_feature"}, {"arguments", {{"name", "Wärme\nquelle"}}}});
  // Both answers have to pass the same checks, so it does not matter which of them comes first.
  for (int i = 0; i < 2; ++i) {
    auto line = bridge.next_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->find('\n'), std::string::npos);
    json m = json::parse(*line, nullptr, false);
    ASSERT_FALSE(m.is_discarded()) << *line;
    EXPECT_EQ(m.dump(-1, ' ', false, json::error_handler_t::strict), *line);
  }
}

}  // namespace
}  // namespace zephlor::bridge_test
