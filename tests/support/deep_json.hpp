// Deeply nested JSON for the depth-limit tests, built and written without recursion.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace zephlor::test {

// An array holding an array ... `levels` arrays in all, the innermost one empty.
inline nlohmann::json nested_arrays(std::size_t levels) {
  nlohmann::json root = nlohmann::json::array();
  nlohmann::json* inner = &root;
  for (std::size_t i = 1; i < levels; ++i) {
    inner->push_back(nlohmann::json::array());
    inner = &inner->back();
  }
  return root;
}

// The text of nested_arrays(levels).
inline std::string nested_array_text(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

}  // namespace zephlor::test
