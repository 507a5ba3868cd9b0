/*
 * Seals and opens byte strings with AES-256-GCM under a key compiled into the program.
 * `encrypt_asset` writes magic, nonce, ciphertext and tag into one buffer, and `decrypt_asset`
 * finds the same parts by their offsets and the total size. Both build an `AssetKey` that lasts
 * for the call. Plaintext leaves `decrypt_asset` only after the tag has matched, so altered data
 * gives an error and not altered text.
 */
#include "assets/asset_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

// The key words come from the build configuration (ZEPHLOR_ASSET_KEY).
#if !defined(ZEPHLOR_ASSET_KEY_0) || !defined(ZEPHLOR_ASSET_KEY_1) || \
    !defined(ZEPHLOR_ASSET_KEY_2) || !defined(ZEPHLOR_ASSET_KEY_3)
#error "the asset key words must be set by the build"
#endif

namespace zephlor {

namespace {

// Four characters without a terminating zero, so compare them by length and not as a C string.
constexpr char kMagic[4] = {'F', 'S', 'E', '1'};
constexpr const char* kNotAnAsset = "Not an encrypted Zephlor asset.";
// A failed tag check cannot tell a different key from damaged data, so cut-off and altered
// containers get this text too.
constexpr const char* kWrongKey = "The asset was encrypted with a different key.";

// The 32-byte key, built on demand and wiped when it goes out of scope.
class AssetKey {
 public:
  AssetKey() {
    const std::uint64_t words[4] = {ZEPHLOR_ASSET_KEY_0, ZEPHLOR_ASSET_KEY_1, ZEPHLOR_ASSET_KEY_2,
                                    ZEPHLOR_ASSET_KEY_3};
    for (std::size_t w = 0; w < 4; ++w) {
      for (std::size_t b = 0; b < 8; ++b) {
        // Takes the highest byte first: b = 0 shifts by 56 and b = 7 by 0, so 0x0102030405060708
        // becomes 01 02 up to 08 on a machine of any byte order.
        bytes_[w * 8 + b] = static_cast<unsigned char>(words[w] >> (56 - 8 * b));
      }
    }
  }
  AssetKey(const AssetKey&) = delete;
  AssetKey& operator=(const AssetKey&) = delete;
  // An ordinary memset on memory about to go away may be optimised out; `OPENSSL_cleanse` is not.
  ~AssetKey() { OPENSSL_cleanse(bytes_, sizeof bytes_); }
  const unsigned char* data() const { return bytes_; }

 private:
  unsigned char bytes_[32];
};

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// OpenSSL takes these lengths as int, so a larger size would be changed by the cast.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

Result<std::vector<std::uint8_t>> decrypt_asset(std::span<const std::uint8_t> container) {
  // The size is tested first so that the comparison cannot read past a short span.
  if (container.size() < kAssetHeaderSize || std::memcmp(container.data(), kMagic, 4) != 0) {
    return make_err(kNotAnAsset);
  }
  // Keeps the subtraction below from wrapping around. A 42-byte container leaves 42 - 16 - 16 = 10
  // bytes of ciphertext, with the tag at offset 26.
  if (container.size() < kAssetHeaderSize + kAssetTagSize) return make_err(kWrongKey);
  const std::uint8_t* nonce = container.data() + 4;
  const std::uint8_t* cipher = container.data() + kAssetHeaderSize;
  const std::size_t cipher_size = container.size() - kAssetHeaderSize - kAssetTagSize;
  const std::uint8_t* tag = cipher + cipher_size;
  if (!fits_int(cipher_size)) return make_err(kWrongKey);

  const AssetKey key;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> plain(cipher_size);
  int written = 0;
  int final_written = 0;
  // The chain stops at the first failing step, and its order matters: the nonce length is set
  // before key and nonce are given, and the expected tag before the final call, which checks it.
  // Empty ciphertext skips the update but still has its tag checked.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAssetNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      (cipher_size == 0 || EVP_DecryptUpdate(ctx.get(), plain.data(), &written, cipher,
                                             static_cast<int>(cipher_size)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAssetTagSize,
                          const_cast<std::uint8_t*>(tag)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) == 1;
  if (!ok) {
    // The update step may already have written plaintext that the tag did not confirm, so it is
    // wiped before the buffer is freed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return make_err(kWrongKey);
  }
  plain.resize(static_cast<std::size_t>(written + final_written));
  return plain;
}

// The caller must use a new nonce for each text: repeating one under the same key breaks GCM's
// secrecy and its protection against forgery.
Result<std::vector<std::uint8_t>> encrypt_asset(std::span<const std::uint8_t> plain,
                                                const AssetNonce& nonce) {
  if (!fits_int(plain.size())) return make_err("text too large to seal");
  const AssetKey key;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> out(kAssetHeaderSize + plain.size() + kAssetTagSize);
  std::memcpy(out.data(), kMagic, 4);
  std::memcpy(out.data() + 4, nonce.data(), nonce.size());
  std::uint8_t* cipher = out.data() + kAssetHeaderSize;
  int written = 0;
  int final_written = 0;
  // The tag is complete only after the final call, so it is fetched last, straight into the 16
  // bytes reserved behind the ciphertext.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAssetNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      (plain.empty() || EVP_EncryptUpdate(ctx.get(), cipher, &written, plain.data(),
                                          static_cast<int>(plain.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), cipher + written, &final_written) == 1 &&
      static_cast<std::size_t>(written + final_written) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAssetTagSize, cipher + plain.size()) == 1;
  if (!ok) return make_err("sealing the text failed");
  return out;
}

Result<AssetNonce> random_asset_nonce() {
  AssetNonce nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return make_err("no random bytes for a nonce");
  }
  return nonce;
}

}  // namespace zephlor
