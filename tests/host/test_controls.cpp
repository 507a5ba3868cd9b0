/*
 * Answers named test controls with a status and a JSON body, and keeps the log of commands that
 * one of them returns. handle() parses the body once and then compares the name with each control
 * in turn. The early controls use the dispatcher, the log and the host services; the bridge
 * controls come last because they need the application state.
 */
#include "host/test_controls.hpp"

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "bridge/bridge_operations.hpp"
#include "state/app_state.hpp"

namespace zephlor::test {

namespace {

using Json = nlohmann::json;

ControlReply json_reply(int status, const Json& value) { return {status, value.dump()}; }

ControlReply error_reply(int status, const std::string& message) {
  return json_reply(status, Json{{"error", message}});
}

ControlReply bridge_reply(const BridgeResult& result) {
  if (result) return json_reply(200, Json{{"result", *result}});
  // A bridge failure is still status 200: the control itself worked, and the caller tells the
  // outcomes apart by the "result" or "error" key.
  return json_reply(200, Json{{"error", bridge_error_json(result.error())}});
}

// A wait of about `real` whatever the bridge's time-out scale.
std::chrono::milliseconds nominal_for(const Bridge& bridge, std::chrono::milliseconds real) {
  // Divides by the scale so that the bridge's scaling cancels out: 5 s at scale 0.5 is passed as
  // 10000 ms. A scale of zero or less counts as 1, which also avoids dividing by zero.
  const double scale = bridge.timeouts.scale > 0 ? bridge.timeouts.scale : 1.0;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(real.count()) / scale));
}

}  // namespace

double timeout_scale_from_env() {
  const char* text = std::getenv("ZEPHLOR_TEST_TIMEOUT_SCALE");
  if (!text || !*text) return 1.0;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  // The whole text must be a number above 0 and at most 1: "0.25" is taken, while "0.25s", "2" and
  // "nan" fall back to 1.0.
  return (*end == '\0' && scale > 0 && scale <= 1) ? scale : 1.0;
}

void CommandLog::record(const std::string& command, const nlohmann::json& args) {
  std::lock_guard lock(mu_);
  entries_.push_back(Json{{"cmd", command}, {"args", args}});
}

nlohmann::json CommandLog::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

ControlReply TestControls::handle(std::string_view name, const std::string& body) {
  const Json args = Json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  // args.value() below throws on anything but an object, so other JSON is turned away here. An
  // empty body has already become {}.
  if (args.is_discarded() || !args.is_object()) return error_reply(400, "the body must be a JSON object");
  if (name == "has-command") return json_reply(200, Json{{"has", dispatcher_.has(args.value("name", ""))}});
  if (name == "command-log") return json_reply(200, Json{{"commands", log_.entries()}});
  if (name == "release") return json_reply(200, services_.publish(args));
  if (name == "records") return json_reply(200, services_.records());
  if (name == "dialogs") {
    const auto answers = args.find("answers");
    if (answers == args.end() || !answers->is_array()) return error_reply(400, "\"answers\" is a list of paths and nulls");
    std::vector<std::optional<std::string>> script;
    for (const Json& answer : *answers) {
      if (answer.is_string()) script.emplace_back(answer.get<std::string>());
      else if (answer.is_null()) script.emplace_back(std::nullopt);
      else return error_reply(400, "an answer is a path or null");
    }
    // Reached only when the whole list is valid, so one bad answer leaves nothing queued.
    services_.script_dialogs(script);
    return json_reply(200, Json::object());
  }
  if (name == "opener") {
    const auto fail = args.find("fail");
    // A missing or non-string "fail" clears the failure, so {} makes opens succeed again.
    services_.fail_opens(fail != args.end() && fail->is_string() ? std::optional(fail->get<std::string>()) : std::nullopt);
    return json_reply(200, Json::object());
  }
  const auto state = handle_.state();
  // Comes before the unknown-name answer, so without a bridge an unknown name also gets 503, not
  // 404.
  if (!state || !state->bridge) return error_reply(503, "the application state is not registered");
  Bridge& bridge = *state->bridge;

  if (name == "bridge-control") {
    return bridge_reply(bridge_request(bridge, "fake.control", args, nominal_for(bridge, std::chrono::seconds(5))));
  }
  if (name == "bridge-tool") {
    const std::string tool = args.value("name", "");
    if (tool.empty()) return error_reply(400, "\"name\" names the tool");
    return bridge_reply(call_bridge_tool(bridge, tool, args.value("arguments", Json::object()),
                                         bridge.timeouts.tool_default));
  }
  return error_reply(404, "no such control");
}

}  // namespace zephlor::test
