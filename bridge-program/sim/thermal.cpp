/*
 * Computes temperatures, air flow and goal values for one project from closed-form formulas,
 * without iterating and without state kept between calls. solve_project drives the rest: the
 * disabled set filters the heat per component, the heat sum feeds the air flow, and the flow gives
 * the air temperature and the film coefficient from which component temperatures follow. Each step
 * uses the one before it, so their order matters. Goals come last because they read the finished
 * temperature map. The inputs are only read, and the result is a new JSON object.
 */
#include "sim/thermal.hpp"

#include "sim/model.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

namespace zephlor::floefd_bridge::sim {
namespace {

using nlohmann::json;

constexpr double kRho = 1.16;
constexpr double kCp = 1007.0;
constexpr double kChannelArea = 0.004;
constexpr double kFinThickness = 0.0015;
constexpr double kFinLength = 0.025;
constexpr double kCaseToSink = 1.2;
const std::set<std::string> kOnHeatSink = {"Q1", "Q2", "Q3", "Q4", "D1"};

double round2(double v) { return std::round(v * 100.0) / 100.0; }

std::set<std::string> disabled_of(const json& project) {
  std::set<std::string> out;
  for (const auto& c : project["disabled_components"]) out.insert(c.get<std::string>());
  return out;
}

// Power is divided by the number of listed targets, disabled ones included, and the share of a
// disabled target is dropped: 10 W on Q1 and Q2 with Q2 disabled leaves 5 W on Q1. Shares from
// several sources add up. A component that no source targets has no entry.
std::map<std::string, double> component_power(const json& project, const std::set<std::string>& disabled) {
  std::map<std::string, double> power;
  for (const auto& [name, feature] : project["features"].items()) {
    if (feature["kind"] != "heat_source") continue;
    const double total = feature["properties"].value("power_W", 0.0);
    const auto& targets = feature["targets"];
    if (targets.empty()) continue;
    const double share = total / static_cast<double>(targets.size());
    for (const auto& t : targets) {
      if (!disabled.count(t.get<std::string>())) power[t.get<std::string>()] += share;
    }
  }
  return power;
}

// nlohmann::json iterates object members in key order, so with two fans the one whose name sorts
// first is used. The pointer refers into project and is null when no feature matches.
const json* feature_of_kind(const json& project, const char* kind) {
  for (const auto& [name, feature] : project["features"].items()) {
    if (feature["kind"] == kind) return &feature;
  }
  return nullptr;
}

// Each path returns a flow above zero, which solve_project needs because it divides by it. A fan
// counts only if its first target is enabled and its curve is in the database.
double air_flow(const json& project, const json& edb, double q, const std::set<std::string>& disabled) {
  double phi = 1.0;
  if (const json* plate = feature_of_kind(project, "perforated_plate"))
    phi = std::clamp(plate->at("properties").value("free_area_ratio", 1.0), 0.01, 1.0);
  const json* fan = feature_of_kind(project, "fan");
  const bool fan_on = fan && !fan->at("targets").empty() &&
                      !disabled.count(fan->at("targets")[0].get<std::string>()) &&
                      edb["fans"].contains(fan->at("properties").value("fan_curve", ""));
  if (fan_on) {
    const json& curve = edb["fans"][fan->at("properties").value("fan_curve", "")];
    const double p_max = curve.value("max_pressure_Pa", 0.0);
    const double v_max = curve.value("max_flow_m3_h", 0.0) / 3600.0;
    const double k = 27000.0 / (phi * phi);
    if (p_max > 0 && v_max > 0) {
      // Setting p_max - b V equal to k V^2 gives a quadratic whose positive root is the flow. With
      // 50 Pa, 36 m^3/h (0.01 m^3/s) and phi = 1, b is 5000 and V is about 0.00951 m^3/s, or 34.2
      // m^3/h.
      const double b = p_max / v_max;
      return (-b + std::sqrt(b * b + 4 * k * p_max)) / (2 * k);
    }
  }
  const bool gravity = project["general"].value("gravity", false);
  // The 0.1 W floor keeps the buoyant flow above zero for an unheated model.
  return gravity ? 0.0012 * std::cbrt(std::max(q, 0.1)) * std::sqrt(phi) : 0.0002;
}

double area_m2(const json& document, const std::string& component) {
  auto it = document["components"].find(component);
  return it == document["components"].end() ? 0.001 : it->value("surface_area_cm2", 10.0) / 1e4;
}

// Targets without a temperature, such as disabled components, are skipped; if none is left the
// goal reads 0. Flow and fluid goals ignore their targets.
double goal_value(const json& goal, const std::map<std::string, double>& temps, double outlet, double flow) {
  const std::string parameter = goal["properties"].value("parameter", "");
  if (parameter == "volume_flow_rate") return flow * 3600.0;
  if (parameter == "temperature_fluid") return outlet;
  const bool want_max = goal["properties"].value("type", "max") == "max";
  double value = want_max ? -1e9 : 0.0;
  int n = 0;
  for (const auto& t : goal["targets"]) {
    auto it = temps.find(t.get<std::string>());
    if (it == temps.end()) continue;
    value = want_max ? std::max(value, it->second) : value + it->second;
    ++n;
  }
  if (n == 0) return 0.0;
  return want_max ? value : value / n;
}

}  // namespace

json solve_project(const json& document, const json& project, const json& edb, double fraction, bool stopped) {
  const auto disabled = disabled_of(project);
  const auto power = component_power(project, disabled);
  double q = 0;
  for (const auto& [c, p] : power) q += p;
  const double t_amb = project["ambient"].value("temperature_C", 25.0);
  const double flow = air_flow(project, edb, q, disabled);
  const double air_rise = q / (kRho * kCp * flow);
  const double t_air = t_amb + air_rise / 2;
  const double h = 4.0 + 10.0 * std::pow(flow / kChannelArea, 0.8);
  const int level = project["mesh"].value("level", 4);
  const double mesh_factor = 1.0 - 0.01 * std::max(0, 7 - level);
  // A stopped run has not reached the steady state yet.
  const double settle = std::clamp(fraction, 0.05, 1.0);

  const std::string sink_material = material_of(project, "HS1");
  const double k_sink = edb["solids"].contains(sink_material)
                            ? edb["solids"][sink_material].value("conductivity_W_mK", 100.0) : 100.0;
  // h is at least 4, so m is above zero and eta never becomes 0/0. For h = 20 and k_sink = 200, m
  // is 11.5 and eta about 0.973.
  const double m = std::sqrt(2 * h / (k_sink * kFinThickness));
  const double eta = std::tanh(m * kFinLength) / (m * kFinLength);
  double sink_power = 0;
  for (const auto& c : kOnHeatSink) {
    if (power.count(c)) sink_power += power.at(c);
  }
  const double t_sink = t_air + sink_power / (h * area_m2(document, "HS1") * eta);

  std::map<std::string, double> temps;
  for (const auto& [name, component] : document["components"].items()) {
    if (disabled.count(name)) continue;
    const double p = power.count(name) ? power.at(name) : 0.0;
    double t = t_air;
    if (name == "HS1") t = t_sink;
    else if (kOnHeatSink.count(name)) t = t_sink + p * kCaseToSink;
    else if (name == "HOUSING") t = t_amb + air_rise * 0.3;
    else if (p > 0) t = t_air + p / (h * area_m2(document, name));
    // Both factors scale the rise above ambient, not the temperature itself: 85 °C at 25 °C
    // ambient, level 4 and half the run gives 25 + 60 * 0.97 * 0.5 = 54.1 °C.
    temps[name] = t_amb + (t - t_amb) * mesh_factor * settle;
  }
  const double outlet = t_amb + air_rise * settle;

  json goals = json::array();
  for (const auto& [name, feature] : project["features"].items()) {
    if (feature["kind"] != "goal") continue;
    const bool is_flow = feature["properties"].value("parameter", "") == "volume_flow_rate";
    goals.push_back({{"name", name}, {"value", round2(goal_value(feature, temps, outlet, flow))},
                     {"unit", is_flow ? "m^3/h" : "°C"}, {"converged", !stopped}});
  }
  json component_temps = json::object();
  for (const auto& [name, t] : temps) component_temps[name] = round2(t);
  // Level 4 needs 250 iterations. With a limit of 200 the run ends at 200 and is reported as not
  // converged.
  const int needed = 150 + 25 * level;
  const int max_iterations = project["calculation_control"].value("max_iterations", 400);
  const int iterations = static_cast<int>(std::min(needed, max_iterations) * settle);
  return {
      {"goals", goals},
      {"component_temperatures_C", component_temps},
      {"heat_W", round2(q)},
      {"air_flow_m3_h", round2(flow * 3600.0)},
      {"outlet_air_C", round2(outlet)},
      {"iterations", iterations},
      {"converged", !stopped && needed <= max_iterations},
      {"stopped", stopped},
      {"outdated", false},
  };
}

}  // namespace zephlor::floefd_bridge::sim
