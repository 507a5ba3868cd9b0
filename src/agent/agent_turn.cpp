/*
 * Drives one chat turn between the user, a language model and FLOEFD. Turn::run builds the message
 * list, then repeats a model request, the reply's tool calls and their results until a reply
 * without tool calls ends the turn. A call to a tool listed by write_tool_names goes through
 * preview_change, and its preview gathers in queued_previews_ to leave with the outcome. A failed
 * tool goes back to the model as an error result; an Err out of the tool path means cancellation
 * and ends the turn. Turn holds all this state, so one object serves one turn.
 */
#include "agent/agent_turn.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "agent/llm_client.hpp"
#include "agent/tool_catalogue.hpp"
#include "assets/builtin_text.hpp"
#include "bridge/bridge_operations.hpp"
#include "changeset/operations.hpp"
#include "lib/ai_connection.hpp"
#include "lib/json.hpp"
#include "lib/json_members.hpp"
#include "lib/text.hpp"

namespace zephlor {

namespace {

using Json = nlohmann::json;
using json::member;
using json::member_is_text;
using json::member_is_true;

// Stands in for the session note when the turn starts during a calculation. The two actions it
// offers must match work_out_call, which handles stop_solver before its solving check and exempts
// create_project from it.
constexpr std::string_view kSolvingNote =
    "FLOEFD is solving the project right now. Answer questions from the conversation and your knowledge. Two "
    "actions are still possible: stop_solver when the user asks to stop the calculation (results are saved unless "
    "they say otherwise), and create_project with copy_of to clone an existing project. For anything else that "
    "would read or change the model, set something up, generate a mesh or run anything, say that FLOEFD is "
    "solving, do not plan or propose those steps now, and offer to do them once the calculation has finished. The "
    "results are reported automatically when it ends.";

constexpr std::string_view kConciseText =
    "The user turned on concise answers. Reply in a few short sentences or a short list: the answer or result "
    "first, then only what the user needs to act on. No background, no restating the question, no headings or "
    "tables unless asked. Tool use and change sets work as usual.";

constexpr std::string_view kTruncationSuffix = "\n\xE2\x80\xA6[truncated; narrow the request, e.g. with a filter]";

constexpr std::string_view kInvalidArgumentsMessage = "Arguments were not valid JSON.";
constexpr std::string_view kSolvingMessage =
    "FLOEFD is solving; its tools are unavailable until the calculation finishes.";

// ---- small JSON helpers ----------------------------------------------------------------

std::string text_or(const Json& object, const char* key, std::string_view fallback) {
  // A missing member and one that isn't a string both give the fallback, so the notes built from
  // it never fail on odd status data.
  const Json* m = member(object, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::string(fallback);
}

Json error_value(std::string_view code, std::string_view message) {
  return Json{{"code", code}, {"message", message}};
}

// ---- cancellation ------------------------------------------------------------------------

// The turn's own signal: set when the caller's signal is set or its sending side goes
// away, so every wait of the turn (HTTP and bridge alike) ends on either.
class TurnCancel {
 public:
  // The sender is shared with the callback, so the callback keeps its own hold on it. Both the
  // sender and the signal must be in place before on_change is called, since the callback uses the
  // sender.
  explicit TurnCancel(const CancelSignal& outer) {
    auto [sender, signal] = make_cancel_signal();
    sender_ = std::make_shared<CancelSender>(std::move(sender));
    signal_ = std::move(signal);
    subscription_ = outer.on_change([sender = sender_] { sender->cancel(); });
  }
  TurnCancel(const TurnCancel&) = delete;
  TurnCancel& operator=(const TurnCancel&) = delete;

  bool cancelled() const { return signal_.is_cancelled(); }
  const CancelSignal& signal() const { return signal_; }

 private:
  std::shared_ptr<CancelSender> sender_;
  CancelSignal signal_;
  // Members are destroyed in reverse order, so declaring this last ends the subscription before
  // the signal and sender go. Keep it last.
  CancelSubscription subscription_;  // released first
};

// One text for each cancelled path in this code, so a caller can tell a cancelled turn from a
// failed one by comparing with kTurnCancelled.
Err<std::string> cancelled_error() { return make_err(std::string(kTurnCancelled)); }

// A bridge wait raced against the cancel signal: nothing when the turn was cancelled before
// it started or while it ran (the cancel side is looked at first).
template <class Work>
std::optional<BridgeResult> raced_bridge_call(const TurnCancel& cancel, Work&& work) {
  // The work runs on the calling thread and gets the turn's signal to end its own wait. The second
  // check discards even a successful result if the cancel arrived meanwhile, so a cancelled turn
  // never goes on with it.
  if (cancel.cancelled()) return std::nullopt;
  BridgeResult result = work(cancel.signal());
  if (cancel.cancelled()) return std::nullopt;
  return result;
}

// ---- session note ------------------------------------------------------------------------

std::string connected_note(const Json& status) {
  const Json* projects = member(status, "projects");
  return "Connected to " + text_or(status, "floefd_version", "FLOEFD") + ". Model: " +
         text_or(status, "document", "none") + ". Projects: " + json::dump(projects ? *projects : Json(nullptr)) +
         ". Active project: " + text_or(status, "active_project", "none") + ".";
}

std::string disconnected_note(const Json& status) {
  const Json* reason = member(status, "reason");
  std::string why = reason ? text_or(*reason, "message", "no running session") : "no running session";
  return "FLOEFD is not connected: " + why;
}

// Only cancellation is an Err here. A bridge that is starting, stuck, failed or unable to answer
// gives a sentence instead, so the turn goes on and the model can tell the user what is wrong. The
// first three cases return before session_status is called.
Result<std::string> make_session_note(Bridge& bridge, const TurnCancel& cancel) {
  const BridgeState state = current_bridge_state(bridge);
  switch (state.kind) {
    case BridgeState::Kind::starting:
      return std::string("The FLOEFD bridge is still starting.");
    case BridgeState::Kind::stuck:
      return "FLOEFD is not responding (blocked in " + state.operation + "); it may be showing a dialog.";
    case BridgeState::Kind::failed:
      return "The FLOEFD bridge failed: " + state.message;
    default:
      break;
  }
  auto answer = raced_bridge_call(cancel, [&](const CancelSignal& signal) {
    return call_bridge_tool(bridge, "session_status", Json::object(), bridge.timeouts.tool_session_status, signal);
  });
  if (!answer) return cancelled_error();
  if (!answer->ok()) return "FLOEFD status unavailable: " + answer->error().message;
  const Json& status = answer->value();
  return member_is_true(status, "connected") ? connected_note(status) : disconnected_note(status);
}

// ---- the turn ----------------------------------------------------------------------------

struct Screenshot {
  std::string label;
  std::string data_url;
};

// A tool call's outcome before it becomes the tool message.
struct CallValue {
  // False means the tool failed and value holds the error object; the turn continues either way.
  // That differs from an Err in Result<CallValue>, which ends the turn.
  bool ok = true;
  Json value;
};

CallValue from_bridge(BridgeResult result) {
  if (result.ok()) return {true, std::move(result).value()};
  return {false, bridge_error_json(result.error())};
}

// The four named tools get the tool_long limit. The session note doesn't come through here; it
// passes its own tool_session_status limit.
std::chrono::milliseconds tool_timeout(const BridgeTimeouts& timeouts, const std::string& name) {
  if (name == "list_features" || name == "list_components" || name == "resolve_geometry" ||
      name == "highlight_geometry")
    return timeouts.tool_long;
  return timeouts.tool_default;
}

bool save_results_of(const Json& arguments) {
  const Json* save = member(arguments, "save_results");
  // Only a JSON false gives up the results. A missing member, or one of another type such as the
  // string "false", counts as true.
  return save && save->is_boolean() ? save->get<bool>() : true;
}

Message user_message(std::string text, std::vector<std::string> images) {
  Message message = new_message("user", text);
  message.images = std::move(images);
  return message;
}

class Turn {
 public:
  Turn(Channel& events, Bridge& bridge, const TurnCancel& cancel)
      : events_(events), bridge_(bridge), cancel_(cancel) {}

  Result<TurnOutcome> run(const AiSettings& settings, std::vector<Message> history, std::string text,
                          std::vector<std::string> images, bool concise);

 private:
  Status<> prepare_messages(std::vector<Message> history, std::string text, std::vector<std::string> images,
                            bool concise);
  Status<> handle_tool_call(const ToolCall& call);
  Result<CallValue> work_out_call(const std::string& name, Json arguments);
  Result<CallValue> queue_change(const std::string& name, Json arguments);
  Result<CallValue> call_tool(const std::string& name, Json arguments);
  std::string success_text(Json value);
  void append_screenshot_message();
  TurnOutcome outcome();

  Channel& events_;
  Bridge& bridge_;
  // Held by reference like the channel and the bridge, so all three must outlive the Turn.
  const TurnCancel& cancel_;
  // Taken once in run. It fixes the tool list and the note for the whole turn, even if the
  // calculation ends before the turn does.
  bool solving_at_start_ = false;
  std::vector<Json> tools_;
  std::vector<std::string> change_tools_;
  // Previews in the order they were queued. Its size before a push is the index of the next one,
  // and warn_new_project searches it for an earlier new project.
  std::vector<Json> queued_previews_;
  std::vector<Message> message_list_;
  // Index of the user's message in message_list_; outcome() hands over everything from here on.
  // With three history messages and concise on, three system messages come first, so it is 6.
  std::size_t turn_start_ = 0;
  std::vector<Screenshot> screenshots_;
};

// Sends StartedEvent before anything can fail, then runs the request loop. Each request passes the
// whole message list, which has grown by the previous reply and its tool results.
Result<TurnOutcome> Turn::run(const AiSettings& settings, std::vector<Message> history, std::string text,
                              std::vector<std::string> images, bool concise) {
  send_event(events_, StartedEvent{});
  auto client = build_http_client(settings);
  if (!client.ok()) return make_err(client.error());

  solving_at_start_ = bridge_.long_running_active();
  tools_ = solving_at_start_ ? solving_tools(bridge_) : tool_definitions(bridge_tool_list(bridge_));
  // Filled from the full bridge list even during a calculation, so that create_project, which is
  // let through then, still takes the preview route if it is listed.
  change_tools_ = write_tool_names(bridge_tool_list(bridge_));

  if (auto prepared = prepare_messages(std::move(history), std::move(text), std::move(images), concise);
      !prepared.ok())
    return Err{std::move(prepared).error()};

  for (int request = 1; request <= kMaxModelRequests; ++request) {
    if (cancel_.cancelled()) return cancelled_error();
    auto answer = stream_chat_completion(settings, client.value(), message_list_, tools_, cancel_.signal());
    // Checked before the answer's own error, so a request that broke off because of the cancel is
    // reported as cancelled and not as a network failure.
    if (cancel_.cancelled()) return cancelled_error();
    if (!answer.ok()) return make_err(std::move(answer).error());

    Message reply = std::move(answer).value();
    if (!reply.tool_calls || reply.tool_calls->empty()) {
      std::string content = reply.content.value_or("");
      message_list_.push_back(std::move(reply));
      // An empty answer sends no events, yet the turn still succeeds and the reply stays in the
      // outcome.
      if (!content.empty()) {
        send_event(events_, DeltaEvent{content});
        send_event(events_, MessageEvent{std::move(content)});
      }
      return outcome();
    }

    // A copy is needed: the reply is moved into message_list_ on the next line, and that vector
    // can reallocate while handle_tool_call appends results to it.
    const std::vector<ToolCall> calls = *reply.tool_calls;
    message_list_.push_back(std::move(reply));
    screenshots_.clear();
    for (const ToolCall& call : calls) {
      if (auto handled = handle_tool_call(call); !handled.ok()) return Err{std::move(handled).error()};
    }
    // Waits until all calls are answered, because the chat API expects the tool messages to follow
    // directly on the reply that asked for them; a user message in between would break that
    // sequence.
    append_screenshot_message();
  }
  // Reached when the twelfth reply still asked for tools. Those calls have run, but no outcome is
  // built, so previews queued in this turn are dropped with the Turn.
  return make_err(std::string(kRequestLimitText));
}

Status<> Turn::prepare_messages(std::vector<Message> history, std::string text, std::vector<std::string> images,
                                bool concise) {
  std::string note;
  // During a calculation the bridge isn't asked for its status; the fixed note is used instead.
  if (solving_at_start_) {
    note = kSolvingNote;
  } else {
    auto made = make_session_note(bridge_, cancel_);
    if (!made.ok()) return Err{std::move(made).error()};
    note = std::move(made).value();
  }

  message_list_.reserve(history.size() + 8);
  message_list_.push_back(new_message("system", system_text_first() + "\n" + system_text_second()));
  message_list_.push_back(new_message("system", "Live FLOEFD session: " + note));
  if (concise) message_list_.push_back(new_message("system", kConciseText));
  for (Message& message : history) message_list_.push_back(std::move(message));
  // Must be read after the system and history messages and before the user's message is added, or
  // the outcome would start at the wrong place.
  turn_start_ = message_list_.size();
  message_list_.push_back(user_message(std::move(text), std::move(images)));
  return ok_status();
}

// Sends the started event, runs the call, sends the finished event and appends one tool message
// with the call's id, by which the model matches result and request. When the turn is cancelled
// during the call, it returns before the last two steps.
Status<> Turn::handle_tool_call(const ToolCall& call) {
  const std::string& name = call.function.name;
  Json arguments = parse_tool_arguments(call.function.arguments);
  send_event(events_, ToolStartedEvent{call.id, name, arguments});

  auto worked = work_out_call(name, std::move(arguments));
  if (!worked.ok()) return Err{std::move(worked).error()};
  CallValue outcome = std::move(worked).value();

  ToolFinishedEvent finished{call.id, name, outcome.ok, std::nullopt};
  std::string result_text;
  if (outcome.ok) {
    result_text = success_text(std::move(outcome.value));
  } else {
    const Json* message = member(outcome.value, "message");
    if (message && message->is_string()) finished.error = message->get<std::string>();
    // The model sees a failure wrapped, for example {"error":{"code":"solving","message":"..."}},
    // while the finished event carries only the message text.
    result_text = json::dump(Json{{"error", std::move(outcome.value)}});
  }
  send_event(events_, std::move(finished));
  message_list_.push_back(tool_message(call.id, cut_tool_result(std::move(result_text))));
  return ok_status();
}

// The order of the checks matters. Unusable arguments are refused first, even for stop_solver;
// stop_solver then has to pass before the solving check, which would otherwise block it during the
// very calculation it is meant to end.
Result<CallValue> Turn::work_out_call(const std::string& name, Json arguments) {
  if (arguments.is_null()) return CallValue{false, error_value("invalid_arguments", kInvalidArgumentsMessage)};
  if (name == kStopSolverTool) {
    // Deliberately not raced: a stop already on its way should be seen through.
    return from_bridge(request_solver_stop(bridge_, save_results_of(arguments)));
  }
  // The live state is asked as well, since a calculation may begin after the turn started with the
  // full tool list.
  if ((solving_at_start_ || bridge_.long_running_active()) && name != "create_project")
    return CallValue{false, error_value("solving", kSolvingMessage)};
  for (const std::string& change_tool : change_tools_) {
    if (change_tool == name) return queue_change(name, std::move(arguments));
  }
  return call_tool(name, std::move(arguments));
}

Result<CallValue> Turn::queue_change(const std::string& name, Json arguments) {
  auto previewed = raced_bridge_call(cancel_, [&](const CancelSignal& signal) {
    return preview_change(bridge_, name, std::move(arguments), signal);
  });
  if (!previewed) return cancelled_error();
  if (!previewed->ok()) return from_bridge(std::move(*previewed));

  Json preview = std::move(*previewed).value();
  // Runs before the operation is built, so that the operation is made from the preview with its
  // warning, and before the push, so the preview is compared with earlier ones only.
  warn_new_project(queued_previews_, preview);
  // The size before the push equals the index this preview is about to take: 0 for the first, 1
  // for the second.
  Operation op = operation_from_preview(queued_previews_.size(), preview);
  queued_previews_.push_back(std::move(preview));
  return CallValue{true, queued_tool_result(op)};
}

Result<CallValue> Turn::call_tool(const std::string& name, Json arguments) {
  const auto timeout = tool_timeout(bridge_.timeouts, name);
  auto answer = raced_bridge_call(cancel_, [&](const CancelSignal& signal) {
    return call_bridge_tool(bridge_, name, std::move(arguments), timeout, signal);
  });
  if (!answer) return cancelled_error();
  return from_bridge(std::move(*answer));
}

// The result text of a successful call; a screenshot in it is moved out of the text and
// attached to the follow-up message instead.
std::string Turn::success_text(Json value) {
  if (value.is_object()) {
    auto it = value.find("image_data_url");
    if (it != value.end()) {
      // Moved out before the erase, which ends the iterator's validity. Taking the image out here
      // also keeps it clear of the length limit that cut_tool_result applies to the text. An image
      // that isn't a string is removed and nothing is attached.
      Json image = std::move(*it);
      value.erase(it);
      if (image.is_string()) {
        screenshots_.push_back({text_or(value, "plot", "the current view"), image.get<std::string>()});
        value["screenshot"] = "attached after the tool results";
      }
    }
  }
  return json::dump(value);
}

// Gathers the screenshots of one reply into a single user message, with the labels in the same
// order as the images, for example "plot A, plot B". Without screenshots it adds nothing.
void Turn::append_screenshot_message() {
  if (screenshots_.empty()) return;
  std::string labels;
  std::vector<std::string> images;
  images.reserve(screenshots_.size());
  for (Screenshot& shot : screenshots_) {
    if (!labels.empty()) labels += ", ";
    labels += shot.label;
    images.push_back(std::move(shot.data_url));
  }
  screenshots_.clear();
  message_list_.push_back(user_message(
      "[Zephlor] Screenshot of the FLOEFD window showing " + labels + ". Read it for the user.", std::move(images)));
}

// Moves the messages and previews out, leaving the Turn spent; run calls it once, as its last
// step. Screenshot messages belong to the moved range, so they are part of the outcome too.
TurnOutcome Turn::outcome() {
  TurnOutcome outcome;
  outcome.messages.assign(std::make_move_iterator(message_list_.begin() + static_cast<std::ptrdiff_t>(turn_start_)),
                          std::make_move_iterator(message_list_.end()));
  outcome.changes = std::move(queued_previews_);
  return outcome;
}

}  // namespace

Result<TurnOutcome> run_agent_turn(AiSettings settings, std::vector<Message> history, std::string text,
                                   std::vector<std::string> images, bool concise, Channel& on_event,
                                   Bridge& bridge, CancelSignal cancel) {
  // Declared before the Turn, which keeps a reference to it, so it is destroyed after it.
  TurnCancel turn_cancel(cancel);
  Turn turn(on_event, bridge, turn_cancel);
  return turn.run(settings, std::move(history), std::move(text), std::move(images), concise);
}

Result<std::string> session_note(Bridge& bridge, const CancelSignal& cancel) {
  TurnCancel turn_cancel(cancel);
  return make_session_note(bridge, turn_cancel);
}

void warn_new_project(const std::vector<Json>& queued_previews, Json& preview) {
  const Json* creator = nullptr;
  // Searches from the newest preview back, because the latest activated project is the one later
  // changes land in. If A and then B were created and activated, the warning names B.
  for (auto it = queued_previews.rbegin(); it != queued_previews.rend(); ++it) {
    if (member_is_text(*it, "op", "project") && member_is_text(*it, "action", "create") &&
        member_is_true(*it, "activate")) {
      creator = &*it;
      break;
    }
  }
  // Previews that are themselves about a project get no warning.
  if (!creator || member_is_text(preview, "op", "project")) return;
  // Anything but an object or null has nowhere to carry a warning; it stays as it is.
  if (!preview.is_object() && !preview.is_null()) return;

  std::string note = "Applies to the new project '" + text_or(*creator, "name", "new project") +
                     "' once it is created; current values and warnings shown here come from the project that is "
                     "active now.";
  if (preview.is_null()) preview = Json::object();
  // A reference into preview: indexing creates the member if it is missing, and anything there
  // that isn't an array is replaced, so the push below works on an array.
  Json& warnings = preview["warnings"];
  if (!warnings.is_array()) warnings = Json::array();
  warnings.push_back(std::move(note));
}

std::string cut_tool_result(std::string text) {
  if (text.size() <= kToolResultLimit) return text;
  // text[end] is the first byte to be dropped. While it is a UTF-8 continuation byte, the cut
  // would split a character, so end moves back to that character's first byte. A three-byte
  // character at 39999 to 40001 moves end from 40000 to 39999 and is dropped whole.
  std::size_t end = kToolResultLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // The suffix comes on top of the cut text, so the result can be longer than kToolResultLimit by
  // the suffix's length.
  text.resize(end);
  text += kTruncationSuffix;
  return text;
}

Json parse_tool_arguments(std::string_view text) {
  if (is_blank(text)) return Json::object();
  auto parsed = json::parse(text);
  // Null marks the failure, and work_out_call turns it into an invalid_arguments error. The
  // literal text null parses to the same value and is refused the same way.
  if (!parsed.ok()) return nullptr;
  return std::move(parsed).value();
}

}  // namespace zephlor
