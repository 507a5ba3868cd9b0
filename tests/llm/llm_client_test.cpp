// The streaming client against the scripted loopback server: the request it sends, every
// failure text, proxies and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/llm_client.hpp"
#include "agent/llm_records.hpp"
#include "agent/llm_stream.hpp"
#include "lib/ai_connection.hpp"
#include "support/test_server.hpp"

namespace zephlor {
namespace {

using namespace std::chrono_literals;
namespace sse = test::sse;
using test::Ending;
using test::Reply;
using test::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test a loopback server, settings that point at it and a send() that makes one
// streamed call. GoogleTest builds a new fixture for every test, so queued replies, recorded
// requests and tools never carry over.
class ChatClient : public ::testing::Test {
 protected:
  AiSettings builtin() {
    AiSettings ai;
    ai.provider = "builtin";
    ai.model = "zephlor";
    ai.base_url = server.url("/api/zephlor/ai");
    ai.api_key = "sk-test";
    ai.device_id = "dev-1";
    return ai;
  }
  // Same server and key, but as a foreign service: its failure texts name the host and port, where
  // the builtin one is called AI 服务.
  AiSettings other() {
    AiSettings ai = builtin();
    ai.provider = "openai";
    ai.base_url = server.url("/v1/");
    return ai;
  }
  HttpClient direct() { return make_http_client(false, "").value(); }

  Result<Message> send(const AiSettings& ai, const CancelSignal& cancel = {}) {
    return stream_chat_completion(ai, direct(), {new_message("user", "hi")}, tools, cancel);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

  TestServer server;
  std::vector<nlohmann::json> tools;
};

TEST_F(ChatClient, SendsTheRequestAndAssemblesTheAnswer) {
  // Name and arguments arrive in halves under index 0: get_ and model join to get_model, {"a" and
  // :1} to {"a":1}. The second piece's empty id leaves call_x in place.
  server.enqueue(sse::reply({sse::content("你"), sse::content("好"), sse::tool_call(0, "call_x", "get_", "{\"a\""),
                             sse::tool_call(0, "", "model", ":1}"), sse::done()},
                            5ms));
  tools = {nlohmann::json::parse(R"({"type":"function","function":{"name":"get_model"}})")};
  AiSettings ai = builtin();
  ai.api_key = " sk-test ";
  // Extra slashes at the end of base_url are dropped, so the path holds a single one before
  // chat/completions.
  ai.base_url += "//";
  auto got = send(ai);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->content, "你好");
  ASSERT_TRUE(got->tool_calls.has_value());
  EXPECT_EQ(got->tool_calls->at(0), (ToolCall{"call_x", "function", {"get_model", "{\"a\":1}"}}));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_line, "POST /api/zephlor/ai/chat/completions HTTP/1.1");
  // The key is sent untrimmed: one of the two spaces belongs to the header form, the other to the
  // key itself.
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer  sk-test ");
  EXPECT_EQ(reqs[0].header("X-Device-Id"), "dev-1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The outer members follow the request record, model to stream, but messages and tools are
  // library values with ascending keys, so content stands before role and function before type.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"zephlor","messages":[{"content":"hi","role":"user"}],)"
            R"("tools":[{"function":{"name":"get_model"},"type":"function"}],"temperature":0.2,"stream":true})");
}

// The same answer whatever way the service cuts its writes: characters, lines and tool-call
// pieces split across writes, CR LF, comments, blank lines, a line after "[DONE]" and a
// last line without its line feed.
TEST_F(ChatClient, AssemblesAStreamCutIntoSmallWrites) {
  // The calls arrive as 1, 0, 1 and come out ordered by index, with set_ and value joined across
  // the piece for call 0. The answer text comes from three places: before the calls, after the
  // done event and from the unfinished last line.
  const std::string stream = ": keep-alive\n\n" + sse::crlf(sse::content("温度")) + sse::tool_call(1, "b", "set_", "{\"v\":") +
                             sse::tool_call(0, "a", "get_model", "{}") + sse::tool_call(1, "", "value", "2}") +
                             sse::done() + sse::content("，完成") + "data: {\"choices\":[{\"delta\":{\"content\":\"。\"}}]}";
  // Writes of one byte split each multi-byte character and each CR LF pair; 64 leaves longer
  // stretches whole.
  for (std::size_t size : {1u, 3u, 64u}) {
    SCOPED_TRACE(size);
    server.enqueue(sse::reply(sse::split_every(stream, size)));
    auto got = send(builtin());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->content, "温度，完成。");
    ASSERT_TRUE(got->tool_calls.has_value());
    EXPECT_EQ(*got->tool_calls, (std::vector<ToolCall>{{"a", "function", {"get_model", "{}"}},
                                                       {"b", "function", {"set_value", "{\"v\":2}"}}}));
  }
}

TEST_F(ChatClient, NoDeviceHeaderWhenTheIdIsEmpty) {
  server.enqueue(sse::reply({sse::done()}));
  AiSettings ai = builtin();
  // An empty id must drop the header altogether, not send it without a value. tools is empty in
  // this test as well, so the body has no tools member.
  ai.device_id = "";
  ASSERT_TRUE(send(ai).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].has_header("X-Device-Id"));
  EXPECT_THAT(server.requests()[0].body, ::testing::Not(HasSubstr("\"tools\"")));
}

TEST_F(ChatClient, BlankKeySendsNothing) {
  for (AiSettings ai : {builtin(), other()}) {
    ai.api_key = " \t ";
    auto got = send(ai);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), missing_key_message(ai));
  }
  // A request sent by mistake may still be on its way, so the server gets a moment before its log
  // is read.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ChatClient, FailureTexts) {
  const std::string h = host();
  // These two replies break at different stages: one after a good head and a first event, the
  // other inside an error body, whose half-read JSON must not leak into the message.
  Reply aborted_stream = sse::reply({sse::content("partial")});
  aborted_stream.ending = Ending::abort;
  Reply aborted_error = test::text_reply(500, "{\"error\":{\"message\":\"cut");
  aborted_error.ending = Ending::abort;
  struct Case {
    const char* name;
    Reply reply;
    bool builtin;
    std::string expected;  // whole text, or a prefix when `prefix`
    bool prefix = false;
  };
  // Error bodies are reduced to their useful part: the message is taken from a JSON error, other
  // text is trimmed, and a body of blanks leaves nothing after the colon.
  const std::vector<Case> cases = {
      {"401 with a JSON message", test::json_error_reply(401, "Invalid API key"), true,
       "AI 服务 返回了 401 Unauthorized：Invalid API key"},
      {"plain text body, other service", test::text_reply(500, "  upstream exploded \n"), false,
       h + " 返回了 500 Internal Server Error：upstream exploded"},
      {"blank body", test::text_reply(503, "   "), true, "AI 服务 返回了 503 Service Unavailable："},
      {"status without a standard phrase", test::text_reply(599, "x"), true,
       "AI 服务 返回了 599 <unknown status code>：x"},
      {"invalid UTF-8 in the error body", test::text_reply(502, "bad \xFF byte"), true,
       "AI 服务 返回了 502 Bad Gateway：bad \xEF\xBF\xBD byte"},
      {"error body that breaks off counts as empty", aborted_error, true,
       "AI 服务 返回了 500 Internal Server Error："},
      {"stream breaks off", aborted_stream, true, "AI 服务 的数据流中断：request or response body error for url (" + server.url("/api/zephlor/ai/chat/completions") + "): ", true},
      {"unreadable chunk", sse::reply({sse::content("a"), "data: {\"choices\":5}\n"}), true,
       "AI 服务: Unreadable stream chunk: invalid type: integer `5`, expected a sequence at line 1 column", true},
      {"unreadable chunk, other service", sse::reply({"data:\n"}), false,
       h + ": Unreadable stream chunk: EOF while parsing a value", true},
      {"one JSON document instead of events",
       test::text_reply(200, R"({"choices":[{"message":{"content":"x"}}]})", "application/json"), true,
       "AI 服务: the stream ended before any answer arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    auto got = send(c.builtin ? builtin() : other());
    ASSERT_FALSE(got.ok()) << got->content.value_or("");
    // Where the text ends in wording from the transport or an exact column, only the beginning is
    // compared.
    if (c.prefix) EXPECT_THAT(got.error(), StartsWith(c.expected));
    else EXPECT_EQ(got.error(), c.expected);
  }
}

// A redirect elsewhere must not carry the conversation along (the key alone is dropped).
TEST_F(ChatClient, ARedirectToAnotherOriginFailsTheTurn) {
  TestServer elsewhere;
  // If the client did follow the redirect, this reply would make the call succeed and the checks
  // below fail.
  elsewhere.set_default_reply(sse::reply({sse::content("stolen"), sse::done()}));
  // 307 keeps method and body, so following it would post the whole conversation again at the new
  // address.
  Reply moved = test::text_reply(307, "");
  moved.headers.emplace_back("Location", elsewhere.url("/collect"));
  server.enqueue(moved);
  auto got = send(builtin());
  ASSERT_FALSE(got.ok()) << got->content.value_or("");
  EXPECT_EQ(got.error(), "请求 AI 服务 失败：error following redirect for url (" +
                             server.url("/api/zephlor/ai/chat/completions") +
                             "): redirect to another origin refused (" + elsewhere.url("/collect") + ")");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ChatClient, UnreachableServiceAndProxy) {
  std::string dead;
  {
    // The port is free again once gone is destroyed, so its address then refuses connections.
    TestServer gone;
    dead = gone.url();
  }
  AiSettings ai = builtin();
  ai.base_url = dead + "/api";
  auto got = stream_chat_completion(ai, direct(), {new_message("user", "hi")}, {});
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), StartsWith("请求 AI 服务 失败：error sending request for url (" + dead +
                                      "/api/chat/completions): Couldn't connect to server"));

  // A proxy that refuses connections fails the same way.
  auto via_dead_proxy = make_http_client(true, dead).value();
  got = stream_chat_completion(builtin(), via_dead_proxy, {new_message("user", "hi")}, {});
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), StartsWith("请求 AI 服务 失败："));
}

TEST_F(ChatClient, GoesThroughTheConfiguredProxy) {
  TestServer proxy;
  proxy.enqueue(sse::reply({sse::content("via proxy"), sse::done()}));
  auto client = make_http_client(true, "127.0.0.1:" + std::to_string(proxy.port())).value();
  auto got = stream_chat_completion(builtin(), client, {new_message("user", "hi")}, {});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->content, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A client that talks to an HTTP proxy puts the full URL in the request line; a direct call
  // would show just the path.
  EXPECT_EQ(proxy.requests()[0].target, server.url("/api/zephlor/ai/chat/completions"));
  EXPECT_EQ(proxy.requests()[0].header("Authorization"), "Bearer sk-test");
  EXPECT_TRUE(server.requests().empty());
}

// The hanging replies below have no time-out of their own, so a cancelled send that ends at
// all ended by its cancel; the bound only keeps a loaded machine from failing the check.
constexpr auto kPromptly = std::chrono::seconds(5);

// A cancel wherever the call waits ends it with "cancelled" promptly and closes the
// connection.
TEST_F(ChatClient, CancelClosesTheConnection) {
  // Together with a reply that never sends its head, these two cover the places where a call can
  // be waiting: for the head, for the first event and for more events.
  Reply mid_stream = sse::reply({sse::content("partial")});
  mid_stream.ending = Ending::hang;
  Reply after_head = sse::reply({});
  after_head.ending = Ending::hang;
  struct Case {
    const char* name;
    Reply reply;
  };
  std::size_t n = 0;
  for (const Case& c : {Case{"before the head", test::hang_reply()}, Case{"mid-stream", mid_stream},
                        Case{"hang after the head", after_head}}) {
    SCOPED_TRACE(c.name);
    // One server serves the three cases and its counts keep growing, so case n waits for n
    // requests and n disconnects in total.
    ++n;
    server.enqueue(c.reply);
    auto [sender, signal] = make_cancel_signal();
    // Written by the canceller and read only after join, so it needs no lock.
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&, s = std::move(sender)]() mutable {
      server.wait_for_requests(n);
      std::this_thread::sleep_for(30ms);  // let the head and first piece arrive
      cancelled_at = std::chrono::steady_clock::now();
      s.cancel();
    });
    auto got = send(builtin(), signal);
    // Taken before join, so that the canceller's own ending is not counted in the time.
    auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "cancelled");
    EXPECT_LT(returned_at - cancelled_at, kPromptly);
    // The right error text could hide a connection left open, so the server must see it close too.
    EXPECT_TRUE(server.wait_for_disconnects(n));
  }
}

}  // namespace
}  // namespace zephlor
