// The page side of IPC, shared by the desktop window and the HTTP test host: reads a
// page's call messages, hands them to the dispatcher, and writes replies, channel
// messages and events as items of one ordered stream back to that page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "lib/result.hpp"

namespace zephlor {

// The ordered stream of items to one page. `post` may be called from any thread; items
// reach the page in the order they were posted. False when the page is gone.
class PageOutbox {
 public:
  virtual ~PageOutbox() = default;
  virtual bool post(std::string item) = 0;
};

// Items of the stream (JSON texts).
std::string reply_item(std::uint64_t call_id, const CommandReply& reply);
std::string channel_item(std::uint32_t channel, std::uint64_t index, const std::string& message_json);
std::string channel_end_item(std::uint32_t channel, std::uint64_t total);
std::string event_item(const std::string& event, const std::string& payload_json);

// One call as the page sent it:
//   {"id":1,"cmd":"name","args":{...}}  or  {"id":1,"cmd":"name","bytes":"<base64>","headers":{...}}
struct PageMessage {
  std::uint64_t id = 0;
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
  std::optional<RawPayload> raw;
};
Result<PageMessage> parse_page_message(std::string_view text);

// The id of a message that `parse_page_message` refused, when its top level still
// names one ({"id":<unsigned>, ...} with the members before it well formed).
std::optional<std::uint64_t> recover_call_id(std::string_view text);

// Operations the host answers itself (window buttons, the version); none means "not mine".
using HostOperation = std::function<std::optional<CommandReply>(const std::string& cmd, const nlohmann::json& args)>;

class IpcRouter {
 public:
  IpcRouter(Dispatcher& dispatcher, HostOperation host_operation)
      : dispatcher_(dispatcher), host_operation_(std::move(host_operation)) {}

  // Handles one message of a page. A message that cannot be read is rejected when its
  // call id can be recovered and dropped otherwise; an unknown command is answered with
  // the framework's not-found text.
  void handle(const std::shared_ptr<PageOutbox>& outbox, const std::string& label, std::string_view message);

 private:
  Dispatcher& dispatcher_;
  HostOperation host_operation_;
};

}  // namespace zephlor
