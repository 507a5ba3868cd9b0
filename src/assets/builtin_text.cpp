#include "assets/builtin_text.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "assets/asset_crypto.hpp"
#include "assets/embedded_texts.hpp"

namespace zephlor {

namespace {

[[noreturn]] void fail_fatally(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Describes the first invalid UTF-8 sequence, or returns an empty text when valid.
std::string utf8_fault(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = at(i);
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t good = need ? 1 : 0;
    while (need && good <= need && i + good < text.size()) {
      const unsigned char c = at(i + good);
      const bool fits = good == 1 ? (c >= low && c <= high) : (c & 0xC0) == 0x80;
      if (!fits) break;
      ++good;
    }
    if (need && good == need + 1) {
      i += good;
      continue;
    }
    if (need && i + good >= text.size()) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(need ? good : 1) + " bytes from index " +
           std::to_string(i);
  }
  return {};
}

}  // namespace

std::string builtin_text(AssetContainer container) {
  auto plain = decrypt_asset(container);
  if (!plain) fail_fatally("built-in asset decrypts: \"" + plain.error() + "\"");
  std::string text(plain->begin(), plain->end());
  if (std::string fault = utf8_fault(text); !fault.empty()) {
    fail_fatally("UTF-8 asset: " + fault);
  }
  return text;
}

const std::string& system_text_first() {
  static const BuiltinTextSlot slot(embedded::system_text_first());
  return slot.get();
}

const std::string& system_text_second() {
  static const BuiltinTextSlot slot(embedded::system_text_second());
  return slot.get();
}

const std::string& architecture_page() {
  static const BuiltinTextSlot slot(embedded::architecture_page());
  return slot.get();
}

}  // namespace zephlor
