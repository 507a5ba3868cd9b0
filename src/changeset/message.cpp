#include "changeset/message.hpp"

#include "changeset/json_text.hpp"

namespace zephlor {

namespace {

using json = nlohmann::json;
using changeset_detail::append_string;

void append_tool_call(std::string& out, const ToolCall& call) {
  out += "{\"id\":";
  append_string(out, call.id);
  out += ",\"type\":";
  append_string(out, call.type);
  out += ",\"function\":{\"name\":";
  append_string(out, call.function.name);
  out += ",\"arguments\":";
  append_string(out, call.function.arguments);
  out += "}}";
}

}  // namespace

Message new_message(std::string_view role, std::string_view content) {
  Message m;
  m.role = std::string(role);
  m.content = std::string(content);
  return m;
}

Message tool_message(std::string_view call_id, std::string content) {
  Message m;
  m.role = "tool";
  m.content = std::move(content);
  m.tool_call_id = std::string(call_id);
  return m;
}

void append_message_json(std::string& out, const Message& message) {
  out += "{\"role\":";
  append_string(out, message.role);
  if (message.content) {
    out += ",\"content\":";
    append_string(out, *message.content);
  }
  if (message.tool_calls) {
    out += ",\"tool_calls\":[";
    for (std::size_t i = 0; i < message.tool_calls->size(); ++i) {
      if (i) out.push_back(',');
      append_tool_call(out, (*message.tool_calls)[i]);
    }
    out.push_back(']');
  }
  if (message.tool_call_id) {
    out += ",\"tool_call_id\":";
    append_string(out, *message.tool_call_id);
  }
  if (!message.images.empty()) {
    out += ",\"images\":[";
    for (std::size_t i = 0; i < message.images.size(); ++i) {
      if (i) out.push_back(',');
      append_string(out, message.images[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

std::string message_to_json(const Message& message) {
  std::size_t size = 64 + message.role.size();
  if (message.content) size += message.content->size() + 16;
  for (const std::string& image : message.images) size += image.size() + 3;
  std::string out;
  out.reserve(size);
  append_message_json(out, message);
  return out;
}

json message_to_value(const Message& message) {
  json out = json::object();
  out["role"] = message.role;
  if (message.content) out["content"] = *message.content;
  if (message.tool_calls) {
    json calls = json::array();
    for (const ToolCall& call : *message.tool_calls) {
      calls.push_back(json{{"id", call.id},
                           {"type", call.type},
                           {"function",
                            {{"name", call.function.name}, {"arguments", call.function.arguments}}}});
    }
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  if (!message.images.empty()) out["images"] = message.images;
  return out;
}

// Interim reader until the strict record reader lands: same results for
// well-formed bodies, looser error texts.
Result<Message> message_from_json(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return make_err("invalid JSON at line 1 column 0");
  if (!value.is_object()) return make_err("invalid type, expected struct Message at line 1 column 0");
  Message m;
  if (!value.contains("role") || !value["role"].is_string())
    return make_err("missing field `role` at line 1 column 0");
  m.role = value["role"].get<std::string>();
  if (value.contains("content") && value["content"].is_string())
    m.content = value["content"].get<std::string>();
  if (value.contains("tool_call_id") && value["tool_call_id"].is_string())
    m.tool_call_id = value["tool_call_id"].get<std::string>();
  if (value.contains("images") && value["images"].is_array())
    for (const json& i : value["images"]) m.images.push_back(i.get<std::string>());
  if (value.contains("tool_calls") && value["tool_calls"].is_array()) {
    m.tool_calls.emplace();
    for (const json& c : value["tool_calls"]) {
      ToolCall call;
      call.id = c.value("id", "");
      call.type = c.value("type", "function");
      if (c.contains("function")) {
        call.function.name = c["function"].value("name", "");
        call.function.arguments = c["function"].value("arguments", "");
      }
      m.tool_calls->push_back(std::move(call));
    }
  }
  return m;
}

}  // namespace zephlor
