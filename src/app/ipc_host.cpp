/*
 * Carries calls between a page and the command dispatcher as JSON text. IpcRouter::handle parses a
 * message, offers it to the host operation if one is set, and otherwise hands it to the dispatcher
 * with a CallWindow that owns the call's channels. Channel messages, end marks and the reply all
 * leave through the shared PageOutbox. The order matters: settle closes the channels first and
 * posts the reply last, and only once per call.
 */
#include "app/ipc_host.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "lib/json.hpp"

namespace zephlor {

namespace {

// Collects six bits per character and writes a byte whenever eight are there. For "TQ==" the
// values 19 and 16 give 1232 in twelve bits, and 1232 >> 4 is 77, the letter "M"; the four bits
// left over are dropped. Decoding ends at the first "=", and a character outside the alphabet,
// white space included, fails the whole text.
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
    // The index is used up even when the post reports failure, so a number is not given out twice.
    return outbox_->post(channel_item(id_, next_++, json_text));
  }

  // After the call's reply: no more messages; the page learns how many there were.
  void close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Indexes start at 0, so the next index is also the count: after messages 0, 1 and 2 the end
    // mark carries 3.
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
    // Asking again for the same id returns the same channel, so its indexes go on instead of
    // restarting at 0.
    auto& slot = channels_[id];
    if (!slot) slot = std::make_shared<PageChannel>(id, outbox_);
    return slot;
  }

  // The end marks go before the reply, so that when the page sees the reply every
  // channel the call opened is complete and any other channel of the call is unused.
  void settle(std::uint64_t call_id, const CommandReply& reply) {
    std::map<std::uint32_t, std::shared_ptr<PageChannel>> channels;
    {
      std::lock_guard lock(mu_);
      // The first answer wins and later ones are dropped, so the page gets one reply through this
      // window even if respond is called twice.
      if (settled_) return;
      settled_ = true;
      // The map is copied so that the channels can be closed after this lock is released; closing
      // takes each channel's own lock and posts to the outbox.
      channels = channels_;
    }
    for (auto& [id, channel] : channels) channel->close();
    outbox_->post(reply_item(call_id, reply));
  }

 private:
  const std::string label_;
  std::shared_ptr<PageOutbox> outbox_;
  std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<PageChannel>> channels_;
  bool settled_ = false;
};

std::string dump(const nlohmann::json& value) { return json::dump(value); }

// A forgiving walk over the top level of a message that the JSON reader refused (too
// deep, a bad byte further on), far enough to find the call's id.
class IdScanner {
 public:
  explicit IdScanner(std::string_view text) : text_(text) {}

  // Reads members in order and stops at the first "id", so whatever follows it is not looked at.
  // In {"cmd":"x","id":7,"args":[[[ it skips "x" and returns 7 although the text is cut off. An
  // object that ends without an id fails at the missing comma.
  std::optional<std::uint64_t> find_id() {
    skip_space();
    if (!take('{')) return std::nullopt;
    while (true) {
      skip_space();
      std::string key;
      if (!read_string(&key)) return std::nullopt;
      skip_space();
      if (!take(':')) return std::nullopt;
      skip_space();
      if (key == "id") return read_unsigned();
      if (!skip_value()) return std::nullopt;
      skip_space();
      if (!take(',')) return std::nullopt;
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool take(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // A string after its opening quote is taken; escapes are kept as written, which is
  // enough to compare a key with "id".
  bool read_string(std::string* out) {
    if (!take('"')) return false;
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        // The escaped character is consumed together with its backslash, otherwise \" would end
        // the string early.
        if (at_end()) return false;
        if (out) out->push_back(c);
        ++pos_;
        if (out) out->push_back(text_[pos_ - 1]);
        continue;
      }
      if (out) out->push_back(c);
    }
    return false;
  }

  std::optional<std::uint64_t> read_unsigned() {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently: value * 10 +
      // digit fits exactly when value is at most (UINT64_MAX - digit) / 10.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++pos_;
    }
    // JSON numbers have no leading zeros, so "0" is accepted and "07" is not; no digits at all, as
    // in a quoted or negative id, fails too.
    if (pos_ == start || (pos_ - start > 1 && text_[start] == '0')) return std::nullopt;
    skip_space();
    // The number must end at a comma or brace. Otherwise 1.5 would be read as 1 and the reply
    // would go to another call.
    if (at_end() || (peek() != ',' && peek() != '}')) return std::nullopt;
    return value;
  }

  // Skips one value of any depth without recursion.
  bool skip_value() {
    // Counts open brackets without matching their kinds. For [1,{"a":2}] the depth runs 1, 2, 1, 0
    // and the loop ends after the last bracket; a plain string or number ends it after one pass at
    // depth 0.
    std::size_t depth = 0;
    do {
      skip_space();
      if (at_end()) return false;
      const char c = peek();
      if (c == '"') {
        if (!read_string(nullptr)) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos_;
      } else if (c == '}' || c == ']') {
        // A closing bracket at depth 0 belongs to the enclosing object, which means the value
        // itself is missing.
        if (depth == 0) return false;
        --depth;
        ++pos_;
      } else if (c == ',' || c == ':') {
        if (depth == 0) return false;
        ++pos_;
      } else {
        while (!at_end() && std::string_view(",:]} \t\n\r\"").find(peek()) == std::string_view::npos) ++pos_;
      }
    } while (depth > 0);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The reply's text is inserted as it stands, for success and error alike, so it must already be
// valid JSON; a bare word would break the whole item.
std::string reply_item(std::uint64_t call_id, const CommandReply& reply) {
  const std::string& value = reply.ok() ? reply.value().text : reply.error().text;
  return std::string("{\"k\":\"reply\",\"id\":") + std::to_string(call_id) + ",\"ok\":" + (reply.ok() ? "true" : "false") +
         ",\"v\":" + value + "}";
}

// message_json is inserted unquoted and must be JSON text. Message 0 of channel 5 with the value
// true becomes {"k":"ch","ch":5,"i":0,"v":true}.
std::string channel_item(std::uint32_t channel, std::uint64_t index, const std::string& message_json) {
  return "{\"k\":\"ch\",\"ch\":" + std::to_string(channel) + ",\"i\":" + std::to_string(index) + ",\"v\":" + message_json +
         "}";
}

// Here "i" holds the number of messages sent, not an index, so the page can tell whether some are
// still outstanding.
std::string channel_end_item(std::uint32_t channel, std::uint64_t total) {
  return "{\"k\":\"end\",\"ch\":" + std::to_string(channel) + ",\"i\":" + std::to_string(total) + "}";
}

std::string event_item(const std::string& event, const std::string& payload_json) {
  // Only the event name is plain text and needs quoting and escaping; the payload is JSON already.
  return "{\"k\":\"ev\",\"e\":" + dump(nlohmann::json(event)) + ",\"v\":" + payload_json + "}";
}

Result<PageMessage> parse_page_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return make_err(parsed.error());
  if (!parsed->is_object()) return make_err("an IPC message must be a JSON object");
  const nlohmann::json& doc = *parsed;
  PageMessage message;
  const auto id = doc.find("id");
  const auto cmd = doc.find("cmd");
  // Negative and fractional ids are refused here, because replies are matched by an unsigned
  // 64-bit number.
  if (id == doc.end() || !id->is_number_unsigned()) return make_err("an IPC message needs a numeric id");
  if (cmd == doc.end() || !cmd->is_string()) return make_err("an IPC message needs a command name");
  message.id = id->get<std::uint64_t>();
  message.cmd = cmd->get<std::string>();
  // A message with "bytes" is a raw call: its "args" are ignored, and "headers" are read only in
  // this case.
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
        // Names are stored in lower case, so lookups must use lower case too. Names that differ
        // only in case share one entry, and the last one visited stays.
        raw.headers[lower] = value.get<std::string>();
      }
    }
    message.raw = std::move(raw);
  } else if (const auto args = doc.find("args"); args != doc.end() && !args->is_null()) {
    // A null "args" counts as absent and leaves the default of PageMessage in place.
    message.args = *args;
  }
  return message;
}

std::optional<std::uint64_t> recover_call_id(std::string_view text) { return IdScanner(text).find_id(); }

void IpcRouter::handle(const std::shared_ptr<PageOutbox>& outbox, const std::string& label, std::string_view text) {
  auto parsed = parse_page_message(text);
  if (!parsed) {
    // Left unanswered, the page's call would wait for ever.
    if (auto id = recover_call_id(text)) {
      // Without a recoverable id there is no call to address, and the message is dropped without a
      // reply.
      outbox->post(reply_item(*id, reject_text("the IPC message could not be read: " + parsed.error())));
    }
    return;
  }
  PageMessage message = std::move(parsed).value();
  const std::uint64_t call_id = message.id;

  // The host operation sees each readable message first. When it returns a reply, that is posted
  // directly, with no CallWindow and no channels; an empty result passes the message on to the
  // dispatcher.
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
  // The lambda holds the window by shared pointer, so a command may answer after handle has
  // returned and still find its channels and outbox.
  call.respond = [window, call_id](CommandReply reply) { window->settle(call_id, reply); };
  // The name is copied because call is moved into the dispatcher and may not be read afterwards.
  const std::string name = call.command;
  if (!dispatcher_.handle(std::move(call))) {
    // A refused command is answered through settle as well, so an answer already given through
    // respond is not followed by a second one.
    window->settle(call_id, reject_text(unknown_command_text(name)));
  }
}

}  // namespace zephlor
