/*
 * Seals small texts into encrypted containers and checks that they open again, that altered ones
 * are refused with the right error, and that built-in texts are opened once and shared. Most tests
 * build their input with seal(), whose fixed nonce makes a container repeatable, and then damage a
 * copy. The built-in texts take a stricter path than decrypt_asset: it returns an error, while
 * builtin_text ends the program.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "assets/asset_crypto.hpp"
#include "assets/builtin_text.hpp"
#include "lib/text.hpp"

namespace zephlor {
namespace {

// The first text is for data without the container's form, the second for a well-formed start
// whose contents do not authenticate.
constexpr const char* kNotAnAsset = "Not an encrypted Zephlor asset.";
constexpr const char* kWrongKey = "The asset was encrypted with a different key.";

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> seal(std::string_view text, std::uint8_t nonce_byte = 7) {
  AssetNonce nonce{};
  nonce.fill(nonce_byte);
  auto sealed = encrypt_asset(bytes(text), nonce);
  EXPECT_TRUE(sealed.ok());
  return *sealed;
}

TEST(DecryptAsset, OpensWhatWasSealed) {
  const std::string text = "热设计 — heat sink, 5 W\n";
  const auto sealed = seal(text);
  // The container adds 32 bytes: 16 of magic and nonce before the ciphertext, and a 16 byte tag
  // after it.
  EXPECT_EQ(sealed.size(), text.size() + 32);
  EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "FSE1");
  const auto opened = decrypt_asset(sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);

  // An empty text is still sealed, giving the smallest container that opens: header and tag alone.
  const auto empty = seal("");
  EXPECT_EQ(empty.size(), 32u);
  const auto opened_empty = decrypt_asset(empty);
  ASSERT_TRUE(opened_empty.ok()) << opened_empty.error();
  EXPECT_TRUE(opened_empty->empty());
}

TEST(DecryptAsset, RejectsDamagedOrForeignContainers) {
  const auto good = seal("some text");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> container;
    const char* error;
  };
  // Works on a copy, so each case has exactly one flipped bit. At position 0 this turns the F of
  // the magic into G.
  auto changed = [&](std::size_t at) {
    auto c = good;
    c[at] ^= 0x01;
    return c;
  };
  // The length decides which error is due. 15 bytes cannot hold the header, so the form is
  // refused; 16 and 31 bytes have it but no complete tag, so they fail as a wrong key.
  std::vector<Case> cases = {
      {"empty", {}, kNotAnAsset},
      {"15 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 15), kNotAnAsset},
      {"other magic", changed(0), kNotAnAsset},
      {"lower-case magic", bytes("fse1" + std::string(40, '\0')), kNotAnAsset},
      {"16 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 16), kWrongKey},
      {"31 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 31), kWrongKey},
      {"last byte changed", changed(good.size() - 1), kWrongKey},
      {"nonce changed", changed(5), kWrongKey},
      {"ciphertext changed", changed(16), kWrongKey},
      {"truncated tag", std::vector<std::uint8_t>(good.begin(), good.end() - 1), kWrongKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = decrypt_asset(c.container);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.error);
  }
}

TEST(EncryptAsset, FreshNoncesDiffer) {
  auto first = random_asset_nonce();
  auto second = random_asset_nonce();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  // The same text under two nonces must give different containers.
  EXPECT_NE(seal("same", 1), seal("same", 2));
}

std::atomic<int> opened_count{0};
std::string counting_opener(AssetContainer container) {
  ++opened_count;
  // A slot that let several threads open the text would pass by luck if opening were instant; the
  // pause makes them overlap.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen the race window
  return builtin_text(container);
}

TEST(BuiltinTextSlot, ManyReadersOpenTheTextOnce) {
  const auto sealed = seal("shared text");
  const BuiltinTextSlot slot(sealed, counting_opener);
  // Reset after the slot is built, so only openings caused by get() are counted, even when the
  // test is repeated in one process.
  opened_count = 0;
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element of a vector that never grows, so no lock is needed.
    // The index is captured by value because the loop goes on changing it.
    readers.emplace_back([&, i] { seen[i] = &slot.get(); });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(opened_count.load(), 1);
  // Compares addresses, not contents: all readers must share one string, not equal copies.
  for (const std::string* text : seen) EXPECT_EQ(text, seen[0]);
  EXPECT_EQ(*seen[0], "shared text");
  EXPECT_EQ(&slot.get(), seen[0]);
  EXPECT_EQ(opened_count.load(), 1);
}

TEST(BuiltinTexts, AllThreeOpenAsValidUtf8) {
  const std::vector<const std::string*> texts = {&system_text_first(), &system_text_second(),
                                                 &architecture_page()};
  for (const std::string* text : texts) {
    EXPECT_GT(text->size(), 200u);
    EXPECT_TRUE(is_valid_utf8(*text));
  }
  EXPECT_NE(system_text_first().find("change set"), std::string::npos);
  EXPECT_NE(architecture_page().find("src/store"), std::string::npos);
  EXPECT_EQ(&system_text_first(), &system_text_first());
}

using BuiltinTextDeathTest = ::testing::Test;

TEST_F(BuiltinTextDeathTest, OwnDataThatDoesNotOpenEndsTheProgram) {
  // This style runs the program afresh for the dying child, because forking is unreliable once
  // threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto damaged = seal("text");
  damaged.back() ^= 0xff;
  EXPECT_DEATH(builtin_text(damaged),
               "built-in asset decrypts: \"The asset was encrypted with a different key.\"");
  // This container decrypts properly, so the failure comes from the later text check: 0xff never
  // occurs in UTF-8.
  EXPECT_DEATH(builtin_text(seal("ok \xff\xfe")), "UTF-8 asset: invalid utf-8 sequence");
}

}  // namespace
}  // namespace zephlor
