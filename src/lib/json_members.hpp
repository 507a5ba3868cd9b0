// Small lookups into free-form JSON objects (previews, tool results, bridge answers),
// where a missing member and a member of the wrong kind count the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zephlor::json {

// The member `key` of `object`, or null when `object` is no object or has no such member.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member as text, or nothing when it is missing or not a JSON string.
inline std::optional<std::string> member_text(const nlohmann::json& object, const char* key) {
  const nlohmann::json* m = member(object, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// True when the member is the JSON string `text`.
inline bool member_is_text(const nlohmann::json& object, const char* key, std::string_view text) {
  const nlohmann::json* m = member(object, key);
  return m != nullptr && m->is_string() && m->get_ref<const std::string&>() == text;
}

// True when the member is the JSON boolean true.
inline bool member_is_true(const nlohmann::json& object, const char* key) {
  const nlohmann::json* m = member(object, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

}  // namespace zephlor::json
