// The AI summary of a text, offered when an answer is added to a note.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "lib/settings.hpp"

namespace zephlor {

class Dispatcher;
struct AppState;

// The system instruction of every summary request.
extern const std::string_view summary_prompt;

// One non-streamed-to-anyone chat completion: the instruction and `text`, no tools, no
// history. Replies the answer trimmed; an answer without text fails.
Result<std::string> summarize_text(const AiSettings& ai, const std::string& text);
// The command body: the connection values come from the saved settings.
Result<std::string> note_summarize(AppState& state, const std::string& text);

void register_note_summary_commands(Dispatcher& dispatcher);

}  // namespace zephlor
