/*
 * Builds the JSON tree that holds the simulated state and offers the lookups that work on it. The
 * sample data is kept as JSON text and parsed anew on each call, so every document starts from its
 * own copy. initial_model joins a document with the database, units and Creo data; model_document
 * fills the document with two variants from project, and template_project reuses the same function
 * for new projects. Changes reach the tree through the pointer that active_project returns, while
 * material_of and model_extent only read.
 */
#include "sim/model.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace zephlor::floefd_bridge::sim {
namespace {

// Geometry of the enclosure (mm) and the parts a thermal engineer would meet in it.
const char* const kComponents = R"json({
  "HOUSING":      {"path": "PSU_400W/HOUSING", "description": "sheet-steel enclosure 150 x 140 x 86 mm", "bbox_mm": [[0,0,0],[150,140,86]], "surface_area_cm2": 1900},
  "PCB":          {"path": "PSU_400W/PCB", "description": "main board, FR4 1.6 mm", "bbox_mm": [[8,8,6],[142,132,8]], "surface_area_cm2": 360},
  "Q1":           {"path": "PSU_400W/PFC/Q1", "description": "power MOSFET, TO-220, PFC stage", "bbox_mm": [[40,20,8],[50,24.5,23]], "surface_area_cm2": 6},
  "Q2":           {"path": "PSU_400W/PFC/Q2", "description": "power MOSFET, TO-220, PFC stage", "bbox_mm": [[55,20,8],[65,24.5,23]], "surface_area_cm2": 6},
  "Q3":           {"path": "PSU_400W/LLC/Q3", "description": "power MOSFET, TO-220, LLC half bridge", "bbox_mm": [[70,20,8],[80,24.5,23]], "surface_area_cm2": 6},
  "Q4":           {"path": "PSU_400W/LLC/Q4", "description": "power MOSFET, TO-220, LLC half bridge", "bbox_mm": [[85,20,8],[95,24.5,23]], "surface_area_cm2": 6},
  "D1":           {"path": "PSU_400W/INPUT/D1", "description": "bridge rectifier, GBU package", "bbox_mm": [[25,20,8],[35,24,28]], "surface_area_cm2": 8},
  "T1":           {"path": "PSU_400W/LLC/T1", "description": "main transformer, ferrite core", "bbox_mm": [[60,60,8],[100,95,48]], "surface_area_cm2": 150},
  "HS1":          {"path": "PSU_400W/HS1", "description": "extruded heat sink, 14 fins", "bbox_mm": [[20,10,8],[110,20,58]], "surface_area_cm2": 620},
  "FAN1":         {"path": "PSU_400W/FAN1", "description": "80 mm axial fan, 12 V", "bbox_mm": [[35,130,6],[115,140,86]], "surface_area_cm2": 90},
  "C1":           {"path": "PSU_400W/OUTPUT/C1", "description": "electrolytic capacitor 470 uF", "bbox_mm": [[110,40,8],[123,53,38]], "surface_area_cm2": 20},
  "C2":           {"path": "PSU_400W/OUTPUT/C2", "description": "electrolytic capacitor 470 uF", "bbox_mm": [[110,60,8],[123,73,38]], "surface_area_cm2": 20},
  "C3":           {"path": "PSU_400W/PFC/C3", "description": "bulk capacitor 330 uF 450 V", "bbox_mm": [[110,85,8],[132,107,48]], "surface_area_cm2": 45},
  "INLET_GRILLE": {"path": "PSU_400W/INLET_GRILLE", "description": "perforated inlet grille, front panel", "bbox_mm": [[10,0,10],[140,1,80]], "surface_area_cm2": 104}
})json";

// Shared by both projects. Each target has to be a key of kComponents and each material a key of
// "solids" in kEngineeringDatabase, since the names are the only link between these texts.
const char* const kCommonFeatures = R"json({
  "Heat Source Q1-Q4": {"kind": "heat_source", "targets": ["Q1","Q2","Q3","Q4"], "properties": {"power_W": 20}},
  "Heat Source D1":    {"kind": "heat_source", "targets": ["D1"], "properties": {"power_W": 6}},
  "Heat Source T1":    {"kind": "heat_source", "targets": ["T1"], "properties": {"power_W": 10}},
  "Heat Source C1-C3": {"kind": "heat_source", "targets": ["C1","C2","C3"], "properties": {"power_W": 3}},
  "Inlet Grille":      {"kind": "perforated_plate", "targets": ["INLET_GRILLE"], "properties": {"free_area_ratio": 0.45, "hole_diameter_mm": 4}},
  "Local Mesh HS1":    {"kind": "local_mesh", "targets": ["HS1"], "properties": {"level": 6}},
  "Steel Housing":     {"kind": "solid_material", "targets": ["HOUSING"], "properties": {"material": "Steel (Mild)"}},
  "FR4 Board":         {"kind": "solid_material", "targets": ["PCB"], "properties": {"material": "FR4"}},
  "Heat Sink Alloy":   {"kind": "solid_material", "targets": ["HS1"], "properties": {"material": "Aluminum 6063"}},
  "Transformer Core":  {"kind": "solid_material", "targets": ["T1"], "properties": {"material": "Ferrite"}},
  "GG Max Temperature Q1-Q4": {"kind": "goal", "targets": ["Q1","Q2","Q3","Q4"], "properties": {"type": "max", "parameter": "temperature_solid"}},
  "VG Max Temperature T1":    {"kind": "goal", "targets": ["T1"], "properties": {"type": "max", "parameter": "temperature_solid"}},
  "SG Outlet Air Temperature": {"kind": "goal", "targets": ["HOUSING"], "properties": {"type": "average", "parameter": "temperature_fluid"}}
})json";

// The keys under "solids" and "fans" are the names that a feature's material and fan_curve must
// match exactly. The forced project uses "Fan 80mm 12V", so that entry has to stay.
const char* const kEngineeringDatabase = R"json({
  "solids": {
    "Aluminum 6061": {"conductivity_W_mK": 167, "density_kg_m3": 2700, "specific_heat_J_kgK": 896},
    "Aluminum 6063": {"conductivity_W_mK": 209, "density_kg_m3": 2700, "specific_heat_J_kgK": 900},
    "Copper":        {"conductivity_W_mK": 401, "density_kg_m3": 8960, "specific_heat_J_kgK": 385},
    "Steel (Mild)":  {"conductivity_W_mK": 52,  "density_kg_m3": 7850, "specific_heat_J_kgK": 486},
    "FR4":           {"conductivity_W_mK": 0.3, "density_kg_m3": 1850, "specific_heat_J_kgK": 1100},
    "Ferrite":       {"conductivity_W_mK": 4,   "density_kg_m3": 4800, "specific_heat_J_kgK": 750},
    "Epoxy":         {"conductivity_W_mK": 0.2, "density_kg_m3": 1200, "specific_heat_J_kgK": 1000}
  },
  "fans": {
    "Fan 80mm 12V":            {"max_flow_m3_h": 68,  "max_pressure_Pa": 38},
    "Fan 80mm 12V High Speed": {"max_flow_m3_h": 102, "max_pressure_Pa": 70},
    "Fan 60mm 12V":            {"max_flow_m3_h": 35,  "max_pressure_Pa": 30}
  }
})json";

// Both variants start from the common features. The forced one adds a fan, a rear outlet and a
// flow goal, turns gravity off and uses mesh level 4; the other adds only a front opening, turns
// gravity on and uses level 3.
json project(bool forced) {
  json features = json::parse(kCommonFeatures);
  if (forced) {
    features["Fan FAN1"] = {{"kind", "fan"}, {"targets", {"FAN1"}},
                            {"properties", {{"fan_curve", "Fan 80mm 12V"}, {"direction", "exhaust"}}}};
    features["Rear Outlet"] = {{"kind", "environment_pressure"}, {"targets", {"HOUSING"}},
                               {"properties", {{"pressure_Pa", 101325}, {"temperature_C", 25}}}};
    features["SG Volume Flow Rate"] = {{"kind", "goal"}, {"targets", {"FAN1"}},
                                       {"properties", {{"type", "average"}, {"parameter", "volume_flow_rate"}}}};
  } else {
    features["Front Opening"] = {{"kind", "environment_pressure"}, {"targets", {"INLET_GRILLE"}},
                                 {"properties", {{"pressure_Pa", 101325}, {"temperature_C", 25}}}};
  }
  // A new project starts without mesh or solution: generated is false, cells is 0 and results is
  // null. The domain repeats the bounding box of HOUSING, so the two need to change together.
  return {
      {"general", {{"analysis_type", "internal"}, {"fluid", "Air"}, {"gravity", !forced},
                   {"heat_conduction_in_solids", true}, {"radiation", false}, {"time_dependent", false}}},
      {"ambient", {{"temperature_C", 25}, {"pressure_Pa", 101325}}},
      {"mesh", {{"level", forced ? 4 : 3}, {"min_gap_mm", 1.2}, {"generated", false}, {"cells", 0}}},
      {"calculation_control", {{"max_iterations", 400}, {"max_travels", 4}, {"stop_when_goals_converged", true}}},
      {"domain", {{"min_mm", {0, 0, 0}}, {"max_mm", {150, 140, 86}}}},
      {"default_solid", "Aluminum 6061"},
      {"material_priority", {"HS1", "Q1", "Q2", "Q3", "Q4", "D1", "T1", "PCB", "HOUSING"}},
      {"disabled_components", json::array()},
      {"features", std::move(features)},
      {"plots", json::object()},
      {"results", nullptr},
  };
}

}  // namespace

// The path must equal kModelPath character for character to get the sample content. Any other
// path, including the second entry in "files", gives a document without components or projects,
// for which active_project returns nullptr.
json model_document(const std::string& path) {
  json doc = {{"path", path}, {"name", file_name_of(path)}, {"dirty", false}};
  if (path == kModelPath) {
    doc["components"] = json::parse(kComponents);
    doc["projects"] = {{"Forced convection", project(true)}, {"Natural convection", project(false)}};
    doc["active_project"] = "Forced convection";
  } else {
    doc["components"] = json::object();
    doc["projects"] = json::object();
    doc["active_project"] = nullptr;
  }
  return doc;
}

json template_project(const std::string& template_name) {
  // Only the lowercase word "natural" in the name selects the natural variant; "Default (SI)" does
  // not contain it and so gets the forced settings.
  json p = project(template_name.find("natural") == std::string::npos);
  // Emptying the features also drops the fan and openings, so what still differs between the
  // templates is gravity and the mesh level. It stays an object, as the lookups expect, and does
  // not become null.
  p["features"] = json::object();
  return p;
}

// The keys set here are the ones other code reads by name, such as "document" in active_project
// and "edb" in the feature checks.
json initial_model() {
  return {
      {"document", model_document(kModelPath)},
      {"edb", json::parse(kEngineeringDatabase)},
      {"units", {{"system", "SI (mm)"}, {"temperature", "°C"}, {"length", "mm"}, {"power", "W"},
                 {"pressure", "Pa"}, {"volume_flow", "m^3/h"}}},
      {"files", {kModelPath, "C:\\Models\\PSU400\\psu_400w_rev_b.asm"}},
      {"templates", {"Electronics - forced convection", "Electronics - natural convection", "Default (SI)"}},
      {"creo", {{"running", true}, {"working_directory", "C:\\Models\\PSU400"},
                {"models_in_session", {"psu_400w.asm", "hs1.prt", "housing.prt"}}, {"displayed", "psu_400w.asm"}}},
  };
}

// Returns a pointer into model, which is valid only as long as that project stays in place;
// replacing the document or erasing the project leaves it dangling.
json* active_project(json& model) {
  auto& doc = model["document"];
  // A document that is not an object, or an active_project that is null, counts as no open
  // project. The object test comes first because operator[] with a key throws on values such as
  // strings or numbers.
  if (!doc.is_object() || !doc["active_project"].is_string()) return nullptr;
  auto it = doc["projects"].find(doc["active_project"].get<std::string>());
  // An active name that matches no project also gives nullptr and does not create an entry.
  return it == doc["projects"].end() ? nullptr : &*it;
}

const json* active_project(const json& model) {
  // The cast reuses the lookup above, which changes nothing as long as "document" and its
  // "active_project" and "projects" keys exist. On a non-const json, operator[] would insert a
  // missing key.
  return active_project(const_cast<json&>(model));
}

std::string material_of(const json& project, const std::string& component, std::string* source) {
  // Features are visited in name order, so when two solid-material features cover the same
  // component, the one whose name sorts first wins. In the sample, HS1 gets "Aluminum 6063" from
  // "Heat Sink Alloy", while Q1 has no such feature and falls back to "Aluminum 6061". Each
  // feature needs a "kind", as the key is read without a check.
  for (const auto& [name, feature] : project["features"].items()) {
    if (feature["kind"] != "solid_material") continue;
    for (const auto& t : feature["targets"]) {
      if (t != component) continue;
      if (source) *source = "feature '" + name + "'";
      return feature["properties"].value("material", "");
    }
  }
  if (source) *source = "default solid";
  return project.value("default_solid", "");
}

Extent model_extent(const json& document) {
  // The box starts inside out so that the first component replaces every limit. The sample gives
  // 0, 0, 0 to 150, 140, 86, because HOUSING encloses the rest. A document without components
  // returns the starting values, with min above max, which a caller has to expect.
  Extent box{{1e9, 1e9, 1e9}, {-1e9, -1e9, -1e9}};
  for (const auto& [name, c] : document["components"].items()) {
    for (int i = 0; i < 3; ++i) {
      box.min_mm[i] = std::min(box.min_mm[i], c["bbox_mm"][0][i].get<double>());
      box.max_mm[i] = std::max(box.max_mm[i], c["bbox_mm"][1][i].get<double>());
    }
  }
  return box;
}

// Applies the JSON Pointer escapes in one pass over the input, so a tilde that was just written is
// not escaped again: "a/b~c" becomes "a~1b~0c".
std::string pointer_escape(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

std::string fingerprint(const json& value) {
  char text[32];
  // Object keys are dumped in sorted order, so the order of insertion does not affect the text.
  // The numbers 1 and 1.0 do dump differently and get different fingerprints. std::hash is only
  // sure to repeat within one run of the program, so the text should not be stored for a later
  // run.
  std::snprintf(text, sizeof text, "%016zx", std::hash<std::string>{}(value.dump()));
  return text;
}

std::string file_name_of(const std::string& path) {
  // Accepts both slash styles, whatever the platform: kModelPath gives "psu_400w.asm". A path that
  // ends in a separator gives an empty name.
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace zephlor::floefd_bridge::sim
