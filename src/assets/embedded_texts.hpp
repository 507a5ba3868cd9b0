// The sealed containers of the built-in texts, generated at build time by the packer.
#pragma once

#include <cstdint>
#include <span>

namespace zephlor::embedded {

std::span<const std::uint8_t> system_text_first();
std::span<const std::uint8_t> system_text_second();
std::span<const std::uint8_t> architecture_page();

}  // namespace zephlor::embedded
