/*
 * Sends one chat completion request and returns the model's reply as a Message.
 * stream_chat_completion builds the request, lets http_stream feed the reply piece by piece into a
 * StreamAssembler, and has finish_stream turn that into the message. The head handler notes a
 * failure status, and the body handler then collects the bytes as error text instead.
 */
#include "agent/llm_client.hpp"

#include "agent/llm_records.hpp"
#include "agent/llm_stream.hpp"
#include "lib/ai_connection.hpp"
#include "lib/text.hpp"

namespace zephlor {

std::string chat_completions_url(const AiSettings& ai) {
  // Drops all trailing slashes, so bases ending in /v1, /v1/ and /v1// all give
  // /v1/chat/completions.
  std::string_view base = ai.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/chat/completions";
}

namespace {

HttpRequest chat_request(const AiSettings& ai, const std::vector<Message>& messages,
                         const std::vector<nlohmann::json>& tools) {
  HttpRequest req;
  req.method = "POST";
  req.url = chat_completions_url(ai);
  req.headers.emplace_back("Authorization", "Bearer " + ai.api_key);
  if (!ai.device_id.empty()) req.headers.emplace_back("X-Device-Id", ai.device_id);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = chat_request_to_json(ChatRequest{ai.model, api_messages(messages), tools});
  // The conversation and its images go to this service only.
  req.same_origin_redirects = true;
  return req;
}

}  // namespace

Result<Message> stream_chat_completion(const AiSettings& ai, const HttpClient& client,
                                       const std::vector<Message>& messages,
                                       const std::vector<nlohmann::json>& tools, const CancelSignal& cancel) {
  const std::string name = ai_service_name(ai);
  // A key of blanks only counts as missing, and no request is made.
  if (trim_whitespace(ai.api_key).empty()) return make_err(missing_key_message(ai));

  // A success streams into the assembler; a failure status collects its body for the text.
  StreamAssembler stream;
  std::optional<int> failed_status;
  std::string error_body;
  HttpHeadHandler on_head = [&](const HttpHead& head) -> Status<> {
    // Recorded without failing, so that the body is still read for the error message. The body
    // handler relies on this having run first.
    if (head.status < 200 || head.status > 299) failed_status = head.status;
    return ok_status();
  };
  HttpBodyHandler on_body = [&](std::string_view piece) -> Status<> {
    if (failed_status) {
      error_body.append(piece);
      return ok_status();
    }
    return feed_stream_bytes(stream, piece);
  };

  auto head = http_stream(client, chat_request(ai, messages, tools), on_body, cancel, on_head);
  if (!head) {
    const HttpFailure& f = head.error();
    switch (f.stage) {
      case HttpFailure::Stage::cancelled:
        return make_err("cancelled");
      case HttpFailure::Stage::rejected:
        return make_err(name + ": " + error_chain_text(f.error));
      case HttpFailure::Stage::send:
        return make_err("请求 " + name + " 失败：" + error_chain_text(f.error));
      case HttpFailure::Stage::body:
        if (failed_status) {
          // Leaves the switch for the status message below: the service's status says more than
          // the broken read.
          error_body.clear();  // an unreadable error body counts as empty
          break;
        }
        return make_err(name + " 的数据流中断：" + error_chain_text(f.error));
    }
  }
  if (failed_status)
    return make_err(name + " 返回了 " + http_status_text(*failed_status) + "：" +
                    error_body_message(utf8_lossy(error_body)));

  // Reached only after a 2xx status and a complete read.
  auto message = finish_stream(std::move(stream));
  if (!message) return make_err(name + ": " + message.error());
  return message;
}

}  // namespace zephlor
