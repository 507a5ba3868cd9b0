// A release key pair made at test time, and manifests signed with it.
#pragma once

#include <openssl/sha.h>
#include <sodium.h>

#include <string>

#include <nlohmann/json.hpp>

#include "update/canonical_json.hpp"
#include "update/installer_download.hpp"
#include "update/release_check.hpp"

namespace zephlor::test {

inline std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// The lower-case hex SHA-256 of an installer, as a manifest names it.
inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), out);
  return out;
}

class ReleaseKey {
 public:
  ReleaseKey() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(public_, secret_);
  }
  // The 60-character base64 of the DER SubjectPublicKeyInfo.
  std::string public_der_base64() const {
    unsigned char der[44] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
    std::copy(public_, public_ + 32, der + 12);
    return base64(der, sizeof der);
  }
  std::string public_raw_base64() const { return base64(public_, 32); }
  std::string sign(const nlohmann::json& value) const {
    std::string message;
    canonical_json(value, message);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_);
    return base64(sig, sizeof sig);
  }
  // The manifest with its "signature" member added.
  nlohmann::json signed_manifest(nlohmann::json manifest) const {
    manifest["signature"] = sign(manifest);
    return manifest;
  }

 private:
  unsigned char public_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_[crypto_sign_SECRETKEYBYTES];
};

}  // namespace zephlor::test
