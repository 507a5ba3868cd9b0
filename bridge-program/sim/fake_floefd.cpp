/*
 * Answers the bridge's calls from a FLOEFD session held in memory. A change goes through preview,
 * which plans it and records its basis, then apply, which checks arguments and basis again,
 * writes, and reads the model back; verify repeats just the read-back. One mutex guards the state,
 * and reads, previews, applies and verifies also wait while a modal dialog is simulated. A solve
 * gives the mutex up while it waits, so other calls get in, and one condition variable wakes the
 * waiting calls on a stop, a quit or a shutdown.
 */
#include "sim/fake_floefd.hpp"

#include <utility>

#include "lib/json_members.hpp"
#include "sim/catalogue.hpp"
#include "sim/thermal.hpp"
#include "sim/tools.hpp"

namespace zephlor::floefd_bridge::sim {
namespace {

// Both the answer of installations and the list attach looks a configured progid up in.
const char* const kInstallations = R"json([
  {"progid": "FLOEFD.Application.2406", "label": "FLOEFD 2406 Standalone"},
  {"progid": "FLOEFD.Creo.Application.2406", "label": "FLOEFD 2406 for Creo"}
])json";

Err<DriverError> shut_down() { return driver_error("shutting_down", "The bridge is shutting down."); }

std::string text_of(const json& object, const char* key) { return zephlor::json::member_text(object, key).value_or(""); }

// The change tool `name` with `arguments` checked against its schema. Applies check
// again what their preview checked: the preview comes back from the system and may
// have been kept, rebuilt or altered on the way.
Result<const ChangeTool*, DriverError> checked_change(const std::string& name, const json& arguments) {
  const json* entry = find_tool(name);
  if (!entry) return driver_error("unknown_tool", "Unknown tool '" + name + "'.", "The tools are listed by bridge.describe.");
  // The catalogue lists read tools too, so a known name without a change tool is one that only
  // reads. Testing the catalogue first keeps the two errors apart.
  const ChangeTool* tool = find_change_tool(name);
  if (!tool) return driver_error("not_a_change", "'" + name + "' only reads; call it directly.");
  if (auto problem = argument_problem(*entry, arguments); !problem.empty()) return invalid_arguments(problem);
  return tool;
}

// "verified" when every read-back check is ok, else "mismatch".
const char* status_of(const json& checks) {
  // A check without an "ok" member counts as failed; an empty list gives "verified".
  for (const auto& c : checks) {
    if (!c.value("ok", false)) return "mismatch";
  }
  return "verified";
}

}  // namespace

FakeFloefd::FakeFloefd(FakeConfig config) : modal_(config.modal), solve_ms_(config.solve_ms) {
  state_.running = !config.no_session;
  state_.progid = config.progid;
  state_.creo_dir = config.creo_dir;
}

// notify_ is not guarded by mu_, so it has to be set before another thread can call control.
void FakeFloefd::set_notifier(Notify notify) { notify_ = std::move(notify); }

bool FakeFloefd::busy() {
  std::lock_guard lock(mu_);
  return modal_;
}

// Returns with the lock held in either case. False means that shutdown came while the dialog was
// still up. The wait releases the lock, so callers must read the state only after this call.
bool FakeFloefd::wait_for_floefd(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [this] { return !modal_ || shutting_down_; });
  return !modal_;
}

// Needs mu_ held. "running" is tested first because quitting FLOEFD clears both flags, and the
// more telling error should win.
std::optional<DriverError> FakeFloefd::session_problem() const {
  if (!state_.running) return DriverError{"not_running", "FLOEFD is not running.", "Start FLOEFD, then reconnect.", nullptr};
  if (!state_.attached)
    return DriverError{"disconnected", "The bridge is not attached to FLOEFD.", "Reconnect to FLOEFD.", nullptr};
  return std::nullopt;
}

DriverResult FakeFloefd::describe() {
  std::unique_lock lock(mu_);
  if (!wait_for_floefd(lock)) return shut_down();
  // No attached session is needed, so the tools can be listed before attach.
  return json{{"tools", tool_catalogue()}, {"floefd_version", kFloefdVersion}, {"simulated", true}};
}

DriverResult FakeFloefd::attach(std::uint32_t pid) {
  std::unique_lock lock(mu_);
  if (!wait_for_floefd(lock)) return shut_down();
  if (!state_.running) return driver_error("not_running", "FLOEFD is not running.", "Start FLOEFD, then reconnect.");
  // 0 stands for whichever FLOEFD is running; any other id must match the simulated process.
  if (pid != 0 && pid != kFloefdPid)
    return driver_error("not_running", "No FLOEFD process with id " + std::to_string(pid) + " is running.",
                        "Set the process id to 0 to attach to the only FLOEFD running.");
  // Without a configured progid any installation will do and the list is not consulted.
  if (!state_.progid.empty()) {
    bool known = false;
    for (const auto& i : json::parse(kInstallations)) known = known || i["progid"] == state_.progid;
    if (!known)
      return driver_error("not_running", "The FLOEFD installation '" + state_.progid + "' is not registered on this computer.",
                          "Choose an installation from the list in the settings.");
  }
  state_.attached = true;
  return session_status_json(state_);
}

DriverResult FakeFloefd::status() {
  std::unique_lock lock(mu_);
  if (!wait_for_floefd(lock)) return shut_down();
  return session_status_json(state_);
}

DriverResult FakeFloefd::call_tool(const std::string& name, const json& arguments) {
  std::unique_lock lock(mu_);
  if (!wait_for_floefd(lock)) return shut_down();
  const json* entry = find_tool(name);
  if (!entry) return driver_error("unknown_tool", "Unknown tool '" + name + "'.", "The tools are listed by bridge.describe.");
  if ((*entry)["kind"] == "write")
    return driver_error("not_a_read_tool", "'" + name + "' changes the model; it must be previewed and applied.");
  if (auto problem = argument_problem(*entry, arguments); !problem.empty()) return invalid_arguments(problem);
  // session_status has to answer while detached too, since it is how a caller learns about that
  // state.
  if (name != "session_status") {
    if (auto problem = session_problem()) return Err<DriverError>{*problem};
  }
  // The result is dereferenced directly, so run_read_tool must know each read tool of the
  // catalogue.
  return *run_read_tool(state_, name, arguments);
}

DriverResult FakeFloefd::preview(const std::string& name, const json& arguments) {
  std::unique_lock lock(mu_);
  if (!wait_for_floefd(lock)) return shut_down();
  auto tool = checked_change(name, arguments);
  if (!tool) return Err<DriverError>{tool.error()};
  if (auto problem = session_problem()) return Err<DriverError>{*problem};
  // The plan sees the state as const and there is no solver check here, so previews also work
  // during a calculation.
  auto plan = tool.value()->plan(state_, arguments);
  if (!plan) return plan;
  json preview = std::move(plan.value());
  // apply and verify get nothing but this preview back, so it must carry the tool and its
  // arguments.
  preview["tool"] = name;
  preview["arguments"] = arguments;
  const json& doc = state_.model["document"];
  // Kept so that basis_problem can tell whether another project has become active since.
  preview["project"] = doc.is_object() ? doc["active_project"] : json(nullptr);
  // Counted up under the lock, so two previews cannot get the same id.
  preview["preview_id"] = ++preview_counter_;
  return preview;
}

// Compares the recorded basis with the model as it is now and returns the first problem found.
// Pointers of scope "project" start at the active project, the others at the whole model. Needs
// mu_ held, and the caller must write under the same hold for the answer to stay true.
std::optional<DriverError> FakeFloefd::basis_problem(const json& preview) const {
  const json basis = preview.value("basis", json::array());
  const json* project = active_project(state_.model);
  // After a new project became active the change applies there; only existence counts.
  const bool same_project = project && preview.value("project", json(nullptr)) == state_.model["document"]["active_project"];
  for (const auto& entry : basis) {
    const bool in_project = text_of(entry, "scope") == "project";
    if (in_project && !project) return DriverError{"no_model", "No model is open in FLOEFD.", "Open a model first (open_model).", nullptr};
    const json& root = in_project ? *project : state_.model;
    const json::json_pointer pointer(text_of(entry, "pointer"));
    const bool exists = root.contains(pointer);
    if (entry.value("absent", false)) {
      // A member that is present but null counts as absent, so it does not block a creation.
      if (exists && !root.at(pointer).is_null())
        return DriverError{"already_exists", "Something named like this was created since the change was previewed.",
                           "Read the model again and prepare the change anew.", nullptr};
      continue;
    }
    if (!exists)
      return DriverError{"target_missing", "The object this change is about no longer exists: " + pointer.to_string(),
                         "Read the model again and prepare the change anew.", nullptr};
    // Say the preview was made in project A and B is now active: an entry below "/features" only
    // has to exist in B, while "/document" in the model scope is still compared by fingerprint.
    if ((!in_project || same_project) && fingerprint(root.at(pointer)) != text_of(entry, "fingerprint"))
      return DriverError{"stale_preview", "The model changed after this change was previewed.",
                         "Preview the change again.", {{"pointer", pointer.to_string()}}};
  }
  return std::nullopt;
}

// Shared by apply and verify: finds the change a preview describes, checks it again and hands back
// its arguments through `args`, which both need for the read-back. A preview without arguments is
// treated as having an empty object.
Result<const ChangeTool*, DriverError> FakeFloefd::change_of(const json& preview, json& args) const {
  args = preview.value("arguments", json::object());
  auto change = checked_change(text_of(preview, "tool"), args);
  if (!change) return change;
  if (auto problem = session_problem()) return Err<DriverError>{*problem};
  return change;
}

void FakeFloefd::mark_changed(const std::string& op) {
  json& doc = state_.model["document"];
  // Document tools set the dirty flag themselves. Marking here would make a document dirty right
  // after its save, and the read-back that follows would report a mismatch.
  if (op == "document" || op == "creo" || !doc.is_object()) return;
  doc["dirty"] = true;
  // These ops touch what the results were calculated from. The old results are kept but flagged; a
  // project without results has nothing to flag.
  if (op == "feature" || op == "settings" || op == "mesh") {
    json* project = active_project(state_.model);
    if (project && (*project)["results"].is_object()) (*project)["results"]["outdated"] = true;
  }
}

// Runs after the write, on the state it left. A mismatch is reported in "status" and does not turn
// the answer into an error, because the change has already been made. `tool` must name a change
// tool, as its lookup is not tested here.
json FakeFloefd::finish_apply(const std::string& tool, const json& args, const json& outcome) {
  const json checks = find_change_tool(tool)->readback(state_, args);
  json result = outcome;
  result["status"] = status_of(checks);
  result["checks"] = checks;
  result["tool"] = tool;
  // Leaving the member out means callers can take the presence of "undo" as a sign that the change
  // can be undone.
  if (result.value("undo", json(nullptr)).is_null()) result.erase("undo");
  return result;
}

DriverResult FakeFloefd::apply(const json& preview, bool side) {
  (void)side;  // side applies run beside a solve; the solver check below covers them
  std::unique_lock lock(mu_);
  if (!wait_for_floefd(lock)) return shut_down();
  const std::string tool = text_of(preview, "tool");
  json args;
  auto change = change_of(preview, args);
  if (!change) return Err<DriverError>{change.error()};
  // create_project may pass because the new project becomes active only when the calculation has
  // ended, so the one being solved stays in place.
  if (state_.solving && tool != "create_project")
    return driver_error("solver_running", "FLOEFD is solving; this change can be applied when the calculation has finished.",
                        "Wait for the calculation to end, or stop it.");
  // Checked under the same hold of the lock as the write below, so no other call can alter the
  // model between the two.
  if (auto problem = basis_problem(preview)) return Err<DriverError>{*problem};
  // The solver does not go through write, since it must release the lock while it waits.
  if (tool == "run_solver") return run_solver(lock, preview);
  auto outcome = change.value()->write(state_, args);
  // A failed write returns before mark_changed, so the document does not become dirty for it.
  if (!outcome) return outcome;
  mark_changed(text_of(preview, "op"));
  return finish_apply(tool, args, outcome.value());
}

// Called with `lock` held and returns with it held, but lets it go during the wait. The solving
// flag is what keeps other changes out in that time.
DriverResult FakeFloefd::run_solver(std::unique_lock<std::mutex>& lock, const json& preview) {
  const std::string project = state_.model["document"]["active_project"];
  state_.solving = true;
  state_.solving_project = project;
  // Clears a leftover request, which would otherwise end this solve at once.
  stop_request_ = StopRequest::none;
  const auto start = std::chrono::steady_clock::now();
  // A fixed point in time: the condition variable is also notified for other reasons, such as a
  // modal change, and those wakeups must not lengthen the solve.
  const auto deadline = start + std::chrono::milliseconds(solve_ms_);
  // The lock is released while the solver runs, so reads, previews and side applies go on.
  cv_.wait_until(lock, deadline, [this] { return stop_request_ != StopRequest::none || shutting_down_ || !state_.running; });
  // Cleared ahead of the early returns below, so a solve that ends in an error does not go on
  // blocking changes.
  state_.solving = false;
  // A project created meanwhile was promised to become active once the calculation ends.
  const std::string next_active = std::exchange(state_.activate_after_solve, {});
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const StopRequest stop = stop_request_;
  stop_request_ = StopRequest::none;
  if (shutting_down_) return shut_down();
  if (!state_.running) return driver_error("not_running", "FLOEFD closed during the calculation.", "Start FLOEFD, then reconnect.");
  // Taken only after the wait, since the model could be changed while the lock was free.
  json& doc = state_.model["document"];
  if (!doc.is_object() || !doc["projects"].contains(state_.solving_project))
    return driver_error("target_missing", "The solved project no longer exists.");
  json& solved = doc["projects"][state_.solving_project];
  // A discarded run leaves the results from before the solve untouched.
  if (stop != StopRequest::discard) {
    // A stop after 500 of 2000 ms gives 0.25, a full run 1.0. The lower bound of 1 avoids dividing
    // by zero when the solve time is 0, and the cap covers a late wakeup.
    const double fraction = stop == StopRequest::none ? 1.0 : std::min(1.0, elapsed / std::max(1, solve_ms_));
    solved["results"] = solve_project(doc, solved, state_.model["edb"], fraction, stop == StopRequest::save);
  }
  json outcome = {{"feature", state_.solving_project}, {"undo", nullptr}, {"solve_ms", static_cast<long long>(elapsed)}};
  if (solved["results"].is_object()) {
    outcome["goals"] = solved["results"]["goals"];
    outcome["iterations"] = solved["results"]["iterations"];
  }
  if (stop == StopRequest::discard) outcome["note"] = "Stopped by the user; the results were not saved.";
  // The read-back has to come before the next line, so that it still sees the model before the
  // waiting project takes over as active.
  json answer = finish_apply("run_solver", preview.value("arguments", json::object()), outcome);
  if (!next_active.empty() && doc["projects"].contains(next_active)) doc["active_project"] = next_active;
  return answer;
}

// The basis is not checked here: the change itself may have altered the object, whose old
// fingerprint would then no longer match.
DriverResult FakeFloefd::verify(const json& preview, const json& result) {
  (void)result;  // the model itself is read back, not the earlier answer
  std::unique_lock lock(mu_);
  if (!wait_for_floefd(lock)) return shut_down();
  json args;
  auto change = change_of(preview, args);
  if (!change) return Err<DriverError>{change.error()};
  const json checks = change.value()->readback(state_, args);
  return json{{"status", status_of(checks)}, {"checks", checks}};
}

DriverResult FakeFloefd::installations() { return json::parse(kInstallations); }

// Neither waits for a modal dialog nor asks for a session, so the settings can be examined at any
// time.
DriverResult FakeFloefd::creo_detect(bool refresh) {
  std::lock_guard lock(mu_);
  const std::string detected = "C:\\Program Files\\PTC\\Creo 10.0.0.0\\Common Files\\x86e_win64\\obj";
  json out = {{"registered", true},
              {"register_script", "C:\\Program Files\\PTC\\Creo 10.0.0.0\\Parametric\\bin\\vb_api_register.bat"},
              {"refreshed", refresh}};
  const std::string& dir = state_.creo_dir;
  // A test on the text of the configured folder alone: "D:/tools" is refused, "D:/Creo 9"
  // accepted. An empty setting falls through to the detected folder.
  const bool looks_right = dir.find("obj") != std::string::npos || dir.find("Creo") != std::string::npos;
  if (!dir.empty() && !looks_right) {
    out["obj_dir"] = nullptr;
    out["source"] = nullptr;
    out["configured_problem"] = "在 " + dir + " 中找不到 pro_comm_msg.exe。";
    out["ready"] = false;
  } else {
    out["obj_dir"] = dir.empty() ? detected : dir;
    out["source"] = dir.empty() ? "注册表" : "设置";
    out["configured_problem"] = nullptr;
    out["ready"] = true;
  }
  return out;
}

// Only leaves the request and wakes the solve; the waiting apply call finishes the results and
// gives its own answer later. It does not wait for a modal dialog, so a solve can be stopped while
// one is up.
DriverResult FakeFloefd::stop_solver(bool save) {
  std::lock_guard lock(mu_);
  if (!state_.solving) return driver_error("not_solving", "No calculation is running.");
  stop_request_ = save ? StopRequest::save : StopRequest::discard;
  // All waiters are woken because calls held up by a modal dialog share this condition variable,
  // and waking just one could miss the solve.
  cv_.notify_all();
  return json{{"stopped", true}, {"saved", save}, {"project", state_.solving_project}};
}

// Steers the simulation itself rather than the model. An unknown action gives nullopt, so the
// caller can tell it from a failed one.
std::optional<DriverResult> FakeFloefd::control(const std::string& action, const json& params) {
  const json ok = {{"ok", true}};
  if (action == "modal") {
    std::lock_guard lock(mu_);
    // Without "on" the dialog is raised. Turning it off lets the calls held in wait_for_floefd go
    // on.
    modal_ = params.value("on", true);
    cv_.notify_all();
    return DriverResult(ok);
  }
  if (action == "solve_ms") {
    std::lock_guard lock(mu_);
    // A negative time becomes 0, and a missing "ms" keeps the present one. The deadline of a solve
    // already under way does not move.
    solve_ms_ = std::max(0, params.value("ms", solve_ms_));
    return DriverResult(ok);
  }
  if (action == "floefd_quit") {
    {
      std::lock_guard lock(mu_);
      // Also ends a solve in progress, whose wait watches this flag.
      state_.running = false;
      state_.attached = false;
      cv_.notify_all();
    }
    // Sent after the lock is released: mu_ is not recursive, so a handler that calls back into
    // this object would otherwise block itself.
    if (notify_) notify_("session.changed", {{"attached", false}, {"reason", {{"code", "not_running"}, {"message", "FLOEFD was closed."}}}});
    return DriverResult(ok);
  }
  if (action == "floefd_start") {
    std::lock_guard lock(mu_);
    // A fresh model is loaded only for a real start; if FLOEFD is already running, the open work
    // stays. After a quit the session is still detached, so attach has to follow.
    if (!state_.running) {
      state_.running = true;
      state_.model = initial_model();
    }
    return DriverResult(ok);
  }
  return std::nullopt;
}

void FakeFloefd::shutdown() {
  std::lock_guard lock(mu_);
  // Set under the lock so that a call between testing its condition and going to sleep cannot miss
  // it. Both a wait on a dialog and a running solve then answer with "shutting_down".
  shutting_down_ = true;
  cv_.notify_all();
}

}  // namespace zephlor::floefd_bridge::sim
