// The simulated FLOEFD's state: one open model of a 400 W power-supply enclosure with
// two projects (forced and natural convection), an engineering database, units, Creo.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zephlor::floefd_bridge::sim {

using nlohmann::json;

inline constexpr const char* kFloefdVersion = "FLOEFD 2406.0 (simulated)";
inline constexpr const char* kModelPath = "C:\\Models\\PSU400\\psu_400w.asm";
inline constexpr std::uint32_t kFloefdPid = 4242;
inline constexpr int kMaxGlobalMeshLevel = 7;
inline constexpr int kMaxLocalMeshLevel = 9;

// The whole state of a freshly started FLOEFD with the power-supply model open.
json initial_model();
// The project part of a model file that is opened (the known sample, or a new one).
json model_document(const std::string& path);
// A new project from one of the templates ("... natural convection" gives gravity on).
json template_project(const std::string& template_name);

// The active project, or nullptr when no model is open.
json* active_project(json& model);
const json* active_project(const json& model);

// The solid material of a component: its solid-material feature, else the project's
// default solid; `source` (when given) says which of the two.
std::string material_of(const json& project, const std::string& component, std::string* source = nullptr);

// The box around every component of a model document (mm).
struct Extent {
  std::vector<double> min_mm;
  std::vector<double> max_mm;
};
Extent model_extent(const json& document);

std::string pointer_escape(const std::string& name);
// A short text that changes whenever `value` changes.
std::string fingerprint(const json& value);
std::string file_name_of(const std::string& path);

}  // namespace zephlor::floefd_bridge::sim
