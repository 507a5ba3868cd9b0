// Test-only host: the same start-up, dispatcher and embedded front end as the desktop
// program, served over HTTP on 127.0.0.1 so pages can be driven by a headless browser.
// Prints "ZEPHLOR_TEST_HOST <url>" once listening; every IPC request must carry the
// run's token. Replies, channel messages and events go to the page over one
// server-sent-event stream per page, in order. Sync commands run one after another on
// one thread, as they would on the window's thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/csp.hpp"
#include "app/embedded_assets.hpp"
#include "app/ipc_host.hpp"
#include "app/modules.hpp"
#include "app/note_scheme.hpp"
#include "app/selftest_commands.hpp"
#include "app/setup.hpp"
#include "host/test_controls.hpp"
#include "commands/dispatcher.hpp"
#include "lib/task_pool.hpp"

namespace zephlor {
namespace {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<HttpRequest> read_request(int fd) {
  std::string buffer;
  char chunk[8192];
  std::size_t header_end = std::string::npos;
  while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0 || buffer.size() > (1u << 20)) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  HttpRequest request;
  std::istringstream head(buffer.substr(0, header_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> request.method >> request.target;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers[name] = value;
  }
  request.body = buffer.substr(header_end + 4);
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = std::stoul(it->second);
  }
  if (length > (64u << 20)) return std::nullopt;
  while (request.body.size() < length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    request.body.append(chunk, static_cast<std::size_t>(n));
  }
  request.body.resize(length);
  return request;
}

void respond(int fd, int status, const std::string& reason, const std::string& type, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n";
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  out += "\r\n" + body;
  send_all(fd, out);
}

std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::istringstream pairs(target.substr(q + 1));
  std::string pair;
  while (std::getline(pairs, pair, '&')) {
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
  }
  return {};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool same_token(const std::string& given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::cerr << "test host: no random bytes\n";
    std::exit(1);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The event stream of one page.
class StreamOutbox : public PageOutbox {
 public:
  bool post(std::string item) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Blocks for the next batch; empty once closed.
  std::vector<std::string> take() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(15), [&] { return closed_ || !items_.empty(); });
    std::vector<std::string> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  bool closed_ = false;
};

// Runs jobs one after another on one thread: the host's "main thread".
class SerialQueue {
 public:
  SerialQueue() : thread_([this] { loop(); }) {}
  ~SerialQueue() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    set_current_thread_name("host-main");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

class TestHost {
 public:
  TestHost(AppHandle& handle, const Dispatcher& dispatcher, test::HostServices& services, IpcRouter& router,
           std::string token, std::string csp)
      : handle_(handle), router_(router), token_(std::move(token)), csp_(std::move(csp)),
        controls_(handle, dispatcher, services) {}

  void post_all(const std::string& item) {
    std::lock_guard lock(mu_);
    for (auto& [id, outbox] : clients_) outbox->post(item);
  }

  void serve(int fd) {
    auto request = read_request(fd);
    if (!request) {
      ::close(fd);
      return;
    }
    const std::string path = request->target.substr(0, request->target.find('?'));
    if (path == "/__ipc/events") {
      stream_events(fd, *request);
    } else if (path == "/__ipc/call" && request->method == "POST") {
      accept_call(fd, *request);
    } else if (path.starts_with("/__test/") && request->method == "POST") {
      answer_control(fd, path.substr(8), *request);
    } else if (path.starts_with("/__scheme/note/")) {
      NoteRequest note{request->method, "note://localhost/" + path.substr(15), request->headers, request->body};
      NoteResponse answer = answer_note_request(handle_, note);
      respond(fd, answer.status, "", answer.content_type, answer.body);
    } else if (request->method == "GET") {
      serve_file(fd, path);
    } else {
      respond(fd, 405, "Method Not Allowed", "text/plain", "");
    }
    ::close(fd);
  }

  SerialQueue& main_queue() { return main_; }

 private:
  void serve_file(int fd, const std::string& path) {
    auto asset = load_frontend_asset(percent_decode(path));
    if (!asset) {
      respond(fd, 404, "Not Found", "text/plain; charset=utf-8", "not found", {{"Content-Security-Policy", csp_}});
      return;
    }
    respond(fd, 200, "OK", asset->mime, asset->bytes,
            {{"Content-Security-Policy", csp_}, {"X-Content-Type-Options", "nosniff"}});
  }

  void stream_events(int fd, const HttpRequest& request) {
    const std::string client = query_value(request.target, "client");
    if (!same_token(query_value(request.target, "token"), token_) || client.empty()) {
      respond(fd, 403, "Forbidden", "text/plain", "");
      return;
    }
    auto outbox = std::make_shared<StreamOutbox>();
    {
      std::lock_guard lock(mu_);
      clients_[client] = outbox;
    }
    bool open = send_all(fd,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                         "Connection: keep-alive\r\n\r\nevent: hello\ndata: {}\n\n");
    while (open) {
      auto items = outbox->take();
      if (outbox->closed()) break;
      std::string data;
      if (items.empty()) {
        data = ": keep-alive\n\n";
      } else {
        data = "data: [";
        for (std::size_t i = 0; i < items.size(); ++i) data += (i ? "," : "") + items[i];
        data += "]\n\n";
      }
      open = send_all(fd, data);
    }
    outbox->close();
    std::lock_guard lock(mu_);
    if (clients_[client] == outbox) clients_.erase(client);
  }

  void answer_control(int fd, const std::string& name, const HttpRequest& request) {
    const auto token = request.headers.find("x-zephlor-token");
    if (token == request.headers.end() || !same_token(token->second, token_)) {
      respond(fd, 403, "Forbidden", "text/plain", "");
      return;
    }
    const test::ControlReply reply = controls_.handle(name, request.body);
    respond(fd, reply.status, reply.status == 200 ? "OK" : "Error", "application/json", reply.body);
  }

  void accept_call(int fd, const HttpRequest& request) {
    auto header = [&](const char* name) {
      auto it = request.headers.find(name);
      return it == request.headers.end() ? std::string() : it->second;
    };
    if (!same_token(header("x-zephlor-token"), token_)) {
      respond(fd, 403, "Forbidden", "text/plain", "");
      return;
    }
    std::shared_ptr<StreamOutbox> outbox;
    {
      std::lock_guard lock(mu_);
      if (auto it = clients_.find(header("x-zephlor-client")); it != clients_.end()) outbox = it->second;
    }
    if (!outbox) {
      respond(fd, 409, "Conflict", "text/plain", "no event stream for this page");
      return;
    }
    main_.post([this, outbox, body = request.body] { router_.handle(outbox, "main", body); });
    respond(fd, 204, "No Content", "", "");
  }

  AppHandle& handle_;
  IpcRouter& router_;
  const std::string token_;
  const std::string csp_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<StreamOutbox>> clients_;
  SerialQueue main_;
  test::TestControls controls_;
};

int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

[[noreturn]] void finish(AppHandle& handle, int code) {
  stop_bridge_on_destroy(handle, WindowEventKind::destroyed);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace
}  // namespace zephlor

int main(int argc, char** argv) {
  using namespace zephlor;
  AppHandle handle;
  TaskPool pool("ipc-worker");
  Dispatcher dispatcher(handle, pool);
  // Nothing leaves the machine: the opener and the installer launcher only record, and
  // releases come from a loopback server.
  test::HostServices services(default_downloads_dir());
  register_command_modules(dispatcher, services.module_services());
  register_selftest_commands(dispatcher, [](const nlohmann::json& result) {
    std::cout << "SELFTEST " << result.dump() << std::endl;
  });
  // "Closing the window" of a test page ends the host like the desktop program.
  IpcRouter router(dispatcher, [&handle](const std::string& cmd, const nlohmann::json&) -> std::optional<CommandReply> {
    if (cmd == "__app:version") return CommandReply(json_string(kAppVersion));
    if (cmd == "__window:close") finish(handle, 0);
    if (cmd == "__window:is_maximized") return CommandReply(json_text(false));
    if (cmd.starts_with("__window:")) return CommandReply(json_null());
    return std::nullopt;
  });

  const std::string token = random_token();
  TestHost host(handle, dispatcher, services, router, token, build_content_security_policy());
  handle.set_event_sink([&host](const std::string& event, const std::string& payload) {
    host.post_all(event_item(event, payload));
  });
  handle.set_exit_request([&handle](int code) { finish(handle, code); });

  AppRuntime runtime;
  SetupOptions setup;
  setup.bridge.timeouts.scale = test::timeout_scale_from_env();
  if (auto ready = setup_app(handle, runtime, setup); !ready) {
    std::cerr << setup_failure_text(ready.error()) << std::endl;
    return 101;
  }

  int port = 0;
  const int listener = listen_loopback(port);
  if (listener < 0) {
    std::cerr << "test host: cannot listen on 127.0.0.1\n";
    finish(handle, 1);
  }
  std::cout << "ZEPHLOR_TEST_HOST http://127.0.0.1:" << port << "/?token=" << token << std::endl;

  // With --exit-on-stdin-eof the host ends when its parent goes away, leaving nothing behind.
  if (argc > 1 && std::string_view(argv[1]) == "--exit-on-stdin-eof") {
    std::thread([&handle] {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      finish(handle, 0);
    }).detach();
  }

  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([&host, fd] { host.serve(fd); }).detach();
  }
}
