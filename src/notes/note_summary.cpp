/*
 * Condenses a text into a short note through one chat completion with a fixed instruction. The
 * command handler fetches the state and the text argument, note_summarize takes a copy of the
 * saved connection settings, and summarize_text sends the request and trims the answer. A failure
 * at any step ends the command with that step's error text.
 */
#include "notes/note_summary.hpp"

#include <mutex>

#include "agent/llm_client.hpp"
#include "commands/args.hpp"
#include "lib/ai_connection.hpp"
#include "state/app_state.hpp"
#include "lib/text.hpp"

namespace zephlor {

// The extern declaration in the header gives this constant external linkage; without it, a
// namespace-scope const would be private to this source file.
const std::string_view summary_prompt =
    "Rewrite the text the user sends as a short Markdown note for later reference. Keep only what is worth "
    "looking up again: results, values with units, settings, menu paths, steps and caveats, as headings-free "
    "bullet points or a short numbered list. Keep numbers, units, names, code and formulas exactly. No "
    "introduction, no closing remarks, no questions. Write in the language of the text.";

Result<std::string> summarize_text(const AiSettings& ai, const std::string& text) {
  auto client = build_http_client(ai);
  if (!client) return make_err(client.error());
  std::vector<Message> messages;
  messages.push_back(Message{"system", std::string(summary_prompt), std::nullopt, std::nullopt, {}});
  messages.push_back(Message{"user", text, std::nullopt, std::nullopt, {}});
  // The client names the service in its texts and checks the key before sending.
  auto answer = stream_chat_completion(ai, *client, messages, {});
  if (!answer) return make_err(std::move(answer).error());
  // Missing content is treated as empty text, so it and an answer of nothing but white space both
  // end in the error below.
  std::string summary(trim_whitespace(answer->content.value_or("")));
  if (summary.empty()) return make_err(std::string("AI 返回的摘要为空。"));
  return summary;
}

Result<std::string> note_summarize(AppState& state, const std::string& text) {
  AiSettings saved;
  {
    // The lock covers only the copy. The request runs after it is released, so a slow answer does
    // not keep other users of the settings waiting.
    std::lock_guard lock(state.settings->mu);
    saved = state.settings->value.ai;
  }
  return summarize_text(builtin_ai_settings(saved, state.access_key), text);
}

void register_note_summary_commands(Dispatcher& dispatcher) {
  dispatcher.add("note_summarize", RunMode::async, [](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    auto text = args.string("text");
    if (!text) return reject_text(text.error());
    auto summary = note_summarize(**state, *text);
    if (!summary) return reject_text(summary.error());
    return json_string(*summary);
  });
}

}  // namespace zephlor
