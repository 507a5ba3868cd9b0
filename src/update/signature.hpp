// Ed25519 signatures over the canonical JSON form, checked against the release key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace zephlor {

// Strict standard base64: '=' padding required, unused bits zero, nothing else allowed.
std::optional<std::string> decode_base64_strict(std::string_view text);

// Verifies `signature` (base64 of 64 bytes) over the canonical form of `value` with
// `public_key` (base64 of the 44-byte DER SubjectPublicKeyInfo or of the raw 32 bytes).
// Small-order keys and points and non-canonical scalars are refused.
Status<> verify_signed_json(const nlohmann::json& value, std::string_view signature,
                            std::string_view public_key);

}  // namespace zephlor
