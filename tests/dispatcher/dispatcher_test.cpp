// The dispatcher's contract: name lookup, the argument readers with their exact texts,
// sync and async running, and the page stream (channel order, end marks, replies).
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/ipc_host.hpp"
#include "app/modules.hpp"
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"
#include "support/deep_json.hpp"

namespace zephlor {
namespace {

using nlohmann::json;

// Echoes what the readers produced, so each case can check the typed values.
CommandReply echo(const json& value) { return json_text(value); }

// A few commands shaped like the real ones, registered as their modules would.
void register_shapes(Dispatcher& d) {
  // The order of the reads is part of the contract: the first reader that fails ends the body, and
  // its text names that argument. With only conversationId given, the error is about text and not
  // about onEvent.
  d.add("chat_send", RunMode::async, [](CommandArgs& a) -> CommandReply {
    auto state = a.state();
    if (!state) return reject_text(state.error());
    auto id = a.string("conversationId");
    if (!id) return reject_text(id.error());
    auto text = a.string("text");
    if (!text) return reject_text(text.error());
    auto images = a.optional_strings("images");
    if (!images) return reject_text(images.error());
    auto concise = a.optional_boolean("concise");
    if (!concise) return reject_text(concise.error());
    auto channel = a.channel("onEvent");
    // A reader gives either an error or a value, and an optional argument adds a second layer.
    // !concise asks whether reading failed, concise->has_value() whether the argument was given,
    // and **concise is the boolean itself.
    if (!channel) return reject_text(channel.error());
    return echo({{"images", images->value_or(std::vector<std::string>{})},
                 {"concise", concise->has_value() ? json(**concise) : json()},
                 {"channel", (*channel)->id()}});
  });
  // Asks for the state before the argument. With neither available, the reply is therefore about
  // the state.
  d.add("chat_cancel", RunMode::sync, [](CommandArgs& a) -> CommandReply {
    auto state = a.state();
    if (!state) return reject_text(state.error());
    auto id = a.string("conversationId");
    if (!id) return reject_text(id.error());
    return echo(*id);
  });
  d.add("document_open", RunMode::sync, [](CommandArgs& a) -> CommandReply {
    auto path = a.optional_string("path");
    if (!path) return reject_text(path.error());
    return echo(path->has_value() ? json(**path) : json("<none>"));
  });
  d.add("document_close", RunMode::sync, [](CommandArgs& a) -> CommandReply {
    auto save = a.boolean("save");
    if (!save) return reject_text(save.error());
    return echo(*save);
  });
  d.add("changeset_highlight", RunMode::sync, [](CommandArgs& a) -> CommandReply {
    auto index = a.index("index");
    if (!index) return reject_text(index.error());
    return echo(*index);
  });
  // Reads no argument from the payload, so it also works when the call carries bytes in place of
  // JSON.
  d.add("bridge_status", RunMode::sync, [](CommandArgs& a) -> CommandReply {
    auto state = a.state();
    if (!state) return reject_text(state.error());
    return echo("status");
  });
  // Never asks for the state, which lets it run before any state has been registered.
  d.add("set_debug_key", RunMode::sync, [](CommandArgs& a) -> CommandReply {
    auto key = a.string("key");
    if (!key) return reject_text(key.error());
    return echo(*key);
  });
  // Echoing one nested member is enough to show that the settings object was really read into its
  // typed form.
  d.add("save_settings", RunMode::sync, [](CommandArgs& a) -> CommandReply {
    auto settings = a.settings();
    if (!settings) return reject_text(settings.error());
    return echo(settings->bridge.pid);
  });
}

// Channels the test can read back.
class RecordingChannel : public Channel {
 public:
  explicit RecordingChannel(std::uint32_t id) : id_(id) {}
  std::uint32_t id() const override { return id_; }
  // Takes the lock because command bodies may send from several threads.
  bool send_text(std::string text) override {
    std::lock_guard lock(mu_);
    sent.push_back(std::move(text));
    return true;
  }
  std::mutex mu_;
  std::vector<std::string> sent;

 private:
  std::uint32_t id_;
};

class RecordingWindow : public CallingWindow {
 public:
  std::string label() const override { return "main"; }
  // Makes a new channel for each request; the id is all that the echoed replies need from it.
  std::shared_ptr<Channel> channel(std::uint32_t id) override { return std::make_shared<RecordingChannel>(id); }
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Registers the command shapes but no state. Tests that use chat_send, chat_cancel or
  // bridge_status beyond the state check must call manage() first.
  DispatcherTest() : pool_("test-pool"), dispatcher_(app_, pool_) { register_shapes(dispatcher_); }

  void manage() { app_.manage(std::make_shared<AppState>()); }

  // Runs one call to its reply. nullopt when the dispatcher did not handle the name.
  std::optional<CommandReply> call(const std::string& name, json args, std::optional<RawPayload> raw = {}) {
    // The promise is shared with the respond callback, because an async command answers from a
    // pool thread and neither side should depend on the other's lifetime.
    auto done = std::make_shared<std::promise<CommandReply>>();
    auto future = done->get_future();
    IpcCall c;
    c.command = name;
    c.args = std::move(args);
    c.raw = std::move(raw);
    c.window = std::make_shared<RecordingWindow>();
    c.respond = [done](CommandReply r) { done->set_value(std::move(r)); };
    // When the name is unknown, handle() returns false, and the caller has to form the reply
    // itself.
    if (!dispatcher_.handle(std::move(c))) return std::nullopt;
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  }

  // Members are constructed in this order and destroyed in reverse. The dispatcher is built from
  // app_ and pool_, so it has to stay below both.
  AppHandle app_;
  TaskPool pool_;
  Dispatcher dispatcher_;
};

struct ArgCase {
  const char* what;
  const char* command;
  const char* args;  // JSON text
  bool ok;
  const char* expect;  // the reply value as JSON text, or the rejection text
};

// For a required argument, absent and null give different texts: "missing required key" against
// "invalid type: null". A badly formed channel text has a message of its own that names neither
// argument nor command. Channel ids fit 32 bits, so 4294967295 passes and 4294967296 does not. An
// index covers the full unsigned 64-bit range but must be written as an integer: 2.0 is refused
// although its value is whole.
const ArgCase kArgCases[] = {
    {"chat_send reads every argument", "chat_send",
     R"({"conversationId":"c","text":"t","images":["a"],"concise":true,"onEvent":"__CHANNEL__:7"})", true,
     R"({"channel":7,"concise":true,"images":["a"]})"},
    {"images and concise absent mean none", "chat_send", R"({"conversationId":"c","text":"t","onEvent":"__CHANNEL__:1"})",
     true, R"({"channel":1,"concise":null,"images":[]})"},
    {"images null means none", "chat_send",
     R"({"conversationId":"c","text":"t","images":null,"concise":null,"onEvent":"__CHANNEL__:1"})", true,
     R"({"channel":1,"concise":null,"images":[]})"},
    {"channel with a plus sign", "chat_send", R"({"conversationId":"c","text":"t","onEvent":"__CHANNEL__:+42"})", true,
     R"({"channel":42,"concise":null,"images":[]})"},
    {"channel at the 32-bit limit", "chat_send",
     R"({"conversationId":"c","text":"t","onEvent":"__CHANNEL__:4294967295"})", true,
     R"({"channel":4294967295,"concise":null,"images":[]})"},
    {"missing onEvent", "chat_send", R"({"conversationId":"c","text":"t"})", false,
     "invalid args `onEvent` for command `chat_send`: command chat_send missing required key onEvent"},
    {"the first argument read is named", "chat_send", R"({"text":"t"})", false,
     "invalid args `conversationId` for command `chat_send`: command chat_send missing required key conversationId"},
    {"images as one string", "chat_send", R"({"conversationId":"c","text":"t","images":"a","onEvent":"__CHANNEL__:1"})",
     false, "invalid args `images` for command `chat_send`: invalid type: string \"a\", expected a sequence"},
    {"images with a number", "chat_send", R"({"conversationId":"c","text":"t","images":[1],"onEvent":"__CHANNEL__:1"})",
     false, "invalid args `images` for command `chat_send`: invalid type: integer `1`, expected a string"},
    {"concise as text", "chat_send", R"({"conversationId":"c","text":"t","concise":"yes","onEvent":"__CHANNEL__:1"})",
     false, "invalid args `concise` for command `chat_send`: invalid type: string \"yes\", expected a boolean"},
    {"text null", "chat_send", R"({"conversationId":"c","text":null,"onEvent":"__CHANNEL__:1"})", false,
     "invalid args `text` for command `chat_send`: invalid type: null, expected a string"},
    {"channel of another form", "chat_send", R"({"conversationId":"c","text":"t","onEvent":"CHANNEL:1"})", false,
     "invalid channel value `CHANNEL:1`, expected a string in the `__CHANNEL__:ID` format"},
    {"channel without digits", "chat_send", R"({"conversationId":"c","text":"t","onEvent":"__CHANNEL__:"})", false,
     "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
    {"channel past 32 bits", "chat_send", R"({"conversationId":"c","text":"t","onEvent":"__CHANNEL__:4294967296"})", false,
     "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
    {"channel with a minus sign", "chat_send", R"({"conversationId":"c","text":"t","onEvent":"__CHANNEL__:-1"})", false,
     "invalid channel value `__CHANNEL__:-1`, expected a string in the `__CHANNEL__:ID` format"},
    {"channel as a number", "chat_send", R"({"conversationId":"c","text":"t","onEvent":5})", false,
     "invalid args `onEvent` for command `chat_send`: invalid type: integer `5`, expected a string"},
    {"channel null", "chat_send", R"({"conversationId":"c","text":"t","onEvent":null})", false,
     "invalid args `onEvent` for command `chat_send`: invalid type: null, expected a string"},
    {"an undeclared member is ignored", "chat_cancel", R"({"conversationId":"c","extra":[1,2]})", true, R"("c")"},
    {"a payload that is not an object is all absent", "chat_cancel", R"([1])", false,
     "invalid args `conversationId` for command `chat_cancel`: command chat_cancel missing required key conversationId"},
    {"path null reaches the body", "document_open", R"({"path":null})", true, R"("<none>")"},
    {"path absent reaches the body", "document_open", R"({})", true, R"("<none>")"},
    {"path as a number", "document_open", R"({"path":3})", false,
     "invalid args `path` for command `document_open`: invalid type: integer `3`, expected a string"},
    {"required boolean absent", "document_close", R"({})", false,
     "invalid args `save` for command `document_close`: command document_close missing required key save"},
    {"required boolean null", "document_close", R"({"save":null})", false,
     "invalid args `save` for command `document_close`: invalid type: null, expected a boolean"},
    {"index zero", "changeset_highlight", R"({"index":0})", true, "0"},
    {"index at the 64-bit limit", "changeset_highlight", R"({"index":18446744073709551615})", true,
     "18446744073709551615"},
    {"negative index", "changeset_highlight", R"({"index":-1})", false,
     "invalid args `index` for command `changeset_highlight`: invalid value: integer `-1`, expected u64"},
    {"index with a fraction", "changeset_highlight", R"({"index":1.5})", false,
     "invalid args `index` for command `changeset_highlight`: invalid type: floating point `1.5`, expected u64"},
    {"whole float index", "changeset_highlight", R"({"index":2.0})", false,
     "invalid args `index` for command `changeset_highlight`: invalid type: floating point `2.0`, expected u64"},
    {"index as text", "changeset_highlight", R"({"index":"0"})", false,
     "invalid args `index` for command `changeset_highlight`: invalid type: string \"0\", expected u64"},
    {"index absent", "changeset_highlight", R"({})", false,
     "invalid args `index` for command `changeset_highlight`: command changeset_highlight missing required key index"},
    {"settings absent", "save_settings", R"({})", false,
     "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
    {"settings read", "save_settings", R"({"settings":{"bridge":{"pid":1234}}})", true, "1234"},
};

// The state is registered first, because chat_send and chat_cancel would otherwise all fail with
// the state text and never reach their arguments.
TEST_F(DispatcherTest, ArgumentMatrix) {
  manage();
  for (const auto& c : kArgCases) {
    SCOPED_TRACE(c.what);
    auto reply = call(c.command, json::parse(c.args));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->ok(), c.ok) << (reply->ok() ? reply->value().text : reply->error().text);
    if (c.ok) {
      // Both sides are parsed, so spacing and member order in the reply do not matter.
      EXPECT_EQ(json::parse(reply->value().text), json::parse(c.expect));
    } else {
      // A rejection travels as JSON text, so the plain expected text is quoted and escaped in the
      // same way before comparing.
      EXPECT_EQ(reply->error().text, json_string(c.expect).text);
    }
  }
}

TEST_F(DispatcherTest, SettingsOfTheWrongKindUseTheSettingsReaderText) {
  auto reply = call("save_settings", json::parse(R"({"settings":5})"));
  // No state is registered here and none is needed, since this command shape reads only the
  // settings.
  ASSERT_TRUE(reply && !reply->ok());
  const auto text = json::parse(reply->error().text).get<std::string>();
  // Compares the start only: the part after the found value is the settings reader's own wording.
  EXPECT_TRUE(text.starts_with("invalid args `settings` for command `save_settings`: invalid type: integer `5`"))
      << text;
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  manage();
  // Different case, surrounding spaces, a cut-off name and the empty name must all miss. Lookup
  // neither trims nor folds case.
  for (const char* name : {"Chat_cancel", " chat_cancel", "chat_cancel ", "chat_cance", "CHAT_CANCEL", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name, json::object()).has_value());
  }
  EXPECT_EQ(unknown_command_text("Chat_cancel"), "Command Chat_cancel not found");
}

TEST_F(DispatcherTest, StateIsCheckedBeforeAnyJsonArgument) {
  // No state registered: the state text wins over the missing key.
  auto reply = call("chat_cancel", json::object());
  // The reply exists, so the name was found and the command ran; it is the state reader that
  // refuses.
  ASSERT_TRUE(reply && !reply->ok());
  EXPECT_EQ(reply->error().text,
            json_string("state not managed for field `state` on command `chat_cancel`. You must call `.manage()` "
                        "before using this command")
                .text);
  // Commands that do not take the state run without it.
  auto key = call("set_debug_key", json{{"key", "8693"}});
  ASSERT_TRUE(key && key->ok());
  EXPECT_EQ(key->value().text, "\"8693\"");
}

TEST_F(DispatcherTest, BytesPayload) {
  manage();
  // A bytes payload takes the place of the JSON arguments. Readers that want a key must then say
  // so, and not report the key as missing.
  RawPayload raw{"\x01\x02", {{"x-extension", "png"}}};
  auto status = call("bridge_status", json::object(), raw);
  ASSERT_TRUE(status && status->ok()) << "a command that reads no key accepts bytes";
  auto cancel = call("chat_cancel", json::object(), raw);
  ASSERT_TRUE(cancel && !cancel->ok());
  // Compare the text for an ordinary absent key, "missing required key conversationId": this one
  // tells the page that it sent the wrong kind of payload.
  EXPECT_EQ(cancel->error().text,
            json_string("invalid args `conversationId` for command `chat_cancel`: command chat_cancel expected a value "
                        "for key conversationId but the IPC call used a bytes payload")
                .text);
  auto settings = call("save_settings", json::object(), raw);
  ASSERT_TRUE(settings && !settings->ok());
  EXPECT_NE(settings->error().text.find("but the IPC call used a bytes payload"), std::string::npos);
}

TEST_F(DispatcherTest, AsyncCommandIsHandledBeforeItsBodyRuns) {
  manage();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The body refers to local variables of the test, so the test must not end before the body has
  // finished. Waiting for the reply further down ensures that.
  dispatcher_.add("slow", RunMode::async, [&](CommandArgs&) -> CommandReply {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return json_null();
  });
  auto done = std::make_shared<std::promise<CommandReply>>();
  IpcCall c;
  c.command = "slow";
  // No window is set on this call, because the body never asks for a channel.
  c.respond = [done](CommandReply r) { done->set_value(std::move(r)); };
  // release becomes true only after this line. If handle() ran the body on the calling thread, it
  // would wait here for ever.
  EXPECT_TRUE(dispatcher_.handle(std::move(c)));  // returns while the body still waits
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the body cannot check the flag, miss the change and then sleep
    // through the notification.
    release = true;
  }
  cv.notify_all();
  // Asking for the future this late loses nothing: a promise keeps a value that was set before
  // get_future() was called.
  auto future = done->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(future.get().ok());

  // An async command's argument error still reaches the caller.
  auto reply = call("chat_send", json{{"conversationId", "c"}});
  // conversationId is present, so text is the first argument that cannot be read.
  ASSERT_TRUE(reply && !reply->ok());
  EXPECT_NE(reply->error().text.find("missing required key text"), std::string::npos);
}

TEST_F(DispatcherTest, ABodyThatThrowsIsRejectedAsInternalAndTheProgramGoesOn) {
  struct ThrowCase {
    const char* name;
    RunMode mode;
    std::function<void()> fail;
    const char* message;
  };
  // Each kind of failure is tried in both run modes, since a sync body and an async body run on
  // different threads and an exception escaping from either would end the program. throw 42 is not
  // a std::exception and has no what(), so it gets a fixed text. A null message marks the JSON
  // library's own errors, whose wording is not fixed here.
  const std::vector<ThrowCase> cases = {
      {"sync_std", RunMode::sync, [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"async_std", RunMode::async, [] { throw std::out_of_range("index 7"); }, "index 7"},
      {"sync_json", RunMode::sync, [] { (void)json::object().at("missing"); }, nullptr},
      {"async_json", RunMode::async, [] { (void)json("text").get<int>(); }, nullptr},
      {"sync_other", RunMode::sync, [] { throw 42; }, "the command failed with an unexpected error"},
      {"async_other", RunMode::async, [] { throw 42; }, "the command failed with an unexpected error"},
  };
  for (const auto& c : cases) {
    // Copies the function into the command. The dispatcher belongs to the fixture and outlives the
    // local list, so a reference to the case would be left dangling.
    dispatcher_.add(c.name, c.mode, [fail = c.fail](CommandArgs&) -> CommandReply {
      fail();
      return json_null();
    });
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call(c.name, json::object());
    ASSERT_TRUE(reply && !reply->ok());
    const json rejection = json::parse(reply->error().text);
    ASSERT_TRUE(rejection.is_object()) << rejection;
    // json keeps object members sorted by name, so this says that no member sorts before "code".
    EXPECT_EQ(rejection.begin().key(), "code");
    EXPECT_EQ(rejection["code"], "internal");
    ASSERT_TRUE(rejection["message"].is_string());
    if (c.message) {
      EXPECT_EQ(rejection["message"], c.message);
    }
    EXPECT_FALSE(rejection["message"].get<std::string>().empty());
  }
  // Later calls, sync and async, are still answered.
  auto after = call("document_close", json{{"save", true}});
  ASSERT_TRUE(after && after->ok());
  // The state is registered only now, since chat_send is the first command in this test to need
  // it.
  manage();
  auto async_after = call("chat_send", json{{"conversationId", "c"}, {"text", "t"}, {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(async_after && async_after->ok());
}

// Async calls that never end (an AI service that accepts and never answers) hold a thread
// each: past the bound a call is refused at once, and the others still work.
TEST(AsyncBound, PendingCallsPastTheBoundAreRefused) {
  // With 4 places and 40 calls, the first 4 wait at the gate and the other 36 must be refused.
  constexpr std::size_t kBound = 4;
  constexpr std::size_t kCalls = 40;
  AppHandle app;
  TaskPool pool("bound-pool");
  Dispatcher dispatcher(app, pool, kBound);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Holds its place until open is set, standing in for a call that gets no answer.
  dispatcher.add("wait_for_gate", RunMode::async, [&](CommandArgs&) -> CommandReply {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    return json_null();
  });
  dispatcher.add("quick", RunMode::async, [](CommandArgs&) -> CommandReply { return echo("quick"); });
  dispatcher.add("now", RunMode::sync, [](CommandArgs&) -> CommandReply { return echo("now"); });

  std::vector<std::future<CommandReply>> replies;
  // Starts a call without waiting and returns its position in replies, so the caller can pick out
  // that future later.
  auto call = [&](const std::string& name) {
    auto done = std::make_shared<std::promise<CommandReply>>();
    replies.push_back(done->get_future());
    IpcCall c;
    c.command = name;
    c.window = std::make_shared<RecordingWindow>();
    c.respond = [done](CommandReply r) { done->set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher.handle(std::move(c)));
    return replies.size() - 1;
  };
  for (std::size_t i = 0; i < kCalls; ++i) call("wait_for_gate");
  // All calls are made from this one thread, so the first four take the places and the refusals
  // are exactly those from index 4 on. They must be ready while the gate is still shut, hence the
  // time limit on the wait.
  for (std::size_t i = kBound; i < kCalls; ++i) {
    ASSERT_EQ(replies[i].wait_for(std::chrono::seconds(5)), std::future_status::ready) << i;
    auto reply = replies[i].get();
    ASSERT_FALSE(reply.ok()) << i;
    // The refusal is a plain text, not the object with code and message that a throwing body
    // produces.
    EXPECT_EQ(json::parse(reply.error().text), std::string(kTooManyCallsText));
  }
  // Refused calls must not leave threads behind: after 40 calls the pool may still hold no more
  // than 4 workers.
  EXPECT_LE(pool.worker_count(), kBound);
  // Even a command that would end at once is refused while the places are taken, because the check
  // comes before the body. A sync command takes no place and still runs.
  const std::size_t refused_quick = call("quick");
  EXPECT_FALSE(replies[refused_quick].get().ok());
  const std::size_t sync_call = call("now");
  EXPECT_TRUE(replies[sync_call].get().ok());

  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  // Collects the four held replies, which also ensures that the bodies are done with the local
  // mutex and flag.
  for (std::size_t i = 0; i < kBound; ++i) EXPECT_TRUE(replies[i].get().ok()) << i;
  // The last held reply has only just arrived, so this call is reliably accepted only if a
  // finished call gives up its place before it answers.
  const std::size_t after = call("quick");
  auto reply = replies[after].get();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(json::parse(reply->text), "quick");
}

TEST(CommandRegistry, TheModuleListRegistersEveryModule) {
  AppHandle app;
  TaskPool pool("test-pool");
  Dispatcher dispatcher(app, pool);
  // Registers the real commands, not the shapes used above. No state is set, so registering must
  // not need one. A new command is covered only once its name is added to the list below.
  register_command_modules(dispatcher);
  for (const char* name :
       {"get_settings", "save_settings", "bridge_status", "bridge_restart", "bridge_attach", "bridge_installations",
        "creo_detect", "solver_stop", "creo_register_vbapi", "document_open", "document_save", "document_save_as",
        "document_close", "pick_path", "voice_typing", "open_website", "set_debug_key", "help_architecture",
        "note_export_pdf"}) {
    EXPECT_TRUE(dispatcher.has(name)) << name;
  }
}

// ---- the page stream -----------------------------------------------------------------

class CapturingOutbox : public PageOutbox {
 public:
  // Called from pool threads as well as from the test, hence the lock. Parsing at once means that
  // each posted item has to be a complete JSON text on its own.
  bool post(std::string item) override {
    std::lock_guard lock(mu);
    items.push_back(json::parse(item));
    return true;
  }
  // Returns a copy, so a test can look through the items while further ones are still being
  // posted.
  std::vector<json> snapshot() {
    std::lock_guard lock(mu);
    return items;
  }
  std::mutex mu;
  std::vector<json> items;
};

class IpcRouterTest : public DispatcherTest {
 protected:
  // The null argument stands where a handler for host operations could be given, so in these tests
  // names go to the dispatcher.
  IpcRouterTest() : router_(dispatcher_, nullptr) {}

  std::vector<json> run_until_reply(const std::string& message, std::uint64_t id) {
    router_.handle(outbox_, "main", message);
    // Looks at the outbox up to 500 times with pauses of 10 ms, so it gives up after about five
    // seconds.
    for (int i = 0; i < 500; ++i) {
      auto items = outbox_->snapshot();
      for (const auto& item : items) {
        if (item["k"] == "reply" && item["id"] == id) {
          // The reply is visible before the pool task has fully ended. Waiting for the pool and
          // taking a second snapshot also catches anything wrongly posted after the reply.
          pool_.wait_idle();
          return outbox_->snapshot();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no reply to call " << id;
    return outbox_->snapshot();
  }

  std::shared_ptr<CapturingOutbox> outbox_ = std::make_shared<CapturingOutbox>();
  IpcRouter router_;
};

TEST_F(IpcRouterTest, ChannelMessagesComeBeforeTheReplyAndEndWithTheirCount) {
  // Keeps the channel alive beyond the command, to try sending on it after the reply.
  std::shared_ptr<Channel> kept;
  dispatcher_.add("burst", RunMode::async, [&kept](CommandArgs& a) -> CommandReply {
    auto channel = a.channel("onEvent");
    if (!channel) return reject_text(channel.error());
    kept = *channel;
    // Several threads send; the indexes follow the order in which they reached the stream.
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        // Four threads with 50 messages each give 200 channel items.
        for (int n = 0; n < 50; ++n) (*channel)->send(json{{"t", t}, {"n", n}});
      });
    }
    // The threads use the body's local channel variable by reference, so they must be joined
    // before the body returns.
    for (auto& s : senders) s.join();
    return json_text(json(200));
  });
  auto items = run_until_reply(R"({"id":9,"cmd":"burst","args":{"onEvent":"__CHANNEL__:3"}})", 9);
  // 200 messages, one end mark and one reply.
  ASSERT_EQ(items.size(), 202u);
  // Starts at -1 so that the first message expected from each thread is number 0.
  std::vector<int> last_of_thread(4, -1);
  for (std::size_t i = 0; i < 200; ++i) {
    ASSERT_EQ(items[i]["k"], "ch");
    EXPECT_EQ(items[i]["ch"], 3);
    // The index has to match the position in the stream for all threads together. That holds only
    // if taking an index and posting the message happen as one step; otherwise 6 could arrive
    // before 5.
    EXPECT_EQ(items[i]["i"], i);
    const int t = items[i]["v"]["t"];
    const int n = items[i]["v"]["n"];
    EXPECT_EQ(n, last_of_thread[t] + 1) << "one thread's messages stay in its order";
    last_of_thread[t] = n;
  }
  // The end mark comes before the reply: at the reply the page knows the channel is done.
  EXPECT_EQ(items[200], json::parse(R"({"k":"end","ch":3,"i":200})"));
  EXPECT_EQ(items[201], json::parse(R"({"k":"reply","id":9,"ok":true,"v":200})"));
  // After the reply the channel is closed: the page has released it.
  EXPECT_FALSE(kept->send(json("late")));
  // The refused late message must not have reached the page either.
  EXPECT_EQ(outbox_->snapshot().size(), 202u);
}

TEST_F(IpcRouterTest, RepliesUnknownNamesAndRejections) {
  auto items = run_until_reply(R"({"id":1,"cmd":"nope","args":{}})", 1);
  // An unknown name still gets a reply, formed by the router, so the call does not stay open in
  // the page.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], json::parse(R"({"k":"reply","id":1,"ok":false,"v":"Command nope not found"})"));

  items = run_until_reply(R"({"id":2,"cmd":"document_close","args":{"save":1}})", 2);
  // The outbox still holds the reply to the first call, so the newest item is read with back().
  EXPECT_EQ(items.back()["ok"], false);
  EXPECT_EQ(items.back()["v"], "invalid args `save` for command `document_close`: invalid type: integer `1`, expected a boolean");
}

TEST_F(IpcRouterTest, UnreadableMessagesWithoutAnIdAreDropped) {
  // Nested deeply enough that the JSON reader refuses the whole message, which leaves a search of
  // the raw text as the only way to find an id.
  const std::string deep = test::nested_array_text(200);
  // The id must be a whole number from 0 to 18446744073709551615. Negative, quoted, fractional and
  // larger values do not count, and 01 is not a valid JSON number. The last two messages are too
  // deep to parse and contain no id at all. Without an id there is no call that a reply could be
  // addressed to.
  for (const std::string& bad : {std::string(), std::string("{"), std::string("[]"), std::string(R"({"cmd":"chat_cancel"})"),
                                std::string(R"({"id":-1,"cmd":"x"})"), std::string(R"({"id":"7","cmd":"x"})"),
                                std::string(R"({"id":1.5,"cmd":"x"})"), std::string(R"({"id":01,"cmd":"x"})"),
                                std::string(R"({"id":99999999999999999999,"cmd":"x"})"),
                                R"({"args":)" + deep + R"(,"cmd":"x"})", R"({"args":)" + deep + "]]]]"}) {
    router_.handle(outbox_, "main", bad);
  }
  // A reply could still come from a pool thread, so the outbox is checked only once the pool is
  // idle.
  pool_.wait_idle();
  EXPECT_TRUE(outbox_->snapshot().empty());
}

// A call whose message cannot be read would otherwise never settle in the page.
TEST_F(IpcRouterTest, UnreadableMessagesWithAnIdAreRejected) {
  const std::string deep = test::nested_array_text(200);
  // Contains a string with brackets, braces and an escaped quote. A search that counted those as
  // structure would lose its place and miss the id that follows this member.
  const std::string deep_object = R"({"a":)" + std::string(150, '[') + R"("x]\"}{" )" + std::string(150, ']') + "}";
  struct Case {
    const char* what;
    std::string message;
    std::uint64_t id;
  };
  // These messages are unreadable, but their id can still be found: before or after the deep part,
  // with spaces around the colon, or ahead of a syntax error. The missing or wrong command name
  // and the bad base64 are valid JSON and fail at a later step. The last case shows that the
  // largest 64-bit id survives without rounding.
  const std::vector<Case> cases = {
      {"args nested too deep", R"({"id":11,"cmd":"chat_cancel","args":)" + deep + "}", 11},
      {"id after a deep member", R"({"cmd":"chat_cancel","args":)" + deep + R"(, "id" : 12})", 12},
      {"id after a deep object with tricky strings", R"({"args":)" + deep_object + R"(,"id":13,"cmd":"x"})", 13},
      {"broken after the id", R"({"id":14,"cmd":"chat_cancel","args":{"x":})", 14},
      {"no command", R"({"id":15})", 15},
      {"command of the wrong type", R"({"id":16,"cmd":7})", 16},
      {"bytes that are not base64", R"({"id":17,"cmd":"x","bytes":"***"})", 17},
      {"largest id", R"({"id":18446744073709551615,"cmd":"x","args":)" + deep + "}", 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous turn ended with wait_idle(), so nothing is posting at this point and the list
    // is cleared without taking the lock.
    outbox_->items.clear();
    router_.handle(outbox_, "main", c.message);
    pool_.wait_idle();
    auto items = outbox_->snapshot();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["k"], "reply");
    EXPECT_EQ(items[0]["id"], c.id);
    EXPECT_EQ(items[0]["ok"], false);
    ASSERT_TRUE(items[0]["v"].is_string());
    // Only the common start is compared, since the reason after it differs from case to case.
    EXPECT_TRUE(items[0]["v"].get<std::string>().starts_with("the IPC message could not be read: ")) << items[0]["v"];
  }
}

TEST(PageMessage, BytesCarryTheirHeadersInLowerCase) {
  auto message = parse_page_message(R"({"id":4,"cmd":"note_save_image","bytes":"AAEC/w==","headers":{"X-Extension":"png"}})");
  ASSERT_TRUE(message.ok()) << message.error();
  ASSERT_TRUE(message->raw.has_value());
  // The length is given explicitly, because a string built from the literal alone would stop at
  // its leading zero byte. In base64, AAEC is 00 01 02 and /w== is the single byte FF.
  EXPECT_EQ(message->raw->bytes, std::string("\x00\x01\x02\xff", 4));
  // The page sent "X-Extension". Commands look headers up in lower case, so the name has to be
  // converted while the message is read.
  EXPECT_EQ(message->raw->headers.at("x-extension"), "png");
}

TEST(PageMessage, NestingBeyondTheReadersLimitIsRefused) {
  const auto message = [](std::size_t levels) {
    return R"({"id":1,"cmd":"x","args":)" + test::nested_array_text(levels) + "}";
  };
  // The message object itself adds one level around the nested arrays, so the limit lies between
  // 126 and 127 levels of args. The case with 100000 levels shows that extreme depth ends in an
  // ordinary refusal and not in a stack overflow.
  EXPECT_TRUE(parse_page_message(message(126)).ok());
  EXPECT_FALSE(parse_page_message(message(127)).ok());
  EXPECT_FALSE(parse_page_message(message(100000)).ok());
}

TEST(PageMessage, HostOperationsAnswerBeforeTheDispatcher) {
  AppHandle app;
  TaskPool pool("test-pool");
  Dispatcher dispatcher(app, pool);
  // The host handler is asked first. Returning nullopt means "not mine" and lets the call go on to
  // the dispatcher.
  IpcRouter router(dispatcher, [](const std::string& cmd, const json&) -> std::optional<CommandReply> {
    if (cmd == "__app:version") return CommandReply(json_string(kAppVersion));
    return std::nullopt;
  });
  auto outbox = std::make_shared<CapturingOutbox>();
  router.handle(outbox, "main", R"({"id":5,"cmd":"__app:version"})");
  // No command is registered on this dispatcher, so the reply can only come from the host handler.
  // The item is read without waiting, which requires host operations to answer before handle()
  // returns.
  ASSERT_EQ(outbox->items.size(), 1u);
  // The version is written out here, so this text must be changed together with kAppVersion.
  EXPECT_EQ(outbox->items[0], json::parse(R"({"k":"reply","id":5,"ok":true,"v":"0.9.4"})"));
}

TEST(JsonValueDescription, NamesValuesLikeTheJsonReader) {
  // Scalars are shown with their value, and strings are escaped as in JSON. Arrays and objects
  // give only their kind, which keeps a rejection text short whatever the page sent.
  EXPECT_EQ(describe_json_value(json(true)), "boolean `true`");
  EXPECT_EQ(describe_json_value(json(-3)), "integer `-3`");
  EXPECT_EQ(describe_json_value(json(0.25)), "floating point `0.25`");
  EXPECT_EQ(describe_json_value(json("a\"b\n")), "string \"a\\\"b\\n\"");
  EXPECT_EQ(describe_json_value(json()), "null");
  EXPECT_EQ(describe_json_value(json::array()), "sequence");
  EXPECT_EQ(describe_json_value(json::object()), "map");
}

}  // namespace
}  // namespace zephlor
