/*
 * Sends plain strings through the same JSON writer as objects, so both are escaped alike.
 */
#include "lib/event_channel.hpp"

#include <string>

#include "lib/json.hpp"

namespace zephlor {

JsonText json_text(const nlohmann::json& value) { return JsonText{json::dump(value)}; }

JsonText json_string(std::string_view text) { return json_text(nlohmann::json(std::string(text))); }

}  // namespace zephlor
