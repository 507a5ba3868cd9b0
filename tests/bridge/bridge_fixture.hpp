// Shared helpers for the bridge tests: a temporary program folder whose
// bridge/floefd-bridge is a chosen program, and a log of announced states.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"
#include "bridge/bridge_operations.hpp"
#include "support/temp_dir.hpp"

namespace zephlor {
inline void PrintTo(const BridgeState& state, std::ostream* os) { *os << bridge_state_text(state); }
inline void PrintTo(const BridgeError& error, std::ostream* os) { *os << bridge_error_json(error).dump(); }
}  // namespace zephlor

namespace zephlor::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Every announced state, in order, with a wait for a condition on them.
class StateLog {
 public:
  void record(const BridgeState& state) {
    {
      std::lock_guard lock(mu_);
      states_.push_back(state);
    }
    cv_.notify_all();
  }
  std::vector<BridgeState> states() const {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return states_.size();
  }
  // Waits until some announced state satisfies `pred`.
  bool wait_for(const std::function<bool(const BridgeState&)>& pred, std::chrono::milliseconds limit = 5s) const {
    return wait_for_from(0, pred, limit);
  }
  // The same, looking only at states announced after the first `from`.
  bool wait_for_from(std::size_t from, const std::function<bool(const BridgeState&)>& pred,
                     std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < states_.size(); ++i)
        if (pred(states_[i])) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<BridgeState> states_;
};

inline BridgeStateCallback recorder(const std::shared_ptr<StateLog>& log) {
  return [log](const BridgeState& s) { log->record(s); };
}

// Polls `pred` until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A private temporary folder, removed afterwards.
class TempDir : public ::zephlor::test::TempDir {
 public:
  TempDir() : ::zephlor::test::TempDir("zephlor-bridge") {}
};

// Lays out <tmp>/prog/bridge/floefd-bridge -> program, with an optional peer script.
inline std::filesystem::path install_bridge(const TempDir& dir, const std::filesystem::path& program,
                                            const json& script = nullptr) {
  auto prog = dir.path() / "prog";
  std::filesystem::create_directories(prog / "bridge");
  std::filesystem::create_symlink(program, prog / "bridge" / "floefd-bridge");
  if (!script.is_null()) std::ofstream(prog / "bridge" / "peer-script.json") << script.dump();
  return prog;
}

// The nominal wait of a call that must end by its answer, an exit or a stop, never by its
// deadline: scaled down by test_timeouts() it is still 36 s, beyond a loaded machine's
// slowest answer. Calls that test a time-out keep short waits of their own.
constexpr std::chrono::seconds kLongWait = std::chrono::hours(1);

inline BridgeTimeouts test_timeouts(double scale = 0.01) {
  BridgeTimeouts t;
  t.scale = scale;
  return t;
}

inline bool is_kind(const BridgeState& s, BridgeState::Kind k) { return s.kind == k; }

}  // namespace zephlor::testing
