// The release manifest's pure parts: canonical form, strict base64, signatures, versions,
// the manifest reader and the host check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json.hpp"
#include "update/canonical_json.hpp"
#include "update/release_check.hpp"
#include "update/signature.hpp"
#include "update/version.hpp"
#include "update/release_key.hpp"

namespace zephlor {
namespace {

using nlohmann::json;

// The qualified name picks the project's own parser, because plain json here is nlohmann::json.
// Each vector therefore tests reading and writing together; the duplicate-key and 2^64 cases
// depend on both.
std::string canonical_of(std::string_view text) {
  auto value = zephlor::json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  std::string out;
  canonical_json(*value, out);
  return out;
}

// Signatures are made over these exact bytes, so a change in any output here would make existing
// signatures fail. Integers keep their digits over the whole signed and unsigned 64-bit range;
// 18446744073709551616 is one past it and becomes a double. Doubles keep a mark of their type, so
// 2.0 does not shrink to 2. For a repeated key the last value wins.
TEST(CanonicalJson, Vectors) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({ "b" : 1, "a" : [true, false, null] })", R"({"a":[true,false,null],"b":1})"},
      // UTF-16 order: U+1F600 (a surrogate pair, D83D...) sorts below U+FF21 (FF21).
      {"{\"\xEF\xBC\xA1\":1,\"\xF0\x9F\x98\x80\":2,\"z\":3}", "{\"z\":3,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBC\xA1\":1}"},
      {R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
      {R"(["\"\\\/\b\f\n\r\t\u0001\u001f\u007f"])", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"]"},
      {R"(["\u00e9\u4f60"])", "[\"\xC3\xA9\xE4\xBD\xA0\"]"},
      {"[18446744073709551615,-9223372036854775808,0,-1]", "[18446744073709551615,-9223372036854775808,0,-1]"},
      {"[2.0,2.5,-0.5,1e300,1.5e-7,0.0001,1e16,123456789012345.0,0.1]",
       "[2.0,2.5,-0.5,1e300,1.5e-7,0.0001,1e16,123456789012345.0,0.1]"},
      {"[18446744073709551616]", "[1.8446744073709552e19]"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_of(c.in), c.out) << c.in;
}

// Strict means one accepted text per byte string. "Zg==" holds the six-bit values 25 and 32, which
// give 0x66 ("f") and four zero bits left over; "Zh==" ends in 33, so a leftover bit is set and it
// is refused.
TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    // An empty optional means refusal. This differs from an engaged empty string, which is the
    // correct result for empty input.
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},           {"Zg==", std::string("f")},  {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},  {"Zg", std::nullopt},        {"Zg=", std::nullopt},
      {"Zh==", std::nullopt},        // unused bits set
      {"Zm9v\n", std::nullopt},      {"Zm 9v", std::nullopt},     {"Zm9v====", std::nullopt},
      {"Zm-v", std::nullopt},        {"Zm_v", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_strict(c.text), c.bytes) << c.text;
}

// GoogleTest builds a new fixture for each test, so every test has its own random key pair.
// Signatures can't be written as literals and must come from key_.
class SignatureTest : public ::testing::Test {
 protected:
  test::ReleaseKey key_;
  json manifest_ = json::parse(R"({"version":"1.0.0","download":{"url":"https://h/x.exe"}})");
};

TEST_F(SignatureTest, ValidSignaturesInEitherKeyForm) {
  const std::string sig = key_.sign(manifest_);
  EXPECT_TRUE(verify_signed_json(manifest_, sig, key_.public_der_base64()).ok());
  // White space around the signature is tolerated, though decode_base64_strict itself refuses it.
  EXPECT_TRUE(verify_signed_json(manifest_, "  " + sig + "\n", key_.public_raw_base64()).ok());
  // The DER form is a 12-byte prefix plus the 32-byte key: 44 bytes, or 15 groups of four
  // characters. The raw key alone gives 44 characters.
  EXPECT_EQ(key_.public_der_base64().size(), 60u);
}

// Each case spoils one input and compares the exact message, which shows that the refusal came
// from the intended step and not an earlier one.
TEST_F(SignatureTest, Refusals) {
  const std::string sig = key_.sign(manifest_);
  const std::string pk = key_.public_der_base64();
  auto flipped = *decode_base64_strict(sig);
  // One bit changes after decoding, so the re-encoded signature is still valid base64 of 64 bytes
  // and gets as far as the cryptographic check.
  flipped[10] ^= 0x01;
  json changed = manifest_;
  changed["version"] = "1.0.1";
  json added = manifest_;
  // Even a null member changes the canonical text, so nothing can be added to a signed manifest
  // unnoticed.
  added["extra"] = nullptr;
  // The other 31 bytes are zero-initialised. The key has the right length, so only the
  // verification step can turn it down.
  const unsigned char small_order[32] = {1};  // the neutral element
  struct Case {
    const char* what;
    json value;
    std::string signature, key, error;
  };
  // A 64-byte signature encodes to 88 characters ending in "==", so dropping two removes just the
  // padding. 63 bytes encode to 84 characters with no padding, which pass the base64 check and
  // fail on length.
  const Case cases[] = {
      {"bit flipped", manifest_, test::base64(reinterpret_cast<const unsigned char*>(flipped.data()), 64), pk,
       "The signature does not match."},
      {"member changed", changed, sig, pk, "The signature does not match."},
      {"member added", added, sig, pk, "The signature does not match."},
      {"no padding", manifest_, sig.substr(0, sig.size() - 2), pk, "The signature is not valid base64."},
      {"63 bytes", manifest_, test::base64(reinterpret_cast<const unsigned char*>(flipped.data()), 63), pk,
       "The signature has the wrong length."},
      {"small-order key", manifest_, sig, test::base64(small_order, 32), "The signature does not match."},
      {"key not base64", manifest_, sig, "%%%", "The built-in release key is not valid base64."},
  };
  for (const auto& c : cases) {
    auto result = verify_signed_json(c.value, c.signature, c.key);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

// Missing parts count as zero, and so do parts that aren't numbers. Build metadata is ignored. A
// dash alone makes a pre-release, which sorts below its release. Pre-release labels order as text
// does, so "rc.10" comes before "rc.9" because '1' is less than '9'.
TEST(Versions, Order) {
  using std::strong_ordering;
  struct Case {
    const char* a;
    const char* b;
    strong_ordering order;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", strong_ordering::equal},           {"v1.2", "1.2", strong_ordering::equal},
      {"vv1.2", "1.2", strong_ordering::equal},           {" 1.2+build.7 ", "1.2", strong_ordering::equal},
      {"1.2.0-beta", "1.2.0", strong_ordering::less},     {"1.2.0-rc.10", "1.2.0-rc.9", strong_ordering::less},
      {"1.10", "1.9", strong_ordering::greater},          {"1.x", "1.0", strong_ordering::equal},
      {"1.0-", "1.0", strong_ordering::less},             {"V1.0", "0.0", strong_ordering::equal},
      {"18446744073709551616", "0", strong_ordering::equal},  // too large: 0
      {"0.9.5", "0.9.4", strong_ordering::greater},
  };
  for (const auto& c : cases) EXPECT_TRUE(compare_versions(c.a, c.b) == c.order) << c.a << " vs " << c.b;
  // Comparison alone can't show how many parts were read, since missing ones equal zero. This pins
  // both: only a lower-case v is stripped, so "V1" reads as 0.
  EXPECT_EQ(parse_version("V1.0").parts, (std::vector<std::uint64_t>{0, 0}));
}

class ManifestTest : public ::testing::Test {
 protected:
  // Uses the public half of the key that signs in parse(), so the two always match within a test.
  ReleaseSource source() const { return ReleaseSource{"https://rel.example:8443/zephlor/latest.json/", key_.public_der_base64()}; }
  json base() const {
    return json::parse(R"({"version":"1.0.0","minSupportedVersion":"","notes":"修复","publishedAt":"2026-12-01",
      "download":{"url":"https://rel.example:8443/z/Zephlor-1.0.0.exe","filename":"Zephlor-1.0.0.exe",
      "sha256":"ab","size":12}})");
  }
  // Signs the manifest after the test has edited it, so a bad field is judged by the field checks
  // and not reported as a signature failure.
  Result<UpdateInfo> parse(json manifest, const char* running = "0.9.4") const {
    return parse_update_manifest(key_.signed_manifest(std::move(manifest)), running, source());
  }
  test::ReleaseKey key_;
};

// The comparison is on the whole text, so member order and names in the output are fixed too.
TEST_F(ManifestTest, ReadsEveryField) {
  auto info = parse(base());
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(update_info_json(*info),
            R"({"currentVersion":"0.9.4","latestVersion":"1.0.0","updateAvailable":true,"upgradeRequired":false,)"
            R"("notes":"修复","publishedAt":"2026-12-01","url":"https://rel.example:8443/z/Zephlor-1.0.0.exe",)"
            R"("filename":"Zephlor-1.0.0.exe","size":12,"sha256":"ab"})");
}

TEST_F(ManifestTest, LayoutAndEscapesDoNotMatter) {
  json signed_manifest = key_.signed_manifest(base());
  // Served with other member order, white space and a \u escape for a letter.
  std::string served = "{\n  \"signature\": " + signed_manifest["signature"].dump() +
                       ", \"download\": " + signed_manifest["download"].dump(2) +
                       ", \"version\": \"1.0.\\u0030\", \"publishedAt\": \"2026-12-01\", \"notes\": \"修复\", "
                       "\"minSupportedVersion\": \"\"}";
  auto value = zephlor::json::parse(served);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_TRUE(parse_update_manifest(*value, "0.9.4", source()).ok());
}

TEST_F(ManifestTest, Failures) {
  auto with = [&](const char* pointer, json value) {
    json m = base();
    m[json::json_pointer(pointer)] = std::move(value);
    return m;
  };
  struct Case {
    json manifest;
    std::string error;
  };
  // These manifests are correctly signed and still refused: the scheme must be lower-case https,
  // and a version of only spaces counts as missing.
  const Case cases[] = {
      {with("/download/url", "http://rel.example:8443/z.exe"), "更新清单缺少版本号或下载链接。"},
      {with("/download/url", "HTTPS://rel.example:8443/z.exe"), "更新清单缺少版本号或下载链接。"},
      {with("/version", "   "), "更新清单缺少版本号或下载链接。"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.manifest).error(), c.error);
  EXPECT_EQ(parse_update_manifest(json::array(), "0.9.4", source()).error(), "更新清单不是 JSON 对象。");
  json numeric = base();
  // A signature that isn't a string is reported as no signature at all.
  numeric["signature"] = 5;
  EXPECT_EQ(parse_update_manifest(numeric, "0.9.4", source()).error(), "更新清单没有签名。");
  json tampered = key_.signed_manifest(base());
  // Changed after signing, unlike the cases above, so this one must fail verification.
  tampered["notes"] = "changed";
  EXPECT_EQ(parse_update_manifest(tampered, "0.9.4", source()).error(), "更新清单未通过验证：The signature does not match.");
}

// A size that is a string, a fraction or negative reads as 0, and the manifest is still accepted.
TEST_F(ManifestTest, SizesAndVersionFlags) {
  for (json size : {json("12"), json(12.5), json(-1)}) {
    json m = base();
    m["download"]["size"] = size;
    EXPECT_EQ(parse(m)->size, 0u) << size;
  }
  json same = base();
  same["version"] = "0.9.4";
  // The two flags are independent: 0.9.4 equals the latest version, so there is no update, yet it
  // is below the minimum 0.9.5, so an upgrade is required.
  same["minSupportedVersion"] = "0.9.5";
  auto info = parse(same);
  EXPECT_FALSE(info->update_available);
  EXPECT_TRUE(info->upgrade_required);
}

TEST(ReleaseHost, AuthorityMustMatchExactly) {
  const ReleaseSource source{" https://rel.example:8443/zephlor/latest.json ", ""};
  EXPECT_EQ(release_manifest_url(source), "https://rel.example:8443/zephlor/latest.json");
  struct Case {
    const char* url;
    bool ok;
  };
  // The authority is compared as text, including port, letter case and any user part. A URL
  // without "://" has no authority and is refused.
  for (const Case& c : {Case{"https://rel.example:8443/a.exe", true}, Case{"https://rel.example/a.exe", false},
                        Case{"https://rel.example:9443/a.exe", false}, Case{"https://REL.example:8443/a", false},
                        Case{"https://user@rel.example:8443/a", false}, Case{"rel.example:8443/a", false}})
    EXPECT_EQ(check_release_host(c.url, source).ok(), c.ok) << c.url;
  EXPECT_EQ(url_authority("https://a/b://c/d"), "a");
  // The authority ends at the next "/" or "://", whichever comes first; cutting only at "/" would
  // leave "a:".
  EXPECT_EQ(url_authority("x://a://b/c"), "a");
  EXPECT_EQ(url_authority("none"), std::nullopt);
}

}  // namespace
}  // namespace zephlor
