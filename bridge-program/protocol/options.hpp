// The bridge program's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace zephlor::floefd_bridge {

struct BridgeOptions {
  std::string trace_path;   // --trace: every request and answer is appended here
  std::uint32_t pid = 0;    // --pid: the FLOEFD process to attach to; 0 = the only one running
  std::string progid;       // --progid: the FLOEFD installation to drive
  std::string creo_dir;     // --creo-dir: the Creo VB API folder chosen by the user
  bool fake = false;        // --fake: drive the simulated FLOEFD
};

// Fails with a user-facing (Chinese) text naming the bad argument.
Result<BridgeOptions> parse_options(const std::vector<std::string>& args);

}  // namespace zephlor::floefd_bridge
