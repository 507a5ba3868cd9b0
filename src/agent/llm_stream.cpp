/*
 * Builds the service's messages from a conversation and folds the streamed answer back into one
 * assistant message. A StreamAssembler carries the state between calls: feed_stream_bytes cuts
 * received pieces into lines, parse_stream_line adds each line's chunk to the content and tool
 * calls, and finish_stream handles the leftover bytes. Pieces must be fed in arrival order, and
 * finish_stream comes last because it moves the collected state out.
 */
#include "agent/llm_stream.hpp"

#include "agent/llm_records.hpp"
#include "lib/http.hpp"
#include "lib/json.hpp"
#include "lib/text.hpp"

namespace zephlor {

namespace {

nlohmann::json content_parts(const std::string& text, const std::vector<std::string>& images) {
  nlohmann::json parts = nlohmann::json::array();
  parts.push_back({{"type", "text"}, {"text", text}});
  for (const auto& url : images) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
  return parts;
}

// A received line as text: invalid UTF-8 replaced, white space trimmed at both ends.
std::string_view line_text(std::string_view bytes, std::string& scratch) {
  // The result points into bytes or, after a repair, into scratch, so it is valid only while that
  // storage stays unchanged.
  if (is_valid_utf8(bytes)) return trim_whitespace(bytes);
  scratch = utf8_lossy(bytes);
  return trim_whitespace(scratch);
}

}  // namespace

std::vector<nlohmann::json> api_messages(const std::vector<Message>& messages) {
  std::vector<nlohmann::json> out(messages.size());
  std::size_t user_count = 0;
  // Walking from newest to oldest makes user_count the rank of a user message by age, while out[i]
  // keeps the conversation's order. With five user messages the oldest two reach counts 5 and 4,
  // so their images become a note.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const Message& m = messages[i];
    // The value form without images, built without copying them.
    Message bare{m.role, m.content, m.tool_calls, m.tool_call_id, {}};
    nlohmann::json value = message_to_value(bare);
    if (m.role == "user") ++user_count;
    if (!m.images.empty()) {
      const std::string text = m.content.value_or("");
      if (user_count <= 3) {
        value["content"] = content_parts(text, m.images);
      } else {
        value["content"] = text + "\n[" + std::to_string(m.images.size()) +
                           " image(s) attached earlier, not sent again]";
      }
    }
    out[i] = std::move(value);
  }
  return out;
}

Status<> feed_stream_bytes(StreamAssembler& stream, std::string_view bytes) {
  std::string scratch;
  std::size_t pos = 0;
  if (!stream.buffer.empty()) {
    // Complete the line begun by an earlier piece.
    std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      stream.buffer.append(bytes);
      return ok_status();
    }
    stream.buffer.append(bytes.substr(0, lf + 1));
    // The buffer has to be empty again before the tail of this piece is appended below. A
    // moved-from string has no guaranteed content, hence the explicit clear.
    std::string line = std::move(stream.buffer);
    stream.buffer.clear();
    if (auto st = parse_stream_line(stream, line_text(line, scratch)); !st) return st;
    pos = lf + 1;
  }
  // Whole lines straight from the piece; only the unterminated tail is kept.
  for (std::size_t lf; (lf = bytes.find('\n', pos)) != std::string_view::npos; pos = lf + 1)
    if (auto st = parse_stream_line(stream, line_text(bytes.substr(pos, lf + 1 - pos), scratch)); !st) return st;
  // The tail is kept as raw bytes, so a character split between two pieces is checked for UTF-8
  // only when its line is whole. Feeding "data: a" and then "b\ndata" handles the line "data: ab"
  // and leaves "data" here.
  stream.buffer.append(bytes.substr(pos));
  return ok_status();
}

Status<> parse_stream_line(StreamAssembler& stream, std::string_view line) {
  if (line.substr(0, 5) != "data:") return ok_status();
  std::string_view payload = trim_whitespace(line.substr(5));
  if (payload == "[DONE]") {
    stream.done = true;
    return ok_status();
  }
  auto chunk = read_chunk(payload);
  if (!chunk) return make_err("Unreadable stream chunk: " + chunk.error());
  for (ChunkChoice& choice : chunk->choices) {
    if (choice.delta.content) stream.content += *choice.delta.content;
    for (ToolCallDelta& piece : choice.delta.tool_calls) {
      // The index comes from the stream and sets the list's size below, so it must be checked
      // before the list grows.
      if (piece.index >= max_stream_tool_calls)
        return make_err("Unreadable stream chunk: tool call index " + std::to_string(piece.index) +
                        " is above the limit of " + std::to_string(max_stream_tool_calls - 1));
      while (stream.tool_calls.size() <= piece.index) stream.tool_calls.push_back(ToolCall{"", "function", {}});
      // Indexes may skip ahead: a first piece with index 2 creates entries 0, 1 and 2, and the
      // first two stay blank until their own pieces arrive.
      ToolCall& call = stream.tool_calls[piece.index];
      // An id replaces the earlier one, while name and arguments arrive in fragments and are
      // appended. An empty id in a later piece must not erase the one already known.
      if (piece.id && !piece.id->empty()) call.id = std::move(*piece.id);
      if (piece.function) {
        if (piece.function->name) call.function.name += *piece.function->name;
        if (piece.function->arguments) call.function.arguments += *piece.function->arguments;
      }
    }
  }
  return ok_status();
}

Result<Message> finish_stream(StreamAssembler&& stream) {
  std::string scratch;
  std::string rest = std::move(stream.buffer);
  stream.buffer.clear();
  // The last line may lack its newline. An empty rest is harmless, since it does not start with
  // "data:".
  auto st = parse_stream_line(stream, line_text(rest, scratch));
  if (!st) return Err{std::move(st).error()};
  if (!stream.done && stream.content.empty() && stream.tool_calls.empty())
    return make_err("the stream ended before any answer arrived");
  Message message;
  message.role = "assistant";
  // An empty answer text leaves content unset instead of storing an empty string.
  if (!stream.content.empty()) message.content = std::move(stream.content);
  if (!stream.tool_calls.empty()) message.tool_calls = assign_call_ids(std::move(stream.tool_calls));
  return message;
}

// The position makes the generated ids distinct from each other: ids "a", "", "" become "a",
// "call_1", "call_2".
std::vector<ToolCall> assign_call_ids(std::vector<ToolCall> calls) {
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].id.empty()) calls[i].id = "call_" + std::to_string(i);
  return calls;
}

}  // namespace zephlor
