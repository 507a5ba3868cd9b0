/*
 * Builds chat messages and converts them between the struct, compact text and a JSON value; the
 * text form, the value form and the reader all rely on the member lists declared beside the types.
 */
#include "changeset/message.hpp"

namespace zephlor {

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
  json::append_json(out, message);
}

std::string message_to_json(const Message& message) {
  // Bodies can carry several large images: size the buffer once.
  std::size_t size = 64 + message.role.size();
  // The additions leave room for quotes, commas and key text; a low estimate, from escaping or
  // tool calls, costs only another allocation.
  if (message.content) size += message.content->size() + 16;
  for (const std::string& image : message.images) size += image.size() + 3;
  std::string out;
  out.reserve(size);
  append_message_json(out, message);
  return out;
}

nlohmann::json message_to_value(const Message& message) { return json::to_value(message); }

Result<Message> message_from_json(std::string_view text) { return json::from_json<Message>(text); }

}  // namespace zephlor
