// Commands that reach the network on the user's behalf: the connection test of the
// settings page and the speech-recognition upload.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"

namespace zephlor {

struct AppState;
struct RawPayload;

// One verdict of the connection test.
struct ConnectionRow {
  std::string name;
  bool ok = false;
  std::string detail;
};
std::string connection_rows_json(const std::vector<ConnectionRow>& rows);

// Request limits of the network commands; tests shorten them.
struct NetworkLimits {
  std::chrono::milliseconds site_probe{15000};
  std::chrono::milliseconds ai_probe{20000};
  std::chrono::milliseconds transcription{90000};
};

// The web site's row: a GET of the probe path whose body is never read.
ConnectionRow probe_site(const AiSettings& ai, const NetworkLimits& limits = {});
// The AI service's row for the given run-time connection values.
ConnectionRow probe_ai_service(const AiSettings& ai, const NetworkLimits& limits = {});
// Both rows for the settings as the form holds them; fails only when no HTTP client can be
// built from their proxy choice. Nothing is stored.
Result<std::vector<ConnectionRow>> test_connection(const Settings& settings, std::string_view access_key,
                                                   const NetworkLimits& limits = {});

// The largest recording accepted.
inline constexpr std::size_t kMaxRecordingBytes = 8 * 1024 * 1024;
// The speech-recognition address for a base address ("/v1" at its end is not doubled).
std::string transcription_url(std::string_view base_url);
// Posts the recording for the given connection values and returns the recognised text.
Result<std::string> transcribe_recording(const AiSettings& ai, std::string recording,
                                         const NetworkLimits& limits = {});
// The command body: checks the raw body, reads the connection values from the state.
Result<std::string> voice_transcribe(AppState& state, const std::optional<RawPayload>& raw,
                                     const NetworkLimits& limits = {});

void register_network_commands(Dispatcher& dispatcher);

}  // namespace zephlor
