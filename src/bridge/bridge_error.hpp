// The error of one bridge call: the system's own codes ("timeout", "stuck",
// "bridge_exited", "bridge_not_running", "bridge_error", "cancelled") or a code the bridge sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace zephlor {

struct BridgeError {
  std::string code;
  std::string message;
  std::optional<std::string> hint;
  nlohmann::json data = nullptr;

  bool operator==(const BridgeError&) const = default;
};

// A bridge call ends with the answer's "result" (null when missing) or a BridgeError.
using BridgeResult = Result<nlohmann::json, BridgeError>;

// No hint, null data.
BridgeError make_bridge_error(std::string code, std::string message);

// {"code","data"?,"hint"?,"message"}: hint only when present, data only when not null.
nlohmann::json bridge_error_json(const BridgeError& error);

// The error of a call whose caller gave up (its cancel signal was set): "cancelled".
BridgeError cancelled_bridge_error();
bool is_cancelled_bridge_error(const BridgeError& error);

// "FLOEFD did not answer within {whole seconds} s." with the dialog hint.
BridgeError bridge_timeout_error(std::chrono::milliseconds timeout);

}  // namespace zephlor
