// The simulated solver: a lumped thermal model of the enclosure, so that results move
// the way physics says when the model is changed.
//
//  * Heat: every heat source spreads its power evenly over its enabled target
//    components; Q is the sum.
//  * Air flow V (m^3/s): with an enabled fan, the operating point of the linear fan
//    curve p = p_max (1 - V / V_max) against the system curve p = k V^2, where
//    k = 27000 / phi^2 Pa s^2/m^6 and phi is the free-area ratio of the perforated plate
//    (1 without one). Without a fan, buoyancy gives V = 0.0012 Q^(1/3) sqrt(phi) with
//    gravity on and 0.0002 m^3/s (leakage) with gravity off.
//  * Air: dT_air = Q / (rho cp V) with rho = 1.16 kg/m^3, cp = 1007 J/(kg K); the outlet
//    is at T_amb + dT_air and the air inside at T_amb + dT_air / 2.
//  * Convection: channel velocity v = V / 0.004 m^2, h = 4 + 10 v^0.8 W/(m^2 K).
//  * Heat sink HS1 carries Q1-Q4 and D1: R = 1 / (h A eta) with A its surface area and
//    fin efficiency eta = tanh(mL)/(mL), m = sqrt(2h / (k t)), t = 1.5 mm, L = 25 mm,
//    k the conductivity of its solid material. Each part on it adds P * 1.2 K/W (case
//    to sink). Other parts: T = T_air + P / (h A). Unheated parts sit at T_air.
//  * A coarse mesh under-predicts peaks by 1 % per level below 7.
// Network assemblies are shown but do not enter this model.
#pragma once

#include <nlohmann/json.hpp>

namespace zephlor::floefd_bridge::sim {

// Results of the project after `fraction` (0..1] of the iterations; `stopped` marks a
// calculation the user stopped.
nlohmann::json solve_project(const nlohmann::json& document, const nlohmann::json& project,
                             const nlohmann::json& edb, double fraction, bool stopped);

}  // namespace zephlor::floefd_bridge::sim
