// Inputs for targets that check a reader does not depend on how its bytes arrive: the
// first byte says how many cuts (0 to 7), the next ones where each falls (as a fraction
// of the body, in order), and the rest is the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zephlor::fuzz {

struct CutInput {
  std::string_view body;
  std::vector<std::string_view> pieces;  // the body cut at the chosen points; some may be empty
};

inline std::optional<CutInput> read_cut_input(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return std::nullopt;
  const std::size_t cut_count = data[0] % 8;
  if (size < 1 + cut_count) return std::nullopt;
  CutInput input;
  input.body = std::string_view(reinterpret_cast<const char*>(data) + 1 + cut_count, size - 1 - cut_count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < cut_count; ++i) {
    std::size_t cut = input.body.empty() ? 0 : data[1 + i] * input.body.size() / 256;
    if (cut < at) cut = at;
    input.pieces.push_back(input.body.substr(at, cut - at));
    at = cut;
  }
  input.pieces.push_back(input.body.substr(at));
  return input;
}

}  // namespace zephlor::fuzz
