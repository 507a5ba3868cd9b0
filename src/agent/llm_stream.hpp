// Turning a conversation into request messages, and the assembler that reads the
// streamed answer (server-sent event lines carrying chunk records) into one message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "changeset/message.hpp"
#include "lib/result.hpp"

namespace zephlor {

// The most tool calls one answer may carry; a piece with a higher index is refused
// instead of growing the list without limit.
inline constexpr std::size_t max_stream_tool_calls = 256;

// The state of one streamed answer.
struct StreamAssembler {
  std::string buffer;  // bytes after the last complete line
  std::string content;
  std::vector<ToolCall> tool_calls;  // position i holds the pieces with index i
  bool done = false;                 // a "[DONE]" line has been seen
};

// The service's form of each message, oldest first. Images are sent as content parts for
// the three newest user messages; older ones get a note instead.
std::vector<nlohmann::json> api_messages(const std::vector<Message>& messages);

// Appends one received piece and handles every complete line in it.
Status<> feed_stream_bytes(StreamAssembler& stream, std::string_view bytes);
// Handles one trimmed line: "data:" lines only; "[DONE]" marks the end but reading goes on.
Status<> parse_stream_line(StreamAssembler& stream, std::string_view line);
// Handles the unterminated rest and returns the assistant message.
Result<Message> finish_stream(StreamAssembler&& stream);
// Fills every empty id with "call_{position}".
std::vector<ToolCall> assign_call_ids(std::vector<ToolCall> calls);

}  // namespace zephlor
