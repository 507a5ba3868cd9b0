// The canonical JSON form that release manifests are signed over: compact, object members
// sorted by their keys' UTF-16 code units, strings escaped minimally, numbers as read.
// The same bytes come out however the served text was laid out or escaped.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zephlor {

// Appends the canonical form of `value`.
void canonical_json(const nlohmann::json& value, std::string& out);
// Appends one string in canonical form, quotes included.
void write_json_string(std::string_view text, std::string& out);

}  // namespace zephlor
