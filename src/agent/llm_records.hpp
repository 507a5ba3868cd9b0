// The records that travel to and from the chat-completions service: the request body
// (written only) and the streamed answer pieces and the speech transcript (read only).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace zephlor {

// The body of one chat-completions request. Written as compact JSON: "model",
// "messages", "tools" (left out when empty), "temperature", "stream".
struct ChatRequest {
  std::string_view model;
  std::vector<nlohmann::json> messages;
  std::span<const nlohmann::json> tools;
  float temperature = 0.2f;
  bool stream = true;
};

std::string chat_request_to_json(const ChatRequest& request);

struct FunctionDelta {
  std::optional<std::string> name;       // the next piece of the tool's name
  std::optional<std::string> arguments;  // the next piece of the arguments' JSON text
};

struct ToolCallDelta {
  std::uint64_t index = 0;  // which tool call of the answer this piece belongs to
  std::optional<std::string> id;
  std::optional<FunctionDelta> function;
};

struct Delta {
  std::optional<std::string> content;
  std::vector<ToolCallDelta> tool_calls;
};

struct ChunkChoice {
  Delta delta;
};

// One streamed answer piece, the payload of one "data:" line.
struct Chunk {
  std::vector<ChunkChoice> choices;
};

// The speech-recognition answer.
struct Transcript {
  std::string text;
};

constexpr auto json_record(json::Tag<ChatRequest>) {
  return json::record<ChatRequest>("ChatRequest", json::field("model", &ChatRequest::model),
                                   json::field("messages", &ChatRequest::messages),
                                   json::field("tools", &ChatRequest::tools).skip_empty(),
                                   json::field("temperature", &ChatRequest::temperature),
                                   json::field("stream", &ChatRequest::stream));
}
constexpr auto json_record(json::Tag<FunctionDelta>) {
  return json::record<FunctionDelta>("FunctionDelta", json::field("name", &FunctionDelta::name),
                                     json::field("arguments", &FunctionDelta::arguments));
}
constexpr auto json_record(json::Tag<ToolCallDelta>) {
  return json::record<ToolCallDelta>("ToolCallDelta", json::field("index", &ToolCallDelta::index).defaulted(),
                                     json::field("id", &ToolCallDelta::id),
                                     json::field("function", &ToolCallDelta::function));
}
constexpr auto json_record(json::Tag<Delta>) {
  return json::record<Delta>("Delta", json::field("content", &Delta::content),
                             json::field("tool_calls", &Delta::tool_calls).defaulted());
}
constexpr auto json_record(json::Tag<ChunkChoice>) {
  return json::record<ChunkChoice>("ChunkChoice", json::field("delta", &ChunkChoice::delta).defaulted());
}
constexpr auto json_record(json::Tag<Chunk>) {
  return json::record<Chunk>("Chunk", json::field("choices", &Chunk::choices).defaulted());
}
constexpr auto json_record(json::Tag<Transcript>) {
  return json::record<Transcript>("Transcript", json::field("text", &Transcript::text));
}

// Strict readers; error texts end with " at line L column C".
Result<Chunk> read_chunk(std::string_view payload);
Result<Transcript> read_transcript(std::string_view body);

}  // namespace zephlor
