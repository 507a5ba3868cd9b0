// The manifest fetch: cache-buster, status texts and the answers that are not manifests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_server.hpp"
#include "update/release_check.hpp"
#include "update/release_key.hpp"

namespace zephlor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Pairs a scripted server with a signing key. The source carries that key's public half, so
// manifests signed by `key_` pass verification and each test can choose what goes wrong after
// that.
class CheckForUpdateTest : public ::testing::Test {
 protected:
  ReleaseSource source(std::string path = "/zephlor/latest.json") {
    return ReleaseSource{server_.url(path), key_.public_der_base64(), 2s};  // a busy machine may be slow
  }
  // Checks as version 0.9.4, which makes the manifests' 1.0.0 an update.
  Result<UpdateInfo> check(const ReleaseSource& s) { return check_for_update(make_http_client(false, "").value(), s, "0.9.4"); }

  test::TestServer server_;
  test::ReleaseKey key_;
};

TEST_F(CheckForUpdateTest, FetchesFreshWithACacheBuster) {
  json manifest = key_.signed_manifest(json{{"version", "1.0.0"}, {"download", {{"url", "https://h/x.exe"}}}});
  server_.enqueue(test::text_reply(200, manifest.dump(), "application/json"));
  // Queued twice because each reply serves one request; the second check would otherwise get the
  // default 404.
  server_.enqueue(test::text_reply(200, manifest.dump(), "application/json"));
  ASSERT_TRUE(check(source()).ok());
  ASSERT_TRUE(check(source("/latest.json?channel=stable")).ok());
  auto requests = server_.requests();
  EXPECT_THAT(requests[0].target, MatchesRegex("/zephlor/latest\\.json\\?t=[0-9]{13}"));
  // The path already has a query here, so the cache-buster must be joined with "&" instead of "?".
  EXPECT_THAT(requests[1].target, MatchesRegex("/latest\\.json\\?channel=stable&t=[0-9]{13}"));
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
}

TEST_F(CheckForUpdateTest, FailureTexts) {
  json unsigned_manifest{{"version", "1.0.0"}, {"download", {{"url", "https://h/x.exe"}}}};
  // Properly signed, so the check gets past the signature and fails on the plain http link.
  json http_url = key_.signed_manifest(json{{"version", "1.0.0"}, {"download", {{"url", "http://h/x.exe"}}}});
  json bad_signature = unsigned_manifest;
  // A genuine signature by the right key, but over other content. `unsigned_manifest` was copied
  // first and stays without one.
  bad_signature["signature"] = key_.sign(json{{"other", 1}});
  struct Case {
    test::Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {test::text_reply(200, "[1,2]"), "更新清单不是 JSON 对象。"},
      {test::text_reply(200, unsigned_manifest.dump()), "更新清单没有签名。"},
      {test::text_reply(200, bad_signature.dump()), "更新清单未通过验证：The signature does not match."},
      {test::text_reply(200, http_url.dump()), "更新清单缺少版本号或下载链接。"},
      {test::text_reply(404, ""), "尚未发布任何版本。"},
      {test::text_reply(503, ""), "更新服务器返回了 503 Service Unavailable。"},
      {test::text_reply(500, ""), "更新服务器返回了 500 Internal Server Error。"},
      {test::text_reply(304, ""), "更新服务器返回了 304 Not Modified。"},
      {test::text_reply(200, "<html>"), "更新清单不是有效的 JSON。"},
  };
  // Each check consumes the one reply queued for it, so the cases can share a server without
  // affecting each other.
  for (const auto& c : cases) {
    server_.enqueue(c.reply);
    auto result = check(source());
    ASSERT_FALSE(result.ok()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(CheckForUpdateTest, AServerThatNeverAnswers) {
  // The server holds the connection until the client leaves, so this test ends through the
  // client's own time limit.
  server_.enqueue(test::hang_reply());
  auto result = check(source());
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("无法连接更新服务器：error sending request for url (" + server_.url("/zephlor/latest.json?t=")));
}

TEST_F(CheckForUpdateTest, ABodyThatStopsHalfWay) {
  test::Reply cut = test::text_reply(200, "");
  cut.framing = test::Framing::length;
  // The declared length equals the bytes sent, so the client holds a full body that is only the
  // beginning of a JSON object, while the connection stays open.
  cut.pieces = {{"{\"version\":", 0ms}};
  cut.ending = test::Ending::hang;
  server_.enqueue(cut);
  EXPECT_EQ(check(source()).error(), "更新清单不是有效的 JSON。");
}

}  // namespace
}  // namespace zephlor
