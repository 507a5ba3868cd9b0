// The IPC host's reading of a page's messages and the command argument readers behind it,
// from bytes a page could send: whole message texts, JSON arguments for a few real
// commands (the notes and sessions ones) and a probe that reads with every argument
// reader, and bytes calls with headers. A message whose id can be found gets exactly one
// reply, every item written to the page is JSON, and bytes come through as sent.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ipc_host.hpp"
#include "commands/args.hpp"
#include "commands/session_commands.hpp"
#include "lib/settings.hpp"
#include "notes/note_commands.hpp"
#include "platform/opener.hpp"
#include "state/app_state.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using namespace zephlor;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "ipc_messages: %s\n", what);
  std::abort();
}

class Outbox : public PageOutbox {
 public:
  bool post(std::string item) override {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    return true;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

class NoOpener : public platform::Opener {
 public:
  Status<> open(const std::string&) override { return ok_status(); }
};

// Reads the arguments with every reader the commands use and answers what it read.
CommandReply probe_arguments(CommandArgs& args) {
  json read = json::object();
  const auto note = [&](const char* key, const auto& result, auto value) {
    read[key] = result ? json(value()) : json{{"error", result.error()}};
  };
  auto s = args.string("s");
  note("s", s, [&] { return *s; });
  auto b = args.boolean("b");
  note("b", b, [&] { return *b; });
  auto os = args.optional_string("os");
  note("os", os, [&] { return *os ? json(**os) : json(); });
  auto ol = args.optional_strings("ol");
  note("ol", ol, [&] { return *ol ? json(**ol) : json(); });
  auto ob = args.optional_boolean("ob");
  note("ob", ob, [&] { return *ob ? json(**ob) : json(); });
  auto i = args.index("i");
  note("i", i, [&] { return *i; });
  read["v"] = args.value("v");
  if (auto ch = args.channel("ch")) (*ch)->send_text(json_string(args.value("v").dump(-1, ' ', false, json::error_handler_t::replace)).text);
  else read["ch"] = ch.error();
  auto settings = args.settings();
  read["settings"] = settings ? json(settings_file_text(*settings)) : json(settings.error());
  if (args.raw()) read["raw"] = {{"size", args.raw()->bytes.size()}, {"headers", args.raw()->headers}};
  return json_text(read);
}

const char* const kCommands[] = {"fuzz_args",   "note_read",     "note_write",       "note_create",     "note_append",
                                 "note_rename", "note_delete",   "note_save_image",  "notes_list",      "session_history",
                                 "session_delete", "session_list", "no_such_command"};

struct World {
  test::TempDir temp{"zephlor-fuzz-ipc"};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  AppHandle app;
  TaskPool pool{"fuzz-ipc"};
  Dispatcher dispatcher{app, pool};
  IpcRouter router{dispatcher, nullptr};
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  unsigned long runs = 0;

  World() {
    auto store = open_store(temp.path() / "app.db");
    require(store.ok(), "the store did not open");
    state->store = *store;
    state->settings = std::make_shared<Guarded<Settings>>();
    state->settings->value.notes.dir = notes().string();
    app.manage(state);
    register_note_commands(dispatcher, std::make_shared<NoOpener>());
    register_session_commands(dispatcher);
    dispatcher.add("fuzz_args", RunMode::sync, probe_arguments);
  }
  std::filesystem::path notes() const { return temp.path() / "Notes"; }

  // Handles one message text; every command here answers at once.
  std::vector<std::string> send(std::string_view text) {
    // Notes pile up from run to run; a fresh folder now and then keeps listing cheap.
    if (++runs % 256 == 0) {
      std::error_code ec;
      std::filesystem::remove_all(notes(), ec);
    }
    router.handle(outbox, "main", text);
    return outbox->take();
  }
};

World& world() {
  static World instance;
  return instance;
}

// Every item is JSON; a message gets one reply, with its id, when the host could read it
// or at least recover its id, and none otherwise; channel items all come before the reply.
void check_items(std::string_view text, const Result<PageMessage>& message, const std::vector<std::string>& items) {
  const std::optional<std::uint64_t> id = message ? std::optional(message->id) : recover_call_id(text);
  std::size_t replies = 0;
  for (const auto& item : items) {
    const json parsed = json::parse(item, nullptr, false);
    require(parsed.is_object(), "an item for the page is not a JSON object");
    if (parsed.value("k", "") != "reply") {
      require(replies == 0, "a channel item came after the reply");
      continue;
    }
    ++replies;
    require(id && parsed.value("id", json()) == *id, "a reply with the wrong id");
  }
  require(replies == (id ? 1u : 0u), "not exactly one reply for a message with an id");
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void send_text(std::string_view text) {
  const auto message = parse_page_message(text);
  check_items(text, message, world().send(text));
}

// A bytes call: the first line is the content type, the rest the body.
void send_bytes(std::uint8_t selector, std::string_view rest) {
  const auto cut = std::min(rest.find('\n'), rest.size());
  const std::string type(rest.substr(0, cut));
  const std::string body(rest.substr(std::min(cut + 1, rest.size())));
  const std::string text =
      json{{"id", 7}, {"cmd", selector % 2 ? "note_save_image" : "fuzz_args"}, {"bytes", base64(body)},
           {"headers", {{"Content-Type", type}, {"X-Other", 1}}}}
          .dump(-1, ' ', false, json::error_handler_t::replace);
  const auto message = parse_page_message(text);
  require(message.ok() && message->raw.has_value(), "a bytes call was not read");
  require(message->raw->bytes == body, "the bytes of a call changed on the way");
  require(message->raw->headers.size() == 1 && message->raw->headers.contains("content-type"),
          "the headers were not read as sent (names in lower case, strings only)");
  check_items(text, message, world().send(text));
}

// A JSON call of one of the commands with the input as its arguments.
void send_arguments(std::uint8_t selector, std::string_view rest) {
  json args = json::parse(rest, nullptr, false);
  if (args.is_discarded()) return;
  const char* command = kCommands[selector % std::size(kCommands)];
  const std::string text = json{{"id", 9}, {"cmd", command}, {"args", std::move(args)}}.dump(-1, ' ', false, json::error_handler_t::replace);
  send_text(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 3) {
    case 0:
      send_text(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
      break;
    case 1:
      send_bytes(data[1], rest);
      break;
    default:
      send_arguments(data[1], rest);
      break;
  }
  return 0;
}
