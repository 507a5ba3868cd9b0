#include "agent/llm_records.hpp"

#include <charconv>

namespace zephlor {

std::string chat_request_to_json(const ChatRequest& request) {
  auto append_value = [](std::string& out, const nlohmann::json& v) {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = "{\"model\":";
  json::append_quoted(out, request.model);
  out += ",\"messages\":[";
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i > 0) out += ',';
    append_value(out, request.messages[i]);
  }
  out += ']';
  if (!request.tools.empty()) {
    out += ",\"tools\":[";
    for (std::size_t i = 0; i < request.tools.size(); ++i) {
      if (i > 0) out += ',';
      append_value(out, request.tools[i]);
    }
    out += ']';
  }
  // The shortest text that reads back as the same single-precision value: 0.2, not the
  // digits the value shows once widened to double.
  char number[32];
  auto [end, ec] = std::to_chars(number, number + sizeof number, request.temperature);
  out += ",\"temperature\":";
  out.append(number, ec == std::errc() ? end : number);
  out += request.stream ? ",\"stream\":true}" : ",\"stream\":false}";
  return out;
}

Result<Chunk> read_chunk(std::string_view payload) { return json::from_json<Chunk>(payload); }

Result<Transcript> read_transcript(std::string_view body) { return json::from_json<Transcript>(body); }

}  // namespace zephlor
