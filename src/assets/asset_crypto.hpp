// The encrypted text container: "FSE1", a 12-byte nonce, then the AES-256-GCM
// ciphertext followed by its 16-byte tag. No length field, no associated data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/result.hpp"

namespace zephlor {

inline constexpr std::size_t kAssetNonceSize = 12;
inline constexpr std::size_t kAssetTagSize = 16;
inline constexpr std::size_t kAssetHeaderSize = 4 + kAssetNonceSize;

using AssetNonce = std::array<std::uint8_t, kAssetNonceSize>;

// Opens a container with the program's key.
Result<std::vector<std::uint8_t>> decrypt_asset(std::span<const std::uint8_t> container);
// Seals `plain` with the program's key under `nonce` (used by the build-time packer).
Result<std::vector<std::uint8_t>> encrypt_asset(std::span<const std::uint8_t> plain,
                                                const AssetNonce& nonce);
// A fresh nonce from the system's random source.
Result<AssetNonce> random_asset_nonce();

}  // namespace zephlor
