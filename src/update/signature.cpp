#include "update/signature.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

#include "lib/text.hpp"
#include "update/canonical_json.hpp"

namespace zephlor {

namespace {

// The DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410) before the 32 key bytes.
constexpr std::array<unsigned char, 12> kSpkiPrefix = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                       0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (!sodium_ready() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  // Without an end pointer libsodium refuses trailing garbage; the original variant
  // requires the padding and refuses non-zero unused bits.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

Status<> verify_signed_json(const nlohmann::json& value, std::string_view signature, std::string_view public_key) {
  auto sig = decode_base64_strict(trim_whitespace(signature));
  if (!sig) return make_err(std::string("The signature is not valid base64."));
  if (sig->size() != crypto_sign_BYTES) return make_err(std::string("The signature has the wrong length."));

  auto key = decode_base64_strict(trim_whitespace(public_key));
  if (!key) return make_err(std::string("The built-in release key is not valid base64."));
  if (key->size() == kSpkiPrefix.size() + crypto_sign_PUBLICKEYBYTES &&
      std::memcmp(key->data(), kSpkiPrefix.data(), kSpkiPrefix.size()) == 0)
    key->erase(0, kSpkiPrefix.size());
  if (key->size() != crypto_sign_PUBLICKEYBYTES)
    return make_err(std::string("The built-in release key has the wrong length or form."));
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key->data());
  // Adding the neutral element only succeeds for bytes that decode to a curve point. A
  // small-order key decodes too; the verification below refuses it.
  std::array<unsigned char, crypto_core_ed25519_BYTES> neutral{1}, sum{};
  if (crypto_core_ed25519_add(sum.data(), key_bytes, neutral.data()) != 0)
    return make_err(std::string("The built-in release key is not a point of the curve."));
  std::string message;
  canonical_json(value, message);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key_bytes) != 0)
    return make_err(std::string("The signature does not match."));
  return ok_status();
}

}  // namespace zephlor
