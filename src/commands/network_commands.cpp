/*
 * Checks the network path to the site and the AI service, and turns a voice recording into text.
 * Both jobs send through one helper that times the answer up to its head and reads a body only
 * when the caller wants it. In the connection test each probe turns its own failure into a row
 * marked not ok, so one dead service does not hide the other; only a client that cannot be built
 * fails the whole test. The transcription instead stops at its first problem and returns that as
 * an error text. The AI settings are merged with the access key before either job uses them.
 */
#include "commands/network_commands.hpp"

#include <mutex>

#include "agent/llm_records.hpp"
#include "commands/args.hpp"
#include "lib/ai_connection.hpp"
#include "state/app_state.hpp"
#include "lib/http.hpp"
#include "lib/json.hpp"
#include "lib/site.hpp"
#include "lib/text.hpp"

namespace zephlor {

namespace {

using Clock = std::chrono::steady_clock;

// A plain page of the site that answers any GET.
constexpr std::string_view kSiteProbePath = "/";

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The cast drops the fraction: 1999 microseconds give "1".
std::string millis_since(Clock::time_point start, Clock::time_point end) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// One answered request. The time runs from just before the send to the arrival of the head.
struct Answer {
  HttpHead head;
  std::string body;  // empty unless asked for; a body that broke off counts as empty
  std::string ms;
  std::optional<ErrorChain> body_error;  // why the body broke off
};

// Which answers' bodies a request reads.
using BodyWanted = bool (*)(int status);
bool every_body(int) { return true; }
bool no_body(int) { return false; }
bool busy_body(int status) { return status == 503; }

// Sends the request; fails only when no head arrived. A body is read only when asked for.
Result<Answer, HttpFailure> send_for_answer(const HttpClient& client, HttpRequest request, BodyWanted wanted) {
  // Decided once the head is known, so the choice can depend on the status.
  request.read_body = [wanted](const HttpHead& head) { return wanted(head.status); };
  Answer answer;
  std::optional<Clock::time_point> head_at;
  HttpHeadHandler on_head = [&](const HttpHead& head) -> Status<> {
    // Also serves as the proof that a head arrived, which the failure branch below relies on.
    head_at = Clock::now();
    answer.head = head;
    return ok_status();
  };
  HttpBodyHandler on_body = [&](std::string_view piece) -> Status<> {
    answer.body.append(piece);
    return ok_status();
  };
  const Clock::time_point start = Clock::now();
  auto done = http_stream(client, request, on_body, {}, on_head);
  if (!done) {
    // Without a head there is no status to report, so the request counts as failed. Once a head is
    // in, a break in the body still yields an answer.
    if (!head_at) return Err{std::move(done).error()};
    // Drops the part that did arrive, so no caller parses half a text; `body_error` tells this
    // case from a body that really was empty.
    answer.body.clear();
    answer.body_error = std::move(done).error().error;
  }
  // Uses the moment of the head, so a slow body does not lengthen the reported time.
  answer.ms = millis_since(start, head_at.value_or(Clock::now()));
  return answer;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string site_row_name() { return "网站（" + api_host(site_base_url()) + "）"; }

}  // namespace

std::string connection_rows_json(const std::vector<ConnectionRow>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows)
    out.push_back(nlohmann::ordered_json{{"name", row.name}, {"ok", row.ok}, {"detail", row.detail}});
  // Writes one compact line. The replace handler puts U+FFFD in place of invalid UTF-8, which dump
  // would otherwise throw on, and details can carry text from outside.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ConnectionRow probe_site(const AiSettings& ai, const NetworkLimits& limits) {
  // Starts as not ok, so each early return below is already a failed row and only the success
  // branch has to change it.
  ConnectionRow row{site_row_name(), false, {}};
  auto client = build_http_client(ai);
  if (!client) {
    row.detail = client.error();
    return row;
  }
  HttpRequest request;
  request.url = site_base_url() + std::string(kSiteProbePath);
  request.timeout = limits.site_probe;
  auto answer = send_for_answer(*client, std::move(request), no_body);
  if (!answer) {
    row.detail = "无法连接（" + answer.error().error.own_text() + "）。";
  } else if (!is_success(answer->head.status)) {
    // Any status outside 200 to 299 leaves the row not ok even though the site answered: a 404 is
    // shown as reachable, with its status and time.
    row.detail = "可以连接，但返回了 " + http_status_text(answer->head.status) + "（" + answer->ms + " ms）。";
  } else {
    row.ok = true;
    row.detail = "已连接，耗时 " + answer->ms + " ms。";
  }
  return row;
}

namespace {

// A proxy field of nothing but whitespace counts as no address given.
std::string proxy_mode_text(const AiSettings& ai) {
  if (!ai.use_proxy) return "直连，不使用代理";
  return trim_whitespace(ai.proxy).empty() ? "系统代理或直连" : "代理";
}

HttpRequest models_request(std::string_view base, const NetworkLimits& limits) {
  HttpRequest request;
  request.url = without_trailing_slashes(base) + "/models";
  request.timeout = limits.ai_probe;
  return request;
}

ConnectionRow keyed_probe(const AiSettings& ai, const HttpClient& client, const NetworkLimits& limits) {
  ConnectionRow row{"AI 服务", false, {}};
  const std::string host = api_host(ai.base_url);
  HttpRequest request = models_request(ai.base_url, limits);
  request.headers.emplace_back("Authorization", "Bearer " + ai.api_key);
  // Sent only when there is an id, so the header never goes out empty.
  if (!ai.device_id.empty()) request.headers.emplace_back("X-Device-Id", ai.device_id);
  const bool builtin = ai.provider == "builtin";
  // The builtin service explains a refusal in the body, which the row shows. For other providers
  // the status alone picks the text, so their bodies are left unread.
  auto answer = send_for_answer(client, std::move(request), builtin ? every_body : no_body);
  if (!answer) {
    row.detail = "请求 " + host + " 失败：" + error_chain_text(answer.error().error);
    return row;
  }
  const int status = answer->head.status;
  if (builtin) {
    row.ok = is_success(status);
    row.detail = row.ok ? "已连接，耗时 " + answer->ms + " ms。"
                        : error_body_message(utf8_lossy(answer->body)) + "（" + answer->ms + " ms）";
    return row;
  }
  // Three cases for a provider of the user's own: success, a refused key (401 or 403) and any
  // other status. A refused key is worded apart because the network path works and the key is what
  // needs changing.
  if (is_success(status)) {
    row.ok = true;
    row.detail = "已连接 " + host + "，耗时 " + answer->ms + " ms（" + proxy_mode_text(ai) + "）。";
  } else if (status == 401 || status == 403) {
    row.detail = host + " 可以连接（" + answer->ms + " ms），但拒绝了 API 密钥（" + http_status_text(status) + "）。";
  } else {
    row.detail = host + " 可以连接（" + answer->ms + " ms），但返回了 " + http_status_text(status) + "。";
  }
  return row;
}

// Without a key the gateway is only asked whether it answers at all.
ConnectionRow open_probe(const HttpClient& client, const NetworkLimits& limits) {
  ConnectionRow row{"AI 服务", false, {}};
  // Taken from ai_base_url() and not from the settings, which is why this probe is not handed any.
  const std::string gateway = ai_base_url();
  const std::string host = api_host(gateway);
  HttpRequest request = models_request(gateway, limits);
  // Only a 503 needs its body: a gateway that stalls any other body must not hold the row.
  auto answer = send_for_answer(client, std::move(request), busy_body);
  if (!answer) {
    row.detail = "请求 " + host + " 失败：" + error_chain_text(answer.error().error);
    return row;
  }
  const int status = answer->head.status;
  // No key was sent, so a refusal is the expected answer and proves that the gateway is up. This
  // is the reverse of keyed_probe, where the same statuses mean failure.
  if (status == 401 || status == 403) {
    row.ok = true;
    row.detail = "可以连接 AI 网关 " + host + "，耗时 " + answer->ms + " ms。";
  } else if (is_success(status)) {
    row.ok = true;
    row.detail = "AI 网关已连接，耗时 " + answer->ms + " ms。";
  } else if (status == 503) {
    row.detail = error_body_message(utf8_lossy(answer->body)) + "（" + answer->ms + " ms）";
  } else {
    row.detail = host + " 返回了 " + http_status_text(status) + "（" + answer->ms + " ms）。";
  }
  return row;
}

}  // namespace

// The order of the tests picks the row: a client that cannot be built first, then any key at all
// leads to keyed_probe, and only the builtin provider may be probed without one. Other providers
// get the missing-key text and no request is sent.
ConnectionRow probe_ai_service(const AiSettings& ai, const NetworkLimits& limits) {
  auto client = build_http_client(ai);
  if (!client) return ConnectionRow{"AI 服务", false, client.error()};
  if (!trim_whitespace(ai.api_key).empty()) return keyed_probe(ai, *client, limits);
  if (ai.provider != "builtin") return ConnectionRow{"AI 服务", false, missing_key_message(ai)};
  return open_probe(*client, limits);
}

Result<std::vector<ConnectionRow>> test_connection(const Settings& settings, std::string_view access_key,
                                                   const NetworkLimits& limits) {
  const AiSettings ai = builtin_ai_settings(settings.ai, access_key);
  // This client is built only to see whether it can be, and is then dropped; each probe builds its
  // own. A bad setting is thus reported once instead of in both rows.
  if (auto client = build_http_client(ai); !client) return make_err(client.error());
  std::vector<ConnectionRow> rows;
  // The probes run one after the other, and the rows keep this order.
  rows.push_back(probe_site(ai, limits));
  rows.push_back(probe_ai_service(ai, limits));
  return rows;
}

// ---------------------------------------------------------------------------------------
// Speech recognition

namespace {

// The texts are literals, so the returned view stays valid. Statuses that share a remedy share a
// text, such as 429 and 503.
std::string_view transcription_reason(int status) {
  switch (status) {
    case 400: return "音频格式不被接受";
    case 401:
    case 403: return "API 密钥被拒绝";
    case 404: return "此端点不支持语音识别（请检查 Base URL）";
    case 413: return "录音过长";
    case 429:
    case 503: return "服务繁忙，请稍后重试";
    default: return "请求失败";
  }
}

}  // namespace

std::string transcription_url(std::string_view base_url) {
  std::string base = without_trailing_slashes(base_url);
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base + "/v1/tools/asr";
}

// Everything that can be refused locally is tested before a request exists. A recording of exactly
// kMaxRecordingBytes still passes.
Result<std::string> transcribe_recording(const AiSettings& ai, std::string recording, const NetworkLimits& limits) {
  if (recording.empty()) return make_err(std::string("录音为空。"));
  if (recording.size() > kMaxRecordingBytes) return make_err(std::string("录音过长（上限 8 MiB，约 2 分钟）。"));
  if (trim_whitespace(ai.api_key).empty()) return make_err(missing_key_message(ai));
  const std::string host = api_host(ai.base_url);

  HttpRequest request;
  request.method = "POST";
  request.url = transcription_url(ai.base_url);
  request.headers.emplace_back("Authorization", "Bearer " + ai.api_key);
  if (!ai.device_id.empty()) request.headers.emplace_back("X-Device-Id", ai.device_id);
  // Moves the recording out, so the size checks have to stay above this line.
  request.file_part = HttpFilePart{"file", "speech.wav", "audio/wav", std::move(recording)};
  request.timeout = limits.transcription;
  request.same_origin_redirects = true;  // the recording goes to this service only

  auto client = build_http_client(ai);
  if (!client) return make_err(client.error());
  // Reads the body for every status, since a success carries the transcript there and a failure
  // its message.
  auto answer = send_for_answer(*client, std::move(request), every_body);
  if (!answer)
    return make_err("向 " + host + " 发送语音识别请求失败：" + error_chain_text(answer.error().error));
  const int status = answer->head.status;
  // Tested before `body_error`: when an error answer's body broke off, the status and its reason
  // are still reported, with an empty body behind them.
  if (status < 200 || status > 299) {
    std::string message = "语音识别：" + std::string(transcription_reason(status)) + "（" + http_status_text(status) +
                          "）。" + error_body_message(utf8_lossy(answer->body));
    return make_err(std::string(trim_whitespace(message)));
  }
  // A success whose body broke off has no text to parse, so the cause of the break is reported
  // instead of a decoding error.
  if (answer->body_error)
    return make_err("语音识别返回了无法识别的应答：" + error_chain_text(*answer->body_error));
  auto transcript = read_transcript(answer->body);
  if (!transcript) return make_err("语音识别返回了无法识别的应答：error decoding response body: " + transcript.error());
  // A transcript of only whitespace comes back as an empty text, which is a success and not an
  // error.
  return std::string(trim_whitespace(transcript->text));
}

Result<std::string> voice_transcribe(AppState& state, const std::optional<RawPayload>& raw,
                                     const NetworkLimits& limits) {
  // `raw` is set only for a call that carried bytes, so a recording sent as JSON ends here.
  if (!raw) return make_err(std::string("录音应以二进制数据传入。"));
  AiSettings saved;
  {
    // Holds the mutex just for the copy; the upload and the wait for the answer run without it, so
    // saving settings is not blocked meanwhile.
    std::lock_guard lock(state.settings->mu);
    saved = state.settings->value.ai;
  }
  return transcribe_recording(builtin_ai_settings(saved, state.access_key), raw->bytes, limits);
}

void register_network_commands(Dispatcher& dispatcher) {
  dispatcher.add("test_connection", RunMode::async, [](CommandArgs& args) -> CommandReply {
    auto settings = args.settings();
    if (!settings) return reject_text(settings.error());
    // Without the state (not yet registered) the gateway is probed without a key.
    auto state = args.state();
    auto rows = test_connection(*settings, state ? (*state)->access_key : std::string());
    if (!rows) return reject_text(rows.error());
    // The rows are JSON already and are wrapped as they are, while the transcript below is plain
    // text that json_string has to encode.
    return JsonText{connection_rows_json(*rows)};
  });
  dispatcher.add("voice_transcribe", RunMode::async, [](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    auto text = voice_transcribe(**state, args.raw());
    if (!text) return reject_text(text.error());
    return json_string(*text);
  });
}

}  // namespace zephlor
