/*
 * Writes request bodies and reads answer chunks and transcripts through the json_record field
 * tables declared with the record types.
 */
#include "agent/llm_records.hpp"

namespace zephlor {

std::string chat_request_to_json(const ChatRequest& request) { return json::to_json(request); }

Result<Chunk> read_chunk(std::string_view payload) { return json::from_json<Chunk>(payload); }

Result<Transcript> read_transcript(std::string_view body) { return json::from_json<Transcript>(body); }

}  // namespace zephlor
