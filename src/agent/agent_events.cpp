/*
 * Turns an agent event into one JSON object and sends it as text on a channel. send_event hands
 * the event to event_to_json, which opens the object, writes the tag from event_type, lets the
 * matching write_fields overload add its members to the same writer, and closes the object. Tag
 * and members come from two separate visits of the variant, so a new alternative needs an entry in
 * both.
 */
#include "agent/agent_events.hpp"

#include <exception>
#include <utility>

#include "lib/json.hpp"

namespace zephlor {

namespace {

// Joins several lambdas into one visitor. The using declaration puts their call operators into a
// single overload set, so std::visit picks one by the alternative's type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Empty on purpose: the visit in event_to_json must compile for each alternative. The result here
// is just {"type":"started"}.
void write_fields(json::Writer&, const StartedEvent&) {}
void write_fields(json::Writer&, const DoneEvent&) {}

void write_fields(json::Writer& w, const ToolStartedEvent& e) {
  w.key("call_id");
  w.string(e.call_id);
  w.key("name");
  w.string(e.name);
  w.key("arguments");
  w.value(e.arguments);
}

void write_fields(json::Writer& w, const ToolFinishedEvent& e) {
  w.key("call_id");
  w.string(e.call_id);
  w.key("name");
  w.string(e.name);
  w.key("ok");
  w.boolean(e.ok);
  if (e.error) {
    w.key("error");
    w.string(*e.error);
  }
}

void write_fields(json::Writer& w, const DeltaEvent& e) {
  w.key("content");
  w.string(e.content);
}

void write_fields(json::Writer& w, const MessageEvent& e) {
  w.key("content");
  w.string(e.content);
}

void write_fields(json::Writer& w, const ChangeSetEvent& e) {
  w.key("change_set");
  json::write(w, e.change_set);
}

void write_fields(json::Writer& w, const ErrorEvent& e) {
  w.key("message");
  w.string(e.message);
}

}  // namespace

std::string_view event_type(const AgentEvent& event) {
  // There is no catch-all lambda, so an alternative without a tag stops the build.
  return std::visit(Overloaded{
                        [](const StartedEvent&) { return std::string_view("started"); },
                        [](const ToolStartedEvent&) { return std::string_view("tool_started"); },
                        [](const ToolFinishedEvent&) { return std::string_view("tool_finished"); },
                        [](const DeltaEvent&) { return std::string_view("delta"); },
                        [](const MessageEvent&) { return std::string_view("message"); },
                        [](const ChangeSetEvent&) { return std::string_view("change_set"); },
                        [](const ErrorEvent&) { return std::string_view("error"); },
                        [](const DoneEvent&) { return std::string_view("done"); },
                    },
                    event);
}

Result<std::string> event_to_json(AgentEvent event) {
  try {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(event_type(event));
    std::visit([&w](const auto& e) { write_fields(w, e); }, event);
    w.end_object();
    return out;
  } catch (const std::exception& e) {
    // An exception thrown while writing becomes an error result, which send_event drops without
    // sending a partial object.
    return make_err(e.what());
  }
}

void send_event(Channel& channel, AgentEvent event) {
  auto text = event_to_json(std::move(event));
  if (!text.ok()) return;
  (void)channel.send_text(std::move(text).value());
}

}  // namespace zephlor
