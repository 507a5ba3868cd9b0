// The HTTP client: text helpers, client factory, requests, proxies and cancellation,
// against the scripted loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "lib/http.hpp"
#include "lib/site.hpp"
#include "support/test_server.hpp"
#include "support/scoped_env.hpp"

namespace zephlor {
namespace {

using namespace std::chrono_literals;
using test::Ending;
using test::Framing;
using test::Reply;
using test::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using ::zephlor::test::ScopedEnv;

// A code without a standard phrase gets the placeholder even inside a known class: 299 is a
// success code but reads like 599.
TEST(HttpText, StatusTextUsesTheStandardPhrase) {
  struct Case { int status; const char* text; };
  for (const Case& c : {Case{200, "200 OK"}, Case{401, "401 Unauthorized"},
                        Case{429, "429 Too Many Requests"}, Case{502, "502 Bad Gateway"},
                        Case{599, "599 <unknown status code>"}, Case{299, "299 <unknown status code>"}})
    EXPECT_EQ(http_status_text(c.status), c.text) << c.status;
}

// The wording follows the class of the code: 404 is put down to the client, 503 to the server. The
// address is part of the text.
TEST(HttpText, StatusErrorWording) {
  EXPECT_EQ(error_chain_text(http_status_error(404, "https://a.example/x")),
            "HTTP status client error (404 Not Found) for url (https://a.example/x)");
  EXPECT_EQ(error_chain_text(http_status_error(503, "https://a.example/")),
            "HTTP status server error (503 Service Unavailable) for url (https://a.example/)");
}

TEST(HttpText, ErrorChainJoinsCausesOuterFirst) {
  EXPECT_EQ(error_chain_text(ErrorChain{"alone"}), "alone");
  EXPECT_EQ(error_chain_text({"outer", "middle", "inner"}), "outer: middle: inner");
  // No causes give an empty text, with no stray separator.
  EXPECT_EQ(error_chain_text(ErrorChain{}), "");
}

// All trailing slashes go, not just one, so a path can be appended directly. An address of slashes
// alone shrinks to nothing.
TEST(SiteAddress, TrailingSlashesAndSpacesGo) {
  struct Case { const char* in; const char* out; };
  for (const Case& c : {Case{"https://a.example", "https://a.example"},
                        Case{" https://a.example/// ", "https://a.example"},
                        Case{"///", ""}, Case{"", ""}})
    EXPECT_EQ(clean_site_url(c.in), c.out) << c.in;
}

TEST(SiteAddress, EnvironmentOverridesTheBuiltInValue) {
  {
    ScopedEnv env("ZEPHLOR_SITE_URL", "http://127.0.0.1:9/");
    EXPECT_EQ(site_base_url(), "http://127.0.0.1:9");
  }
  {
    // A blank value counts as unset and gives the built-in address, not an empty one.
    ScopedEnv env("ZEPHLOR_SITE_URL", "  ");
    EXPECT_THAT(site_base_url(), StartsWith("https://"));
  }
  // Unsets the variable for the rest of the test, so the checks below see the built-in value
  // whatever the surrounding environment holds.
  ScopedEnv env("ZEPHLOR_SITE_URL", std::nullopt);
  EXPECT_THAT(site_base_url(), StartsWith("https://"));
  EXPECT_NE(site_base_url().back(), '/');
}

TEST(HttpClientFactory, ProxyModes) {
  struct Case {
    bool use_proxy;
    const char* proxy;
    ProxyMode mode;
    const char* address;
  };
  for (const Case& c : {
           Case{false, "not an address at all ::", ProxyMode::none, ""},
           Case{true, "   ", ProxyMode::system, ""},
           Case{true, " 127.0.0.1:7890 ", ProxyMode::fixed, "http://127.0.0.1:7890"},
           Case{true, "socks5://10.0.0.1:1080", ProxyMode::fixed, "socks5://10.0.0.1:1080"},
           Case{true, "https://user:pw@proxy.example:3128", ProxyMode::fixed,
                "https://user:pw@proxy.example:3128"},
       }) {
    auto client = make_http_client(c.use_proxy, c.proxy);
    ASSERT_TRUE(client.ok()) << c.proxy << ": " << client.error();
    EXPECT_EQ(client->proxy_mode, c.mode) << c.proxy;
    EXPECT_EQ(client->proxy, c.address) << c.proxy;
    EXPECT_EQ(client->connect_timeout, 15s);
  }
}

TEST(HttpClientFactory, UnusableProxyAddressesAreRefused) {
  struct Case { const char* proxy; const char* prefix; };
  for (const Case& c : {Case{"ftp://proxy.example:21", "代理地址 ftp://proxy.example:21 无效："},
                        Case{"bad host name:80", "代理地址 http://bad host name:80 无效："},
                        Case{"http://", "代理地址 http:// 无效："},
                        Case{"host:99999", "代理地址 http://host:99999 无效："}}) {
    auto client = make_http_client(true, c.proxy);
    ASSERT_FALSE(client.ok()) << c.proxy;
    EXPECT_THAT(client.error(), StartsWith(c.prefix));
    // The prefix alone would satisfy the check above, so the length shows that a reason follows
    // it.
    EXPECT_GT(client.error().size(), std::string(c.prefix).size()) << "reason missing";
  }
}

class HttpRequests : public ::testing::Test {
 protected:
  // Built with the proxy switched off, so a proxy set on the developer's machine cannot divert the
  // loopback requests. value() is fine to call because this choice is expected to succeed.
  HttpClient direct() { return make_http_client(false, "").value(); }
  TestServer server;
};

TEST_F(HttpRequests, PostSendsHeadersAndBodyBytes) {
  server.enqueue(test::text_reply(201, "made"));
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/things?x=1");
  // The double blank and the trailing one must arrive as they are: header values are sent without
  // tidying.
  req.headers = {{"Authorization", "Bearer  k "}, {"Content-Type", "application/json"}};
  // The explicit length carries the body past its zero byte, where a C string would end: 11 bytes
  // of JSON, the zero, then "tai", 15 in all. A client that measured the body with strlen would
  // send only the first 11.
  req.body = std::string("{\"a\":\"\xE4\xBD\xA0\"}\0tail", 15);
  auto res = http_fetch(direct(), req);
  ASSERT_TRUE(res.ok()) << error_chain_text(res.error().error);
  EXPECT_EQ(res->head.status, 201);
  EXPECT_EQ(res->body, "made");
  EXPECT_EQ(res->head.header("content-length"), "4");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_line, "POST /things?x=1 HTTP/1.1");
  EXPECT_EQ(got[0].header("authorization"), "Bearer  k ");
  EXPECT_EQ(got[0].body, req.body);
  // libcurl may add this header to a post by itself and then wait for the server's go-ahead before
  // sending the body.
  EXPECT_FALSE(got[0].has_header("Expect"));
}

TEST_F(HttpRequests, BodyArrivesPieceByPiece) {
  server.enqueue(test::sse::reply({"one\n", "two\n", "three\n"}, 30ms));
  HttpRequest req;
  req.url = server.url("/stream");
  std::vector<std::string> pieces;
  auto head = http_stream(direct(), req, [&](std::string_view p) -> Status<> {
    pieces.emplace_back(p);
    return ok_status();
  });
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  // The list is compared exactly, so each piece has to reach the handler on its own. Collecting
  // the body and handing it over at the end would give one joined piece.
  EXPECT_THAT(pieces, ::testing::ElementsAre("one\n", "two\n", "three\n"));
}

TEST_F(HttpRequests, FailuresKnowTheirStage) {
  using Stage = HttpFailure::Stage;
  // Both replies deliver a head and part of a body before the connection breaks, which makes the
  // failure one of the body stage. A failure with no answer yet, as in the two cases further down,
  // belongs to the send stage.
  Reply aborted = test::sse::reply({"partial"});
  aborted.ending = Ending::abort;
  Reply aborted_length = test::text_reply(200, "partial");
  aborted_length.ending = Ending::abort;

  server.enqueue(aborted);
  server.enqueue(aborted_length);
  for (int i = 0; i < 2; ++i) {
    HttpRequest req;
    req.url = server.url("/");
    auto res = http_fetch(direct(), req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().stage, Stage::body);
    EXPECT_THAT(error_chain_text(res.error().error), StartsWith("request or response body error for url (" + req.url + "): "));
  }

  // Nobody listens on a port that was just closed.
  std::string dead_url;
  {
    // Leaving the block destroys the server and frees its port. The address has been copied out
    // before that.
    TestServer gone;
    dead_url = gone.url("/x");
  }
  HttpRequest req;
  req.url = dead_url;
  auto res = http_fetch(direct(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().stage, Stage::send);
  EXPECT_THAT(error_chain_text(res.error().error),
              StartsWith("error sending request for url (" + dead_url + "): Couldn't connect to server"));

  req.url = server.url("/");
  // The line break would turn one header into two. The request has to fail on the client's side,
  // with the reason in the text.
  req.headers = {{"X-Device-Id", "a\r\nInjected: yes"}};
  res = http_fetch(direct(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().stage, Stage::send);
  EXPECT_THAT(error_chain_text(res.error().error), HasSubstr("invalid header"));
}

TEST_F(HttpRequests, HandlersCanStopTheTransfer) {
  server.enqueue(test::sse::reply({"a", "b"}));
  server.enqueue(test::text_reply(500, "oops"));
  HttpRequest req;
  req.url = server.url("/");
  // An error from the piece handler ends the transfer. It comes back as its own stage with the
  // handler's text alone, not wrapped in a sentence about the address.
  auto res = http_stream(direct(), req, [](std::string_view) -> Status<> { return make_err("bad piece"); });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().stage, HttpFailure::Stage::rejected);
  EXPECT_EQ(error_chain_text(res.error().error), "bad piece");

  int seen = 0;
  // The empty argument leaves out the cancel signal. The last handler gets the head, and a 500 is
  // no failure by itself: the status reaches the handler, which decides to refuse it.
  res = http_stream(
      direct(), req, [](std::string_view) -> Status<> { return ok_status(); }, {},
      [&](const HttpHead& head) -> Status<> {
        seen = head.status;
        return make_err("status refused");
      });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(seen, 500);
  EXPECT_EQ(error_chain_text(res.error().error), "status refused");
}

TEST_F(HttpRequests, RedirectsAreFollowedAndBounded) {
  Reply moved = test::text_reply(302, "");
  moved.headers.emplace_back("Location", "/there");
  server.enqueue(moved);
  server.enqueue(test::text_reply(200, "arrived"));
  HttpRequest req;
  req.url = server.url("/here");
  auto res = http_fetch(direct(), req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->body, "arrived");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/there");

  // From now on every answer points to /there again, so the chain has no end and only the limit on
  // redirects stops it. The failure names the address first asked for, not the last one reached.
  server.set_default_reply(moved);
  res = http_fetch(direct(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(error_chain_text(res.error().error),
              StartsWith("error following redirect for url (" + req.url + "): Number of redirects hit maximum amount"));

  // With following switched off the 302 is an ordinary answer and comes back as a success.
  req.follow_redirects = false;
  res = http_fetch(direct(), req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->head.status, 302);
}

// A request that must not leave its service fails at a redirect to another origin, before
// the other origin hears of it; within its origin it follows as any request does.
TEST_F(HttpRequests, SameOriginRequestsRefuseRedirectsToAnotherOrigin) {
  TestServer other;
  other.set_default_reply(test::text_reply(200, "elsewhere"));
  const std::string other_port = "http://127.0.0.1:" + std::to_string(other.port());
  const std::string own_port_by_name = "http://localhost:" + std::to_string(server.port());
  struct Case {
    int status;
    std::string location;
    std::optional<std::string> refused;  // the target named in the failure; none: followed
  };
  // The refused rows differ from the first address in port, host name or scheme, one at a time.
  // The last two stay within the origin, once as a bare path and once as a full address.
  for (const Case& c : {Case{307, other.url("/there"), other.url("/there")},
                        Case{308, other_port + "/there?q=1", other_port + "/there?q=1"},
                        Case{302, own_port_by_name + "/there", own_port_by_name + "/there"},
                        Case{307, "https://127.0.0.1:" + std::to_string(server.port()) + "/there",
                             "https://127.0.0.1:" + std::to_string(server.port()) + "/there"},
                        Case{307, "/there", std::nullopt}, Case{307, server.url("/there"), std::nullopt}}) {
    Reply moved = test::text_reply(c.status, "");
    moved.headers.emplace_back("Location", c.location);
    server.enqueue(moved);
    // Queued only when it will be fetched. A reply left over from a refused row would answer the
    // next row's first request instead of the redirect.
    if (!c.refused) server.enqueue(test::text_reply(200, "arrived"));
    // The server's record grows over all rows, so each row counts from where it began.
    const std::size_t before = server.requests().size();
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/here");
    req.body = "the whole conversation";
    req.same_origin_redirects = true;
    auto res = http_fetch(direct(), req);
    if (c.refused) {
      ASSERT_FALSE(res.ok()) << c.location;
      EXPECT_EQ(res.error().stage, HttpFailure::Stage::send);
      EXPECT_EQ(error_chain_text(res.error().error), "error following redirect for url (" + req.url +
                                                         "): redirect to another origin refused (" + *c.refused + ")");
      // One more request than before: the one that was answered with the redirect, and nothing
      // after it.
      EXPECT_EQ(server.requests().size(), before + 1) << c.location;
    } else {
      ASSERT_TRUE(res.ok()) << c.location << ": " << error_chain_text(res.error().error);
      EXPECT_EQ(res->body, "arrived");
      // A 307 keeps both method and body, so the second request must carry the full text again.
      EXPECT_EQ(server.requests().back().body, "the whole conversation");
    }
  }
  // Has to stand before the request below, which does reach the other server.
  EXPECT_TRUE(other.requests().empty());

  // Without the rule a request goes where the redirect points, body and all.
  Reply moved = test::text_reply(307, "");
  moved.headers.emplace_back("Location", other.url("/there"));
  server.enqueue(moved);
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/here");
  req.body = "b";
  auto res = http_fetch(direct(), req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->body, "elsewhere");
  ASSERT_EQ(other.requests().size(), 1u);
  // The same redirect without same_origin_redirects hands the body to the other origin, which
  // shows that the refusals above come from that setting.
  EXPECT_EQ(other.requests()[0].body, "b");
}

// libcurl follows every 3xx that names a Location; the answer is where it ended up.
TEST_F(HttpRequests, TheAnswerIsTheResponseTheRedirectsEndedAt) {
  struct Case {
    int status;
    bool location;
    int expected_status;
    std::string expected_body;
  };
  // The rows with no Location have nowhere to go, so their own status and body are the answer: a
  // 302 without one stays a 302 with "choose".
  for (const Case& c : {Case{300, true, 200, "arrived"}, Case{301, true, 200, "arrived"},
                        Case{303, true, 200, "arrived"}, Case{307, true, 200, "arrived"},
                        Case{308, true, 200, "arrived"}, Case{300, false, 300, "choose"},
                        Case{302, false, 302, "choose"}}) {
    Reply first = test::text_reply(c.status, "choose");
    if (c.location) first.headers.emplace_back("Location", "/there");
    server.enqueue(first);
    // Needed only where a second request follows; otherwise it would stay queued for the next row.
    if (c.location) server.enqueue(test::text_reply(200, "arrived"));
    HttpRequest req;
    req.url = server.url("/here");
    std::vector<int> heads;
    std::string body;
    auto head = http_stream(
        direct(), req,
        [&](std::string_view piece) -> Status<> {
          body.append(piece);
          return ok_status();
        },
        {},
        [&](const HttpHead& h) -> Status<> {
          heads.push_back(h.status);
          return ok_status();
        });
    ASSERT_TRUE(head.ok()) << error_chain_text(head.error().error);
    EXPECT_EQ(head->status, c.expected_status) << c.status;
    // The head handler runs once, for the final response. Were it told of the redirect as well,
    // the list would hold two entries, such as 307 and 200.
    EXPECT_EQ(heads, std::vector<int>{c.expected_status}) << c.status;
    // The redirect's own body, "choose", must not reach the piece handler in front of "arrived".
    EXPECT_EQ(body, c.expected_body) << c.status;
  }
}

TEST_F(HttpRequests, PerRequestTimeOutEndsAHang) {
  server.enqueue(test::hang_reply());
  HttpRequest req;
  req.url = server.url("/");
  // The server never sends a head, so the time runs out while the request still waits for its
  // answer, and the failure counts as the send stage.
  req.timeout = 100ms;
  auto res = http_fetch(direct(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().stage, HttpFailure::Stage::send);
  EXPECT_THAT(error_chain_text(res.error().error), HasSubstr("Timeout was reached"));
}

// Proxy modes: the proxy is a second loopback server; a request that went through it
// arrives there in absolute form.
class HttpProxies : public HttpRequests {
 protected:
  TestServer proxy;
  // These three are unset for each test, so the machine's own settings cannot change the route. An
  // exclusion list naming the loopback address would otherwise let requests slip past the proxy.
  ScopedEnv no_proxy_lower{"no_proxy", std::nullopt};
  ScopedEnv no_proxy_upper{"NO_PROXY", std::nullopt};
  ScopedEnv all_proxy{"ALL_PROXY", std::nullopt};

  // Sends one GET to the target server and says where it arrived.
  void get(const HttpClient& client) {
    // Both servers would answer with success, so the result alone does not tell the route; the
    // callers look at which server recorded the request.
    proxy.set_default_reply(test::text_reply(200, "via proxy"));
    server.set_default_reply(test::text_reply(200, "direct"));
    HttpRequest req;
    req.url = server.url("/where");
    auto res = http_fetch(client, req);
    // A fatal failure in a helper leaves only the helper, so the calling test still runs its own
    // checks afterwards.
    ASSERT_TRUE(res.ok()) << error_chain_text(res.error().error);
  }
};

TEST_F(HttpProxies, FixedProxyCarriesEveryRequestInAbsoluteForm) {
  // With the variable unset, the address given to the factory is the only thing that can lead to
  // the proxy.
  ScopedEnv env("http_proxy", std::nullopt);
  auto client = make_http_client(true, "127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(client.ok());
  get(*client);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].is_absolute_form());
  EXPECT_EQ(proxy.requests()[0].target, server.url("/where"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpProxies, FixedProxyIgnoresNoProxy) {
  // Names the target's own address, overriding the fixture's unset value until the test ends. A
  // proxy the user typed in is used all the same.
  ScopedEnv env("NO_PROXY", "127.0.0.1,localhost");
  auto client = make_http_client(true, proxy.url());
  ASSERT_TRUE(client.ok());
  get(*client);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(HttpProxies, SystemModeFollowsTheEnvironment) {
  // The name is in lower case on purpose: libcurl does not read HTTP_PROXY in capitals. The blank
  // address on the next line is what selects the system mode.
  ScopedEnv env("http_proxy", proxy.url());
  get(make_http_client(true, "  ").value());
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].is_absolute_form());
}

// An https request goes through the proxy in a CONNECT tunnel. Whatever the proxy answers
// to CONNECT, that is never taken as the service's answer, in either proxy mode.
TEST_F(HttpProxies, TheProxysConnectReplyIsNeverTheAnswer) {
  ScopedEnv https_upper("HTTPS_PROXY", std::nullopt);
  ScopedEnv https_lower("https_proxy", proxy.url());
  // The first client takes its proxy from https_proxy, the second holds the address itself.
  const HttpClient clients[] = {make_http_client(true, "").value(), make_http_client(true, proxy.url()).value()};
  for (const HttpClient& client : clients) {
    // A 200 to CONNECT opens the tunnel and a 403 refuses it. Neither may show up as the service's
    // status.
    for (int proxy_status : {200, 403}) {
      proxy.enqueue(test::text_reply(proxy_status, proxy_status == 200 ? "" : "denied by the proxy"));
      const std::size_t before = proxy.requests().size();
      HttpRequest req;
      // The port belongs to the plain test server, but the request never gets that far. The https
      // scheme is what makes the client ask for a tunnel.
      req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/models";
      // Stays empty unless the head handler runs, which tells "no head seen" from any status.
      std::optional<int> seen;
      auto res = http_stream(
          client, req, [](std::string_view) -> Status<> { return ok_status(); }, {},
          [&](const HttpHead& head) -> Status<> {
            seen = head.status;
            return ok_status();
          });
      const std::string mode = client.proxy_mode == ProxyMode::system ? "system" : "fixed";
      // One request per attempt; the next line relies on it when it reads the last entry.
      ASSERT_EQ(proxy.requests().size(), before + 1) << mode;
      EXPECT_EQ(proxy.requests().back().method, "CONNECT") << mode;
      // The proxy closes the tunnel at once, so no answer ever comes from the service.
      ASSERT_FALSE(res.ok()) << mode << " " << proxy_status;
      EXPECT_EQ(res.error().stage, HttpFailure::Stage::send) << mode << " " << proxy_status;
      // The message is put together only when the check fails, and then the value is present, so
      // reading it is valid.
      EXPECT_FALSE(seen.has_value()) << mode << " took the proxy's " << *seen;
    }
  }
}

TEST_F(HttpProxies, DirectModeIgnoresTheEnvironment) {
  // The next line passes a proxy address as well, with the switch off. Neither the variable nor
  // the address may have an effect.
  ScopedEnv env("http_proxy", proxy.url());
  get(make_http_client(false, proxy.url()).value());
  EXPECT_TRUE(proxy.requests().empty());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].is_absolute_form());
}

// Cancellation closes the connection promptly wherever the request waits.
// A hanging reply has no time-out of its own here, so a cancelled transfer that ends at all
// ended by its cancel; the bound only keeps a loaded machine from failing the check.
constexpr auto kPromptly = std::chrono::seconds(5);

class HttpCancel : public HttpRequests {
 protected:
  // Runs the request on this thread and cancels it from another once `ready` says so.
  Result<HttpHead, HttpFailure> run_and_cancel(Reply reply, std::function<bool()> ready) {
    server.enqueue(std::move(reply));
    auto [sender, signal] = make_cancel_signal();
    // The sender moves into the thread, which makes the thread its only user. The other captures
    // are references into this function, so the thread must be joined before returning.
    std::thread canceller([&, s = std::move(sender)]() mutable {
      // If the awaited state never comes, the request is cancelled after five seconds anyway, so a
      // fault shows as a failed check rather than a run that hangs.
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
      // Taken before the cancel, so the measured span covers all of it.
      cancelled_at = std::chrono::steady_clock::now();
      s.cancel();
    });
    HttpRequest req;
    req.url = server.url("/");
    auto res = http_stream(direct(), req, [&](std::string_view) -> Status<> {
      // Counted on this thread while the other one may be polling it, hence the atomic.
      ++pieces;
      return ok_status();
    }, signal);
    // Taken before the join, so the other thread's winding down is not measured. The callers
    // compare the two times only after the join, when nobody writes them any more.
    returned_at = std::chrono::steady_clock::now();
    canceller.join();
    return res;
  }

  std::atomic<int> pieces{0};
  std::chrono::steady_clock::time_point cancelled_at, returned_at;
};

TEST_F(HttpCancel, CancelBeforeTheHead) {
  // Waits until the server has recorded the request, so the cancel meets an open connection and
  // not one still being made.
  auto res = run_and_cancel(test::hang_reply(), [&] { return server.requests().size() == 1; });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().stage, HttpFailure::Stage::cancelled);
  EXPECT_EQ(error_chain_text(res.error().error), "cancelled");
  EXPECT_LT(returned_at - cancelled_at, kPromptly);
  // Returning early is not enough: the server has to see the connection close, or the request
  // would live on in the background.
  EXPECT_TRUE(server.wait_for_disconnects(1));
}

TEST_F(HttpCancel, CancelMidStream) {
  Reply r = test::sse::reply({"first\n"});
  r.ending = Ending::hang;
  // A piece already handed over shows that the body has begun, and the reply then stays open
  // without sending more.
  auto res = run_and_cancel(r, [&] { return pieces > 0; });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().stage, HttpFailure::Stage::cancelled);
  EXPECT_LT(returned_at - cancelled_at, kPromptly);
  EXPECT_TRUE(server.wait_for_disconnects(1));
}

TEST_F(HttpCancel, CancelDuringAHangAfterTheHead) {
  Reply r = test::sse::reply({});
  r.ending = Ending::hang;
  // A head without a body never calls the piece handler, so the count of pieces could not serve as
  // the sign here. The server's record of the request is used instead.
  auto res = run_and_cancel(r, [&] { return server.requests().size() == 1; });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().stage, HttpFailure::Stage::cancelled);
  EXPECT_LT(returned_at - cancelled_at, kPromptly);
  EXPECT_TRUE(server.wait_for_disconnects(1));
}

TEST_F(HttpCancel, AlreadyCancelledOrDroppedSignalSendsNothing) {
  auto [sender, signal] = make_cancel_signal();
  // Dropping the sender without cancelling counts as a cancel, so a request whose owner has gone
  // does not start.
  sender.drop();
  HttpRequest req;
  req.url = server.url("/");
  auto res = http_fetch(direct(), req, signal);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().stage, HttpFailure::Stage::cancelled);
  // Gives a request sent by mistake time to reach the server's record; an immediate look could
  // find it empty too early.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace zephlor
