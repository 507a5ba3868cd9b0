#include "lib/event_channel.hpp"

#include <string>

namespace zephlor {

JsonText json_text(const nlohmann::json& value) {
  return JsonText{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

JsonText json_string(std::string_view text) { return json_text(nlohmann::json(std::string(text))); }

}  // namespace zephlor
