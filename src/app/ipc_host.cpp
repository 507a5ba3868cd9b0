#include "app/ipc_host.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "lib/json.hpp"

namespace zephlor {

namespace {

std::optional<std::string> decode_base64(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto pos = alphabet.find(c);
    if (pos == std::string::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// A channel of one call. Index and post happen under one lock so that messages from
// several threads keep the order of their indexes in the stream.
class PageChannel : public Channel {
 public:
  PageChannel(std::uint32_t id, std::shared_ptr<PageOutbox> outbox) : id_(id), outbox_(std::move(outbox)) {}

  std::uint32_t id() const override { return id_; }

  bool send_text(std::string json_text) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    return outbox_->post(channel_item(id_, next_++, json_text));
  }

  // After the call's reply: no more messages; the page learns how many there were.
  void close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    outbox_->post(channel_end_item(id_, next_));
  }

 private:
  const std::uint32_t id_;
  std::shared_ptr<PageOutbox> outbox_;
  std::mutex mu_;
  std::uint64_t next_ = 0;
  bool closed_ = false;
};

// The calling page as one call sees it: its channels live until the call is answered.
class CallWindow : public CallingWindow {
 public:
  CallWindow(std::string label, std::shared_ptr<PageOutbox> outbox) : label_(std::move(label)), outbox_(std::move(outbox)) {}

  std::string label() const override { return label_; }

  std::shared_ptr<Channel> channel(std::uint32_t id) override {
    std::lock_guard lock(mu_);
    auto& slot = channels_[id];
    if (!slot) slot = std::make_shared<PageChannel>(id, outbox_);
    return slot;
  }

  void settle(std::uint64_t call_id, const CommandReply& reply) {
    std::map<std::uint32_t, std::shared_ptr<PageChannel>> channels;
    {
      std::lock_guard lock(mu_);
      if (settled_) return;
      settled_ = true;
      channels = channels_;
    }
    outbox_->post(reply_item(call_id, reply));
    for (auto& [id, channel] : channels) channel->close();
  }

 private:
  const std::string label_;
  std::shared_ptr<PageOutbox> outbox_;
  std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<PageChannel>> channels_;
  bool settled_ = false;
};

std::string dump(const nlohmann::json& value) { return json::dump(value); }

}  // namespace

std::string reply_item(std::uint64_t call_id, const CommandReply& reply) {
  const std::string& value = reply.ok() ? reply.value().text : reply.error().text;
  return std::string("{\"k\":\"reply\",\"id\":") + std::to_string(call_id) + ",\"ok\":" + (reply.ok() ? "true" : "false") +
         ",\"v\":" + value + "}";
}

std::string channel_item(std::uint32_t channel, std::uint64_t index, const std::string& message_json) {
  return "{\"k\":\"ch\",\"ch\":" + std::to_string(channel) + ",\"i\":" + std::to_string(index) + ",\"v\":" + message_json +
         "}";
}

std::string channel_end_item(std::uint32_t channel, std::uint64_t total) {
  return "{\"k\":\"end\",\"ch\":" + std::to_string(channel) + ",\"i\":" + std::to_string(total) + "}";
}

std::string event_item(const std::string& event, const std::string& payload_json) {
  return "{\"k\":\"ev\",\"e\":" + dump(nlohmann::json(event)) + ",\"v\":" + payload_json + "}";
}

Result<PageMessage> parse_page_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return make_err("an IPC message must be a JSON object");
  const nlohmann::json& doc = *parsed;
  PageMessage message;
  const auto id = doc.find("id");
  const auto cmd = doc.find("cmd");
  if (id == doc.end() || !id->is_number_unsigned()) return make_err("an IPC message needs a numeric id");
  if (cmd == doc.end() || !cmd->is_string()) return make_err("an IPC message needs a command name");
  message.id = id->get<std::uint64_t>();
  message.cmd = cmd->get<std::string>();
  if (const auto bytes = doc.find("bytes"); bytes != doc.end()) {
    if (!bytes->is_string()) return make_err("the bytes of an IPC message must be base64 text");
    auto decoded = decode_base64(bytes->get_ref<const std::string&>());
    if (!decoded) return make_err("the bytes of an IPC message must be base64 text");
    RawPayload raw{std::move(*decoded), {}};
    if (const auto headers = doc.find("headers"); headers != doc.end() && headers->is_object()) {
      for (const auto& [name, value] : headers->items()) {
        if (!value.is_string()) continue;
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        raw.headers[lower] = value.get<std::string>();
      }
    }
    message.raw = std::move(raw);
  } else if (const auto args = doc.find("args"); args != doc.end() && !args->is_null()) {
    message.args = *args;
  }
  return message;
}

void IpcRouter::handle(const std::shared_ptr<PageOutbox>& outbox, const std::string& label, std::string_view text) {
  auto parsed = parse_page_message(text);
  if (!parsed) return;
  PageMessage message = std::move(parsed).value();
  const std::uint64_t call_id = message.id;

  if (host_operation_) {
    if (auto reply = host_operation_(message.cmd, message.args)) {
      outbox->post(reply_item(call_id, *reply));
      return;
    }
  }

  auto window = std::make_shared<CallWindow>(label, outbox);
  IpcCall call;
  call.command = message.cmd;
  call.args = std::move(message.args);
  call.raw = std::move(message.raw);
  call.window = window;
  call.respond = [window, call_id](CommandReply reply) { window->settle(call_id, reply); };
  const std::string name = call.command;
  if (!dispatcher_.handle(std::move(call))) {
    window->settle(call_id, reject_text(unknown_command_text(name)));
  }
}

}  // namespace zephlor
