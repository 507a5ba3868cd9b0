/*
 * Decrypts the texts embedded in the program and hands them out as strings. The three accessors
 * each keep one static slot and return its text by reference. In `builtin_text`, a failed
 * decryption or invalid UTF-8 ends the process, so its callers have no error to handle.
 */
#include "assets/builtin_text.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "assets/asset_crypto.hpp"
#include "assets/embedded_texts.hpp"
#include "lib/text.hpp"

namespace zephlor {

namespace {

[[noreturn]] void fail_fatally(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Describes the first invalid UTF-8 sequence, or returns an empty text when valid.
std::string utf8_fault(std::string_view text) {
  const std::optional<Utf8Fault> fault = first_utf8_fault(text);
  if (!fault) return {};
  const std::string from = " from index " + std::to_string(fault->index);
  // A fault without a length means the text stops inside a character. Index 2 with length 1 gives
  // "invalid utf-8 sequence of 1 bytes from index 2".
  if (!fault->length) return "incomplete utf-8 byte sequence" + from;
  return "invalid utf-8 sequence of " + std::to_string(*fault->length) + " bytes" + from;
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
  // A local static is initialised once, on the first call, even when several threads arrive
  // together.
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
