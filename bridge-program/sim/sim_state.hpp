// Everything the simulated FLOEFD knows; guarded by the driver's lock.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/model.hpp"

namespace zephlor::floefd_bridge::sim {

struct SimState {
  json model = initial_model();
  bool running = true;    // the FLOEFD process exists
  bool attached = false;  // the bridge holds its automation session
  bool solving = false;
  std::string solving_project;
  std::string activate_after_solve;  // a project created during the solve, to be made active
  std::string progid;
  std::string creo_dir;
};

}  // namespace zephlor::floefd_bridge::sim
