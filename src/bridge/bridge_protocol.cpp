// JSON-RPC 2.0 over the bridge's standard streams: request lines out, answers and
// notifications in, pending calls matched by id.
#include <optional>
#include <thread>
#include <utility>

#include "bridge/bridge.hpp"
#include "bridge/bridge_operations.hpp"
#include "lib/json.hpp"
#include "lib/json_members.hpp"
#include "lib/text.hpp"

namespace zephlor {

namespace {

using Json = nlohmann::json;

// Bytes taken per read, not a limit on line length: a 20000-byte line arrives in at least three
// reads and is joined in `line`.
constexpr std::size_t kReadBufferSize = 8192;

void remove_pending(Bridge& bridge, std::uint64_t id) {
  std::lock_guard lock(bridge.pending_mu);
  bridge.pending_calls.erase(id);
}

// Decides between answer and notification, so an object with a usable id counts as an answer even
// if it also has a "method". An id of 7 qualifies; -1, 1.5, "7" and null do not. The caller must
// have checked that `value` is an object.
bool is_response_id(const Json& value) {
  auto id = value.find("id");
  if (id == value.end()) return false;
  return id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0);
}

// The code and hint are taken from the error's "data" member, not from the numeric JSON-RPC code
// beside it. For example, {"code":-32000,"message":"No model","data":{"code":"no_model"}} gives
// code "no_model", message "No model" and no hint; without "data" the code is "bridge_error".
BridgeError error_from_answer(const Json& error) {
  Json data = nullptr;
  if (error.is_object()) {
    auto it = error.find("data");
    if (it != error.end()) data = *it;
  }
  BridgeError out;
  out.code = json::member_text(data, "code").value_or("bridge_error");
  out.message = json::member_text(error, "message").value_or("Bridge error");
  out.hint = json::member_text(data, "hint");
  // Moved last, because the code and the hint are read from it above.
  out.data = std::move(data);
  return out;
}

// "error" is looked up first and wins over a "result" beside it. An answer with neither is a
// success with null. The result is moved out, so `response` must not be read for it again.
BridgeResult answer_of(Json& response) {
  auto error = response.find("error");
  if (error != response.end()) return Err{error_from_answer(*error)};
  auto result = response.find("result");
  return result != response.end() ? std::move(*result) : Json(nullptr);
}

// Runs on the thread that reads the bridge's output. An id with no entry belongs to a call that
// has already ended by timeout, cancellation or failure, and its late answer is dropped.
void deliver_answer(Bridge& bridge, Json& response) {
  // Relies on is_response_id having accepted the object; the conversion would throw on a text id.
  const std::uint64_t id = response["id"].get<std::uint64_t>();
  std::optional<OneShot<BridgeResult>> slot;
  {
    std::lock_guard lock(bridge.pending_mu);
    auto it = bridge.pending_calls.find(id);
    if (it == bridge.pending_calls.end()) return;
    // Taking the entry out under the lock settles who ends the call: a second answer with this id,
    // or fail_pending_calls, no longer finds it.
    slot = std::move(it->second);
    bridge.pending_calls.erase(it);
  }
  // Woken after the lock is released: callers starting or ending calls do not queue
  // behind the wake-up.
  slot->send(answer_of(response));
}

void handle_notification(const std::shared_ptr<Bridge>& bridge, const std::string& method, const Json& params) {
  if (method == "session.changed") {
    if (params.is_object()) {
      auto attached = params.find("attached");
      // Only an explicit false detaches. A true, missing or non-boolean "attached" leaves the
      // state as it is.
      if (attached != params.end() && attached->is_boolean() && !attached->get<bool>())
        set_base_state(*bridge, BridgeState::detached("与 FLOEFD 的连接已断开。"));
    }
  } else if (method == "bridge.ready") {
    set_base_state(*bridge, BridgeState::detached(std::nullopt));
    // Done on another thread because this one reads the answers: a request waited for here could
    // not be answered until its wait ended. The captured pointer keeps the bridge alive for as
    // long as the detached thread runs.
    std::thread([bridge] { describe_and_attach(bridge); }).detach();
  } else if (method == "bridge.fatal") {
    set_base_state(*bridge, BridgeState::failed(json::member_text(params, "message").value_or("桥接程序启动失败。")));
  }
}

void output_ended(Bridge& bridge, std::uint64_t generation) {
  // A reader that started with generation 3 and ends when the bridge is at 4 must not fail the
  // calls or change the state that now belong to 4.
  if (bridge.generation.load() != generation) return;
  fail_pending_calls(bridge, "The bridge process exited.");
  // The base goes first, since clear_overlay shows whatever base it finds; the other way round,
  // the old base would be announced in between. Without an overlay this line already announces the
  // failure, and clear_overlay then finds nothing to change.
  set_base_state(bridge, BridgeState::failed("FLOEFD 桥接程序已退出，详见 logs/bridge-stderr.log。"));
  clear_overlay(bridge);
}

}  // namespace

// Compact, non-ASCII written as UTF-8; text that is not UTF-8 is replaced rather than refused.
// The members in the order a JSON object of them is written, straight into the line.
std::string render_request_line(std::uint64_t id, std::string_view method, const Json& params) {
  // Id 7, method "ping" and empty object params give
  // {"id":7,"jsonrpc":"2.0","method":"ping","params":{}} and a newline.
  std::string line = "{\"id\":";
  line.append(std::to_string(id)).append(",\"jsonrpc\":\"2.0\",\"method\":");
  line.append(json::dump(Json(std::string(method)))).append(",\"params\":").append(json::dump(params));
  line.push_back('}');
  line.push_back('\n');
  return line;
}

Result<RequestWriter::Queued, BridgeError> queue_request_line(Bridge& bridge, std::string line) {
  std::shared_ptr<BridgeChild> child;
  {
    // The lock covers just the copy of the pointer, so a write to the pipe does not hold up others
    // that need `child_mu`. The copy keeps the child alive even if bridge.child is replaced
    // meanwhile.
    std::lock_guard lock(bridge.child_mu);
    child = bridge.child;
  }
  if (!child) return Err{make_bridge_error("bridge_not_running", "The FLOEFD bridge is not running.")};
  auto queued = child->writer->queue(std::move(line));
  // Closed: a stop took this process away after we found it.
  if (!queued) return Err{make_bridge_error("bridge_not_running", "The FLOEFD bridge is not running.")};
  return std::move(*queued);
}

// Blocks the caller through two waits, first for the line to be written and then for its answer.
// Each has the full scaled time, so a scaled 30 s can come to nearly 60 s in all. Timeout errors
// are given the unscaled `timeout`.
BridgeResult bridge_request(Bridge& bridge, std::string_view method, Json params, std::chrono::milliseconds timeout,
                            const CancelSignal& cancel) {
  if (cancel.is_cancelled()) return Err{cancelled_bridge_error()};
  const std::uint64_t id = bridge.next_request_id.fetch_add(1);
  OneShot<BridgeResult> slot;
  {
    std::lock_guard lock(bridge.pending_mu);
    // Registered before the line is queued: the answer can reach the reader thread before queueing
    // returns, and deliver_answer would drop an id it does not know.
    bridge.pending_calls.emplace(id, slot);
  }
  const auto wait = bridge.timeouts.scaled(timeout);
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto queued = queue_request_line(bridge, render_request_line(id, method, params));
  if (!queued) {
    remove_pending(bridge, id);
    return Err{std::move(queued).error()};
  }
  auto written = queued->wait_written(deadline, cancel);
  if (written.end == WaitEnd::value) {
    if (!written.value->ok()) {
      remove_pending(bridge, id);
      return Err{make_bridge_error("bridge_not_running", "Bridge write failed: " + written.value->error())};
    }
    // The time for the answer counts from the end of the write, so waiting behind other lines does
    // not shorten it.
    deadline = **written.value + wait;
  } else if (written.end != WaitEnd::closed) {
    // Timed out or cancelled before the line was out: it is not sent, or sent unanswered.
    queued->withdraw();
    // Needed even after the withdrawal: a line already partly written is still finished and may be
    // answered, and that answer must find no entry.
    remove_pending(bridge, id);
    if (written.end == WaitEnd::cancelled) return Err{cancelled_bridge_error()};
    return Err{bridge_timeout_error(timeout)};
  }
  // Dropped unwritten by a stop, which fails the slot next.
  auto outcome = slot.wait_until(deadline, cancel);
  switch (outcome.end) {
    // No removal here: whoever sent the value had already taken the entry out of the map.
    case WaitEnd::value: return std::move(*outcome.value);
    case WaitEnd::closed: return Err{make_bridge_error("bridge_exited", "The bridge process exited.")};
    case WaitEnd::cancelled:
      remove_pending(bridge, id);
      return Err{cancelled_bridge_error()};
    case WaitEnd::timed_out: break;
  }
  remove_pending(bridge, id);
  return Err{bridge_timeout_error(timeout)};
}

// Ends the calls registered up to the swap; one registered later goes into the emptied map and is
// not touched. The slots are woken outside the lock, so a woken caller can use `pending_calls` at
// once.
void fail_pending_calls(Bridge& bridge, const std::string& message) {
  std::unordered_map<std::uint64_t, OneShot<BridgeResult>> taken;
  {
    std::lock_guard lock(bridge.pending_mu);
    taken.swap(bridge.pending_calls);
  }
  for (auto& [id, slot] : taken) slot.send(Err{make_bridge_error("bridge_exited", message)});
}

// A line that is not a JSON object, or has neither a usable id nor a text "method", is skipped,
// and reading goes on with the next one.
void handle_bridge_line(const std::shared_ptr<Bridge>& bridge, std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return;
  Json& value = *parsed;
  if (is_response_id(value)) {
    deliver_answer(*bridge, value);
    return;
  }
  auto method = value.find("method");
  if (method == value.end() || !method->is_string()) return;
  handle_notification(bridge, method->get<std::string>(), value.value("params", Json(nullptr)));
}

void read_bridge_output(std::shared_ptr<Bridge> bridge, platform::PipeReader output, std::uint64_t generation) {
  std::vector<char> buffer(kReadBufferSize);
  std::string line;
  bool readable = true;
  while (readable) {
    auto got = output.read_some(buffer.data(), buffer.size());
    // A failed read and the end of the output are treated alike: both lead to output_ended.
    if (!got || *got == 0) break;
    std::string_view chunk(buffer.data(), *got);
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        // No newline yet: the piece is kept and the next read continues it, so a line may be split
        // at any byte, even inside a UTF-8 character. That is why the encoding is checked only
        // once the line is complete.
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, lf));
      chunk.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!is_valid_utf8(line)) {
        // One line of invalid UTF-8 ends reading for good, as if the process had exited. The flag
        // also stops the outer loop and keeps the rejected text from the last-line handling below.
        readable = false;
        break;
      }
      handle_bridge_line(bridge, line);
      line.clear();
    }
  }
  // The output may end without a final newline; what is left is still handled as a line.
  if (readable && !line.empty() && is_valid_utf8(line)) handle_bridge_line(bridge, line);
  buffer = {};
  { auto closing = std::move(output); }
  // Comes after the last line has been handled, so an answer in it still reaches its call before
  // the remaining calls are failed.
  output_ended(*bridge, generation);
}

}  // namespace zephlor
