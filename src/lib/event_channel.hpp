// The per-call event channel: what a long-running operation (a chat turn, a change-set
// apply) sends its progress on. The IPC host implements it; the agent and the commands
// only send on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zephlor {

// A JSON document already written as text. Replies and channel messages travel as
// text so that records keep the member order their writers gave them.
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};
// Compact JSON of a free-form value; invalid UTF-8 is replaced, never thrown on.
JsonText json_text(const nlohmann::json& value);
// A JSON string holding `text`.
JsonText json_string(std::string_view text);
inline JsonText json_null() { return JsonText{"null"}; }

// One per-call event channel, bound to the calling page. Messages reach the page in
// the order they were sent, each with a running index, and before the call's reply.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint32_t id() const = 0;
  // False when the page can no longer receive it (window gone, page reloaded).
  virtual bool send_text(std::string json_text) = 0;
  bool send(const nlohmann::json& message) { return send_text(json_text(message).text); }
};

}  // namespace zephlor
