/*
 * Builds the error values that bridge calls return and recognises the cancelled one by comparing
 * its fields, so building and testing that error must change together.
 */
#include "bridge/bridge_error.hpp"

#include <utility>

namespace zephlor {

BridgeError make_bridge_error(std::string code, std::string message) {
  return BridgeError{std::move(code), std::move(message), std::nullopt, nullptr};
}

nlohmann::json bridge_error_json(const BridgeError& error) {
  nlohmann::json out = nlohmann::json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  if (error.hint) out["hint"] = *error.hint;
  if (!error.data.is_null()) out["data"] = error.data;
  return out;
}

BridgeError cancelled_bridge_error() { return make_bridge_error("cancelled", "cancelled"); }

bool is_cancelled_bridge_error(const BridgeError& error) {
  // The code alone does not decide: a "cancelled" error with another message, a hint or data does
  // not count.
  return error.code == "cancelled" && error.message == "cancelled" && !error.hint && error.data.is_null();
}

BridgeError bridge_timeout_error(std::chrono::milliseconds timeout) {
  // The cast drops fractions: 1500 ms is reported as 1 s, 900 ms as 0 s.
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  BridgeError error = make_bridge_error("timeout", "FLOEFD did not answer within " + std::to_string(whole_seconds) + " s.");
  error.hint = "FLOEFD may be waiting on a dialog. Check the FLOEFD window.";
  return error;
}

}  // namespace zephlor
