/*
 * Keeps the fault rules of a test run and turns them into a plan for each request. The scenario
 * parser handles the start-up text on its own; add_rule and add_fail append rules, and plan_for
 * walks them in that order, merges those that match and uses up their counts. A hung request takes
 * its plan to wait_released, which sleeps until clear moves the release epoch on or shutdown sets
 * its flag. One mutex guards the rules, the epoch and the flag.
 */
#include "protocol/fault_injection.hpp"

#include <cstdio>
#include <cstdlib>

#include "lib/json_members.hpp"

namespace zephlor::floefd_bridge {
namespace {

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The whole text must be a number: "250" gives 250, "250ms" is refused. The upper limit fits an
// int, so the cast loses nothing, and on failure `out` keeps its default.
bool parse_ms(const std::string& text, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > 86'400'000) return false;
  out = static_cast<int>(v);
  return true;
}

// "twice" has no branch in odd_id, which then returns the request's own id; sending two answers is
// left to whoever reads the plan's id_mode.
const char* const kIdModes[] = {"string", "negative", "fraction", "unknown", "null", "missing", "twice"};

}  // namespace

FakeScenario parse_fake_scenario(const std::string& text) {
  FakeScenario scenario;
  std::size_t start = 0;
  // Each pass moves start beyond the comma, or to size + 1 after the last entry, which ends the
  // loop. In "modal, solve-ms=50" (18 characters) start goes 0, 6, 19.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string entry = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty() || entry == "1") continue;
    const auto eq = entry.find('=');
    // Without "=" eq is npos and the key is the whole entry. Blanks around "=" are not trimmed, so
    // "solve-ms =50" ends up among the unknown entries.
    const std::string key = entry.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    bool ok = true;
    if (key == "no-ready") scenario.no_ready = true;
    else if (key == "ready-delay") ok = parse_ms(value, scenario.ready_delay_ms);
    else if (key == "fatal-at-start") scenario.fatal_at_start = true;
    else if (key == "exit-at-start") scenario.exit_at_start = true;
    else if (key == "describe-error") scenario.describe_error = true;
    else if (key == "attach-fail") scenario.attach_fail = true;
    else if (key == "no-session") scenario.no_session = true;
    else if (key == "modal") scenario.modal = true;
    else if (key == "solve-ms") ok = parse_ms(value, scenario.solve_ms);
    else ok = false;
    // A known key with a bad number lands here too, and its setting keeps the default.
    if (!ok) scenario.unknown.push_back(entry);
  }
  return scenario;
}

// Checks everything before taking the lock, so a refused action leaves the rule list as it was.
Result<nlohmann::json> FaultInjection::add_rule(const nlohmann::json& params) {
  Rule rule;
  rule.action = json::member_text(params, "action").value_or("");
  rule.method = json::member_text(params, "method").value_or("");
  rule.tool = json::member_text(params, "tool").value_or("");
  if (rule.method.empty()) return make_err("\"method\" is required (\"*\" matches every method).");
  // Without "count" remaining stays -1, which plan_for never counts down.
  if (auto it = params.find("count"); it != params.end()) {
    if (!it->is_number_integer() || it->get<int>() < 1) return make_err("\"count\" must be a positive integer.");
    rule.remaining = it->get<int>();
  }
  if (rule.action == "delay") {
    auto it = params.find("ms");
    if (it == params.end() || !it->is_number_integer() || it->get<long long>() < 0)
      return make_err("\"ms\" must be a non-negative integer.");
    rule.ms = it->get<int>();
  } else if (rule.action == "fail") {
    rule.error.code = json::member_text(params, "code").value_or("injected_failure");
    rule.error.message = json::member_text(params, "message").value_or("Injected failure.");
    rule.error.hint = json::member_text(params, "hint").value_or("");
    if (auto it = params.find("data"); it != params.end() && it->is_object()) rule.error.extra = *it;
  } else if (rule.action == "odd_id") {
    rule.id_mode = json::member_text(params, "mode").value_or("string");
    bool known = false;
    for (const char* m : kIdModes) known = known || rule.id_mode == m;
    if (!known) return make_err("unknown odd_id mode: " + rule.id_mode);
  } else if (rule.action != "hang") {
    return make_err("unknown action: " + rule.action);
  }
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
  return nlohmann::json{{"ok", true}};
}

// The rule has no tool and no count, so it fails every request for the method until clear.
void FaultInjection::add_fail(const std::string& method, DriverError error) {
  Rule rule;
  rule.action = "fail";
  rule.method = method;
  rule.error = std::move(error);
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

void FaultInjection::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  // Releases the requests planned before this point: a plan made at epoch 0 sees 1 and returns,
  // even if it starts waiting only afterwards.
  ++release_epoch_;
  released_cv_.notify_all();
}

void FaultInjection::shutdown() {
  std::lock_guard lock(mu_);
  // Never set back, so later waits return at once.
  shutting_down_ = true;
  released_cv_.notify_all();
}

bool FaultInjection::matches(const Rule& rule, const std::string& method, const std::string& tool) {
  if (rule.method != "*" && rule.method != method) return false;
  return rule.tool.empty() || rule.tool == tool;
}

// Ignores the rule's tool, so true does not promise that plan_for will find a match for a given
// tool.
bool FaultInjection::has_rule_for(const std::string& method) {
  std::lock_guard lock(mu_);
  for (const auto& rule : rules_) {
    if (rule.method == "*" || rule.method == method) return true;
  }
  return false;
}

FaultPlan FaultInjection::plan_for(const std::string& method, const std::string& tool) {
  FaultPlan plan;
  std::lock_guard lock(mu_);
  // Read under the same lock as the rules, so no clear can fall between picking up a hang and
  // noting its epoch.
  plan.release_epoch = release_epoch_;
  for (auto it = rules_.begin(); it != rules_.end();) {
    if (!matches(*it, method, tool)) {
      ++it;
      continue;
    }
    // Delays add up (100 and 50 make 150), while the first matching "fail" and the first "odd_id"
    // win.
    if (it->action == "delay") plan.delay_ms += it->ms;
    if (it->action == "hang") plan.hang = true;
    if (it->action == "fail" && !plan.fail) plan.fail = it->error;
    if (it->action == "odd_id" && plan.id_mode.empty()) plan.id_mode = it->id_mode;
    // Every match uses up a count, even one whose error lost to an earlier rule. A rule with count
    // 2 goes 2, 1, 0 and is erased on its second request.
    if (it->remaining > 0 && --it->remaining == 0) {
      it = rules_.erase(it);
    } else {
      ++it;
    }
  }
  return plan;
}

void FaultInjection::wait_released(const FaultPlan& plan) {
  std::unique_lock lock(mu_);
  released_cv_.wait(lock, [&] { return shutting_down_ || release_epoch_ != plan.release_epoch; });
}

// Nothing and a JSON null differ: the first leaves the id out, the second sends null. Id 7 becomes
// "7", 7.5 or 1000007; a text id counts as 0 in the two sums, giving 0.5 and 1000000.
std::optional<nlohmann::json> odd_id(const nlohmann::json& id, const std::string& mode) {
  if (mode == "string") return nlohmann::json(id.dump());
  if (mode == "negative") return nlohmann::json(-1);
  if (mode == "fraction") return nlohmann::json((id.is_number() ? id.get<double>() : 0.0) + 0.5);
  if (mode == "unknown") return nlohmann::json((id.is_number_integer() ? id.get<long long>() : 0) + 1000000);
  if (mode == "null") return nlohmann::json(nullptr);
  if (mode == "missing") return std::nullopt;
  return id;
}

}  // namespace zephlor::floefd_bridge
