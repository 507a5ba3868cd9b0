// Built-in texts, kept encrypted in the program and opened once, on first read.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace zephlor {

using AssetContainer = std::span<const std::uint8_t>;

// Opens a built-in container. Our own data failing to open cannot be repaired at run
// time, so a wrong key, a damaged container or text that is not UTF-8 ends the program.
std::string builtin_text(AssetContainer container);

// A once-initialised cell over a container that is constant program data. Several
// readers may race on first use: one opens the text, the others wait and share it.
class BuiltinTextSlot {
 public:
  using Opener = std::string (*)(AssetContainer);

  explicit BuiltinTextSlot(AssetContainer container, Opener open = builtin_text)
      : container_(container), open_(open) {}
  BuiltinTextSlot(const BuiltinTextSlot&) = delete;
  BuiltinTextSlot& operator=(const BuiltinTextSlot&) = delete;

  const std::string& get() const {
    std::call_once(once_, [this] { text_ = open_(container_); });
    return text_;
  }

 private:
  AssetContainer container_;
  Opener open_;
  mutable std::once_flag once_;
  mutable std::string text_;
};

// The two parts of the system message that opens every chat turn.
const std::string& system_text_first();
const std::string& system_text_second();
// The developer architecture page (Markdown).
const std::string& architecture_page();

}  // namespace zephlor
