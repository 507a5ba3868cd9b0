// The connection test, the speech-recognition upload and the note summary against the
// scripted loopback server standing in for the web site and the AI service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "commands/network_commands.hpp"
#include "lib/ai_connection.hpp"
#include "state/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "notes/note_summary.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace zephlor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;
using test::ScopedEnv;
using test::TestServer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Every request of these tests goes to one loopback server: the site, the gateway
// below it and any other provider's address.
class NetworkTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not in the order of this list, so server_ is already
  // running when server_.url() is read and data_ exists before its path goes into the environment.
  // http_proxy is overridden without a value because a proxy set on the machine could otherwise
  // take the plain HTTP requests meant for loopback.
  NetworkTest()
      : data_("zephlor-network"),
        data_env_("XDG_DATA_HOME", data_.path().string()),
        site_env_("ZEPHLOR_SITE_URL", server_.url()),
        proxy_env_("http_proxy", std::nullopt) {}

  // Points a "custom" provider at the same loopback server, so api_host(server_.url()) is the host
  // its messages must name. The default key comes back as "Bearer k-1" in the upload test; a blank
  // key stands for a provider that has not been set up.
  AiSettings other_provider(std::string base_path, std::string key = "k-1") {
    AiSettings ai;
    ai.provider = "custom";
    ai.base_url = server_.url(base_path);
    ai.api_key = std::move(key);
    return ai;
  }

  TestServer server_;
  test::TempDir data_;
  // Must stay below server_ and data_: their values come from those two, and being destroyed first
  // they stop applying before the server and the folder go away.
  ScopedEnv data_env_, site_env_, proxy_env_;
  std::string key_ = "test-key";  // the access key start-up would have taken
  NetworkLimits quick_{2s, 2s, 2s};  // short enough for the hang cases, long for a busy machine
};

// Details carry the measured milliseconds; tests compare them with "N" in their place.
std::string with_ms_masked(const std::string& detail) {
  // The pattern needs " ms" after the digits, so a status code survives: "404 Not Found（12 ms）"
  // becomes "404 Not Found（N ms）", and the code is still compared.
  return std::regex_replace(detail, std::regex("[0-9]+ ms"), "N ms");
}

TEST_F(NetworkTest, SiteRowVerdicts) {
  struct Case {
    Reply reply;
    bool ok;
    std::string detail;
  };
  const Case cases[] = {
      {test::text_reply(200, "hello"), true, "已连接，耗时 N ms。"},
      {test::text_reply(404, "missing"), false, "可以连接，但返回了 404 Not Found（N ms）。"},
      {test::text_reply(599, ""), false, "可以连接，但返回了 599 <unknown status code>（N ms）。"},
  };
  // One reply is queued for one probe, so a probe that sent a second request would shift the
  // replies of the cases after it.
  for (const auto& c : cases) {
    server_.enqueue(c.reply);
    ConnectionRow row = probe_site(builtin_ai_settings({}, key_), quick_);
    EXPECT_EQ(row.name, "网站（" + api_host(server_.url()) + "）");
    EXPECT_EQ(row.ok, c.ok);
    EXPECT_EQ(with_ms_masked(row.detail), c.detail);
  }
}

TEST_F(NetworkTest, SiteThatNeverAnswersTimesOut) {
  // The server takes the request but gives no reply, so the probe ends at a two-second limit of
  // quick_. That counts as a row that is not ok, not as an error of the call.
  server_.enqueue(test::hang_reply());
  ConnectionRow row = probe_site(builtin_ai_settings({}, key_), quick_);
  EXPECT_FALSE(row.ok);
  // The client's own text, without the chain of causes behind it.
  EXPECT_EQ(row.detail, "无法连接（error sending request for url (" + server_.url("/") + ")）。");
}

TEST_F(NetworkTest, SiteBodyIsNotWaitedFor) {
  Reply slow = test::text_reply(200, "");
  // One piece is sent at once and then the reply stays open. A probe that read to the end of the
  // body would run into its limit and give a failed row, so ok shows that the verdict comes from
  // the status line alone.
  slow.pieces = {{"never read", 0ms}};
  slow.ending = test::Ending::hang;  // a body that never ends
  server_.enqueue(slow);
  ConnectionRow row = probe_site(builtin_ai_settings({}, key_), quick_);
  EXPECT_TRUE(row.ok) << row.detail;
}

TEST_F(NetworkTest, BuiltinKeyedProbe) {
  struct Case {
    Reply reply;
    bool ok;
    std::string detail;
  };
  // With a key the gateway's own words become the detail: the message of a JSON error, or else the
  // plain body trimmed, so "  nope \n" gives "nope". An empty body leaves just the time in
  // brackets. A 401 is a failure here, while the probe without a key counts it as a success.
  const Case cases[] = {
      {test::text_reply(200, "{}"), true, "已连接，耗时 N ms。"},
      {test::json_error_reply(401, "bad key"), false, "bad key（N ms）"},
      {test::text_reply(401, "  nope \n"), false, "nope（N ms）"},
      {test::text_reply(500, ""), false, "（N ms）"},
  };
  for (const auto& c : cases) {
    server_.enqueue(c.reply);
    ConnectionRow row = probe_ai_service(builtin_ai_settings({}, key_), quick_);
    EXPECT_EQ(row.name, "AI 服务");
    EXPECT_EQ(row.ok, c.ok);
    EXPECT_EQ(with_ms_masked(row.detail), c.detail);
  }
  auto requests = server_.requests();
  // Four cases, four requests: the probe does not try again after a 401 or a 500.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/api/zephlor/ai/models");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-key");
  EXPECT_TRUE(requests[0].has_header("X-Device-Id"));
}

TEST_F(NetworkTest, OpenProbeAsksOnlyWhetherTheGatewayAnswers) {
  // The settings are built from key_ inside the loop, so clearing it here switches each probe
  // below to the one that has no key to present.
  key_.clear();
  const std::string host = api_host(server_.url());
  struct Case {
    Reply reply;
    bool ok;
    std::string detail;
  };
  // Without a key, 401 and 403 are the expected refusal and prove that the gateway is reachable,
  // so both are ok. A 503 shows the message from its body, whereas a 502 is described by its
  // status and its body "x" does not appear.
  const Case cases[] = {
      {test::text_reply(401, ""), true, "可以连接 AI 网关 " + host + "，耗时 N ms。"},
      {test::text_reply(403, ""), true, "可以连接 AI 网关 " + host + "，耗时 N ms。"},
      {test::text_reply(200, "{}"), true, "AI 网关已连接，耗时 N ms。"},
      {test::json_error_reply(503, "maintenance"), false, "maintenance（N ms）"},
      {test::text_reply(502, "x"), false, host + " 返回了 502 Bad Gateway（N ms）。"},
  };
  for (const auto& c : cases) {
    server_.enqueue(c.reply);
    ConnectionRow row = probe_ai_service(builtin_ai_settings({}, key_), quick_);
    EXPECT_EQ(row.ok, c.ok) << c.detail;
    EXPECT_EQ(with_ms_masked(row.detail), c.detail);
  }
  // Neither the key nor the device id may leave the machine when the probe has no key, whatever
  // the gateway answered.
  for (const auto& request : server_.requests()) {
    EXPECT_FALSE(request.has_header("Authorization"));
    EXPECT_FALSE(request.has_header("X-Device-Id"));
  }
}

// Only a 503's body is read: a gateway that sends its head and stalls the body gives its
// row at once. The stall lasts until the client hangs up, and the limit is far away.
TEST_F(NetworkTest, OpenProbeDoesNotWaitForABodyItDoesNotRead) {
  key_.clear();
  // The limits have to lie well beyond the 30 s wait below. With quick_, a probe stuck on the body
  // would give up after about 2 s and still look prompt; with 60 s it is not ready at 30 s and the
  // assertion catches it.
  const NetworkLimits patient{60s, 60s, 60s};
  for (int status : {401, 403, 200, 502}) {
    Reply stalled = test::text_reply(status, "");
    stalled.framing = test::Framing::chunked;  // the body has no announced end
    stalled.pieces = {{"{", 0ms}};
    stalled.ending = test::Ending::hang;
    server_.enqueue(stalled);
    // The probe runs on its own thread so that the test can time it. A future from std::async
    // waits for its thread when destroyed, so after a failed assertion the test still lasts until
    // the probe ends, and the locals captured by reference stay alive that long.
    auto row = std::async(std::launch::async, [&] { return probe_ai_service(builtin_ai_settings({}, key_), patient); });
    ASSERT_EQ(row.wait_for(30s), std::future_status::ready) << status;
    // The same verdicts as in the table of the test above: 401, 403 and 200 are ok, 502 is not.
    EXPECT_EQ(row.get().ok, status != 502) << status;
  }
}

TEST_F(NetworkTest, OtherProviderProbe) {
  const std::string host = api_host(server_.url());
  struct Case {
    Reply reply;
    bool use_proxy;
    bool ok;
    std::string detail;
  };
  // This provider has a key of its own, so 401 and 403 mean that the key was refused and the row
  // fails, although the host was reached. Any 2xx will do, as the 204 shows. use_proxy changes the
  // wording in brackets; with no proxy in the environment the request still arrives at the
  // loopback server.
  const Case cases[] = {
      {test::text_reply(200, "{}"), false, true, "已连接 " + host + "，耗时 N ms（直连，不使用代理）。"},
      {test::text_reply(204, ""), true, true, "已连接 " + host + "，耗时 N ms（系统代理或直连）。"},
      {test::text_reply(401, ""), false, false, host + " 可以连接（N ms），但拒绝了 API 密钥（401 Unauthorized）。"},
      {test::text_reply(403, ""), false, false, host + " 可以连接（N ms），但拒绝了 API 密钥（403 Forbidden）。"},
      {test::text_reply(500, ""), false, false, host + " 可以连接（N ms），但返回了 500 Internal Server Error。"},
  };
  for (const auto& c : cases) {
    server_.enqueue(c.reply);
    AiSettings ai = other_provider("/v1///");
    ai.use_proxy = c.use_proxy;
    ConnectionRow row = probe_ai_service(ai, quick_);
    EXPECT_EQ(row.ok, c.ok);
    EXPECT_EQ(with_ms_masked(row.detail), c.detail);
  }
  // Trailing slashes of the base address collapse into one "/models".
  EXPECT_EQ(server_.requests().at(0).target, "/v1/models");
}

TEST_F(NetworkTest, OtherProviderWithoutKeySendsNothing) {
  // A key of two spaces counts as no key. The row is decided from the settings alone, which the
  // empty request list confirms.
  ConnectionRow row = probe_ai_service(other_provider("/v1", "  "), quick_);
  EXPECT_FALSE(row.ok);
  EXPECT_EQ(row.detail, "尚未为 " + api_host(server_.url()) + " 配置 API 密钥，请在设置中添加。");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(NetworkTest, TestConnectionAnswersBothRowsInOrder) {
  // Replies go out in queue order, so the 404 belongs to whichever request comes first. The test
  // relies on the site being asked before the gateway: row 0 fails, row 1 succeeds, and the
  // recorded targets show the same order.
  server_.enqueue(test::text_reply(404, ""));
  server_.enqueue(test::text_reply(200, "{}"));
  Settings settings;
  auto rows = test_connection(settings, key_, quick_);
  // A failed probe is still an answer: the result is ok although its first row is not. An error
  // result stands for settings that no probe can be made with, as in the next test.
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_FALSE((*rows)[0].ok);
  EXPECT_TRUE((*rows)[1].ok);
  EXPECT_EQ(server_.requests().at(0).target, "/");
  EXPECT_EQ(server_.requests().at(1).target, "/api/zephlor/ai/models");
  // The text is compared as a string, so the order name, ok, detail is part of the contract. A
  // default nlohmann::json object would sort its keys and put detail first.
  EXPECT_EQ(connection_rows_json({ConnectionRow{"AI 服务", true, "已连接"}}),
            R"([{"name":"AI 服务","ok":true,"detail":"已连接"}])");
}

TEST_F(NetworkTest, InvalidExplicitProxyRejectsBeforeAnyRequest) {
  Settings settings;
  settings.ai.use_proxy = true;
  settings.ai.proxy = "ftp://proxy.invalid:21";
  auto rows = test_connection(settings, key_, quick_);
  ASSERT_FALSE(rows.ok());
  // Just the beginning is fixed, up to the colon; the reason after it is left open. One bad proxy
  // address rejects the whole command, so not even the site row is produced.
  EXPECT_THAT(rows.error(), StartsWith("代理地址 ftp://proxy.invalid:21 无效："));
  EXPECT_TRUE(server_.requests().empty());
}

// ---------------------------------------------------------------------------------------
// Speech recognition

TEST(TranscriptionUrl, TheV1SegmentIsNotDoubled) {
  struct Case {
    const char* base;
    const char* url;
  };
  // The pairs follow one rule: drop all trailing slashes, drop one final "/v1" if there is one,
  // then add "/v1/tools/asr". So ".../v1//" gives a single v1, ".../v1/v1" loses one and gets it
  // back, and "/V1" is kept because the match is case-sensitive.
  for (const Case& c : {Case{"https://a.example", "https://a.example/v1/tools/asr"},
                        Case{"https://a.example/v1", "https://a.example/v1/tools/asr"},
                        Case{"https://a.example/v1/", "https://a.example/v1/tools/asr"},
                        Case{"https://a.example/v1//", "https://a.example/v1/tools/asr"},
                        Case{"https://a.example/v1/v1", "https://a.example/v1/v1/tools/asr"},
                        Case{"https://a.example/V1", "https://a.example/V1/v1/tools/asr"}})
    EXPECT_EQ(transcription_url(c.base), c.url) << c.base;
}

TEST_F(NetworkTest, RecordingSizeLimits) {
  // A default reply would answer any number of uploads, so the refusals below cannot come from the
  // server, and the final count of one request shows that just the recording at the limit was
  // sent.
  server_.set_default_reply(test::text_reply(200, R"({"text":" 你好 "})", "application/json"));
  // The largest upload gets the real time limit: a busy machine may need more than a moment.
  auto at_limit = transcribe_recording(other_provider("/v1"), std::string(kMaxRecordingBytes, 'a'));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(*at_limit, "你好");
  // One byte over the limit is refused, while exactly kMaxRecordingBytes was accepted above: the
  // bound is inclusive.
  auto over = transcribe_recording(other_provider("/v1"), std::string(kMaxRecordingBytes + 1, 'a'), quick_);
  EXPECT_EQ(over.error(), "录音过长（上限 8 MiB，约 2 分钟）。");
  EXPECT_EQ(transcribe_recording(other_provider("/v1"), "", quick_).error(), "录音为空。");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(NetworkTest, TheUploadAsTheServerSawIt) {
  server_.enqueue(test::text_reply(200, R"({"text":"ok","lang":"zh"})", "application/json"));
  // The length 7 is needed because a plain literal would end at the first NUL and leave "RIFF".
  // The NULs and the 0xff byte show that the upload handles the recording as bytes, not as text.
  const std::string wav = std::string("RIFF\0\0\xff", 7) + "WAVE";
  ASSERT_TRUE(transcribe_recording(other_provider("/v1/"), wav, quick_).ok());
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/tools/asr");
  EXPECT_EQ(request.header("Authorization"), "Bearer k-1");
  // The device id goes with the built-in service's key; another provider must not receive it.
  EXPECT_FALSE(request.has_header("X-Device-Id"));
  const std::string type = request.header("Content-Type").value_or("");
  ASSERT_THAT(type, StartsWith("multipart/form-data; boundary="));
  // The client picks the boundary, so it is read back from the header and the expected body is
  // built around it. Comparing the whole body proves that there is exactly one part and that the
  // audio sits unchanged between the line breaks.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(request.body, "--" + boundary + "\r\n" +
                              "Content-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
                              "Content-Type: audio/wav\r\n\r\n" +
                              wav + "\r\n--" + boundary + "--\r\n");
}

TEST_F(NetworkTest, TranscriptionAnswers) {
  struct Case {
    Reply reply;
    std::optional<std::string> text;  // none: the error below
    std::string error;
  };
  // A blank recognised text is a success with an empty string, since the recording may hold no
  // speech; an answer without "text" is an error. For failed statuses the server's message, if
  // there is one, follows the fixed sentence: "…（413 Payload Too Large）。too big".
  const Case cases[] = {
      {test::json_error_reply(401, "key revoked"), std::nullopt, "语音识别：API 密钥被拒绝（401 Unauthorized）。key revoked"},
      {test::text_reply(503, ""), std::nullopt, "语音识别：服务繁忙，请稍后重试（503 Service Unavailable）。"},
      {test::text_reply(413, "too big"), std::nullopt, "语音识别：录音过长（413 Payload Too Large）。too big"},
      {test::text_reply(418, ""), std::nullopt, "语音识别：请求失败（418 I'm a teapot）。"},
      {test::text_reply(200, R"({"text":" \n\t "})"), std::string(""), ""},
      {test::text_reply(200, R"({"other":1})"), std::nullopt, "语音识别返回了无法识别的应答："},
      {test::text_reply(200, "not json"), std::nullopt, "语音识别返回了无法识别的应答："},
  };
  for (const auto& c : cases) {
    server_.enqueue(c.reply);
    auto result = transcribe_recording(other_provider("/v1"), "wav", quick_);
    if (c.text) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, *c.text);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_THAT(result.error(), StartsWith(c.error));
      // An expected text that ends in the full-width colon is a prefix, because a parser's own
      // message follows it. The other errors must match to the last byte.
      if (!c.error.ends_with("：")) {
        EXPECT_EQ(result.error(), c.error);
      }
    }
  }
}

TEST_F(NetworkTest, TranscriptionSendFailureNamesTheHost) {
  server_.enqueue(test::hang_reply());
  auto result = transcribe_recording(other_provider("/v1"), "wav", quick_);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("向 " + api_host(server_.url()) + " 发送语音识别请求失败：error sending request"));
}

TEST_F(NetworkTest, ARecordingIsNotSentOnToAnotherOrigin) {
  TestServer elsewhere;
  elsewhere.set_default_reply(test::text_reply(200, R"({"text":"x"})", "application/json"));
  // A 307 keeps the method and the body, so following it would hand the recording to the second
  // server. That server listens on another port, which makes it another origin, and it would
  // answer with a valid text: a redirect that was followed would show up as a success.
  Reply moved = test::text_reply(307, "");
  moved.headers.emplace_back("Location", elsewhere.url("/v1/tools/asr"));
  server_.enqueue(moved);
  auto result = transcribe_recording(other_provider("/v1"), "wav", quick_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "向 " + api_host(server_.url()) + " 发送语音识别请求失败：error following redirect for url (" +
                                server_.url("/v1/tools/asr") + "): redirect to another origin refused (" +
                                elsewhere.url("/v1/tools/asr") + ")");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(NetworkTest, TranscriptionCommandChecksItsInputFirst) {
  AppState state;
  state.settings = std::make_shared<Guarded<Settings>>();
  EXPECT_EQ(voice_transcribe(state, std::nullopt, quick_).error(), "录音应以二进制数据传入。");
  // The order of the checks shows here: this state has no key either, as the last call proves, yet
  // the empty recording is what gets reported.
  EXPECT_EQ(voice_transcribe(state, RawPayload{"", {}}, quick_).error(), "录音为空。");
  // Affects just the expected message, which is built from settings without a key; the command
  // itself reads the state.
  key_.clear();
  EXPECT_EQ(voice_transcribe(state, RawPayload{"wav", {}}, quick_).error(), missing_key_message(builtin_ai_settings({}, key_)));
  EXPECT_TRUE(server_.requests().empty());
}

// ---------------------------------------------------------------------------------------
// Note summary

TEST_F(NetworkTest, SummaryRequestAndAnswer) {
  server_.enqueue(test::sse::reply({test::sse::content("- 温度 "), test::sse::content("85 °C\n\n"), test::sse::done()}));
  auto summary = summarize_text(builtin_ai_settings({}, key_), "长文本");
  ASSERT_TRUE(summary.ok()) << summary.error();
  // The two pieces are joined before trimming: "- 温度 " keeps its inner space and the final "\n\n"
  // goes.
  EXPECT_EQ(*summary, "- 温度 85 °C");
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.target, "/api/zephlor/ai/chat/completions");
  const json body = json::parse(request.body);
  // Both sides are parsed, so key order and spacing do not matter. The prompt is pasted into the
  // literal unescaped, which works as long as it holds no quotes, backslashes or raw line breaks.
  EXPECT_EQ(body, json::parse(R"({"model":"zephlor","messages":[{"role":"system","content":")" +
                              std::string(summary_prompt) +
                              R"("},{"role":"user","content":"长文本"}],"temperature":0.2,"stream":true})"));
  // Counts bytes, not characters; a change of the prompt that alters its length has to be repeated
  // here.
  EXPECT_EQ(summary_prompt.size(), 386u);
}

TEST_F(NetworkTest, SummaryFailures) {
  struct Case {
    Reply reply;
    std::string error;
  };
  // A stream that ends with nothing but white space, or with no content at all, is an error,
  // unlike a blank speech result. The input text is empty in each case and the request is still
  // sent.
  const Case cases[] = {
      {test::json_error_reply(429, "slow down"), "AI 服务 返回了 429 Too Many Requests：slow down"},
      {test::text_reply(500, " oops \n"), "AI 服务 返回了 500 Internal Server Error：oops"},
      {test::sse::reply({test::sse::content("\n\n"), test::sse::done()}), "AI 返回的摘要为空。"},
      {test::sse::reply({test::sse::done()}), "AI 返回的摘要为空。"},
  };
  for (const auto& c : cases) {
    server_.enqueue(c.reply);
    auto summary = summarize_text(builtin_ai_settings({}, key_), "");
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error(), c.error);
  }
  // Another provider's texts name its host.
  server_.enqueue(test::text_reply(500, "x"));
  EXPECT_THAT(summarize_text(other_provider("/v1"), "t").error(), StartsWith(api_host(server_.url()) + " 返回了"));
}

}  // namespace
}  // namespace zephlor
