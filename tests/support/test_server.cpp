/*
 * Answers loopback HTTP connections from a script of replies. An acceptor thread gives each
 * accepted socket its own worker, which reads one request, records it, takes the next reply and
 * writes it piece by piece. One mutex guards the reply queue, the recorded requests, the counters
 * and the stop flag, and a condition variable wakes tests that wait for a count to grow. Sockets
 * are polled in short slices, so destroying the server can end a hang and join the threads. The
 * sse helpers build event text and pack it into reply pieces.
 */
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zephlor::test {

namespace {

// Folds ASCII letters only and ignores the locale, so other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A status outside the list still gets a phrase: 304 goes out as "304 Whatever". A client that
// reports "Not Modified" must therefore have taken the text from the number.
std::string reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Whatever";
  }
}

// One connection's socket, with waits that notice the client leaving.
class Conn {
 public:
  // Takes ownership of `fd`. The flag and mutex stay the server's and must outlive this object,
  // which holds because the server joins its workers before it dies.
  Conn(int fd, const bool& stopping, std::mutex& mu) : fd_(fd), stopping_(stopping), mu_(mu) {}
  ~Conn() { ::close(fd_); }

  // Locks the server's mutex, so neither this nor the methods that call it may run while the
  // caller holds that mutex.
  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // Reads more bytes into `buf`; false on end of stream, error or server stop.
  bool read_more(std::string& buf) {
    for (;;) {
      if (stopping()) return false;
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit brings the loop back to the stop check even when the client sends nothing.
      int r = ::poll(&p, 1, 20);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed peer into an error return; otherwise SIGPIPE could end the whole test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits for `d` (or, with no duration, until the client leaves or the server stops).
  // Returns false when the client closed the connection meanwhile.
  bool wait(std::optional<std::chrono::milliseconds> d) {
    auto deadline = std::chrono::steady_clock::now() + d.value_or(std::chrono::hours(24));
    while (std::chrono::steady_clock::now() < deadline) {
      // A server stop counts as a finished wait, so shutting down is not mistaken for a client
      // that left.
      if (stopping()) return true;
      pollfd p{fd_, POLLIN | POLLRDHUP, 0};
      int r = ::poll(&p, 1, 5);
      if (r > 0) {
        char tmp[4096];
        // Bytes the client still sends are read and dropped. Left in the socket, they would make
        // every poll return at once and hide the end of stream behind them.
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        if (p.revents & (POLLHUP | POLLERR)) return false;
      }
    }
    return true;
  }

 private:
  int fd_;
  const bool& stopping_;
  std::mutex& mu_;
};

// `head` comes without its closing blank line. The request line is cut at its first and last
// space: in "GET /a HTTP/1.1" these are 3 and 6, which leaves "/a" as the target. With fewer than
// two spaces the parse fails.
bool parse_head(std::string_view head, RecordedRequest& req) {
  std::size_t eol = head.find("\r\n");
  req.request_line = std::string(head.substr(0, eol));
  std::size_t sp1 = req.request_line.find(' ');
  std::size_t sp2 = req.request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = req.request_line.substr(0, sp1);
  req.target = req.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = eol + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The last header line has no line break of its own, because the caller cut the head before
    // it.
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

// Reads a chunked body out of `buf` (refilled through `conn`). False on a broken body.
bool read_chunked(Conn& conn, std::string& buf, std::string& body) {
  for (;;) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos)
      if (!conn.read_more(buf)) return false;
    // The size is hexadecimal and parsing stops at the first other character, so "1a;x" means 26
    // bytes.
    std::size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
    buf.erase(0, eol + 2);
    // Waits for the line break after the data too, so the next round starts exactly at a size
    // line. This also holds for the final chunk of size 0.
    while (buf.size() < size + 2)
      if (!conn.read_more(buf)) return false;
    body.append(buf, 0, size);
    buf.erase(0, size + 2);
    if (size == 0) return true;
  }
}

std::string chunk(std::string_view bytes) {
  char size[32];
  // The size line is in hexadecimal: 26 bytes are announced as "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size) + std::string(bytes) + "\r\n";
}

}  // namespace

// Returns a copy. A header that is present but empty gives an empty string, which differs from
// nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

Reply text_reply(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.framing = Framing::length;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.pieces.push_back({std::move(body), 0ms});
  return r;
}

// Each doubled brace is a list of key-value pairs, which the JSON library turns into an object.
// Dumping escapes quotes and line breaks in `message`.
Reply json_error_reply(int status, std::string_view message) {
  nlohmann::json j = {{"error", {{"message", std::string(message)}}}};
  return text_reply(status, j.dump(), "application/json");
}

Reply hang_reply() {
  Reply r;
  r.hang_before_head = true;
  return r;
}

TestServer::TestServer() {
  default_reply_ = text_reply(404, "no reply scripted");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so parallel test runs don't collide. getsockname
  // reads the chosen one back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test server: bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and its workers use the default
  // reply. A client may connect even before the thread runs, since the socket is already
  // listening.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The acceptor goes first: once it has ended nobody adds to `workers_`, so the list can be
  // walked without the lock.
  acceptor_.join();
  for (auto& w : workers_) w.thread.join();
  ::close(listen_fd_);
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestServer::enqueue(Reply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void TestServer::set_default_reply(Reply reply) {
  std::lock_guard lock(mu_);
  default_reply_ = std::move(reply);
}

// Returns a snapshot, which stays unchanged while workers record more requests.
std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// `n` counts from the server's construction, not from the last call. Returns true at once if that
// many have arrived, false on timeout; the lock is released while waiting, so workers can record.
bool TestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t TestServer::disconnects() const {
  std::lock_guard lock(mu_);
  return disconnects_;
}

// Preferable to reading disconnects() right after a cancel, since the worker notices the closed
// socket only at its next poll or write.
bool TestServer::wait_for_disconnects(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return disconnects_ >= n; });
}

std::size_t TestServer::completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

Reply TestServer::next_reply() {
  std::lock_guard lock(mu_);
  // Copied rather than moved, so the default can answer again.
  if (queue_.empty()) return default_reply_;
  Reply r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void TestServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    // Close-on-exec keeps the socket out of programs a test starts; an inherited copy would hold
    // the connection open.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Shared between the worker and its list entry, because entries move around in the vector
    // while the thread runs.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([this, fd, finished] {
      serve(fd);
      finished->store(true);
    });
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      // Moves running workers to the front and takes the threads out of the finished tail before
      // erasing it, as destroying a joinable thread terminates the process. The joins happen after
      // the lock is released.
      auto it = std::partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.finished->load(); });
      for (auto j = it; j != workers_.end(); ++j) done.push_back(std::move(j->thread));
      workers_.erase(it, workers_.end());
      workers_.push_back({std::move(worker), finished});
    }
    for (auto& t : done) t.join();
  }
}

void TestServer::serve(int fd) {
  // Closes the socket on every return below.
  Conn conn(fd, stopping_, mu_);
  std::string buf;
  std::size_t head_end;
  // A client that leaves before its request is complete is neither recorded nor given a scripted
  // reply.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!conn.read_more(buf)) return;
  RecordedRequest req;
  if (!parse_head(std::string_view(buf).substr(0, head_end), req)) return;
  // What remains in `buf` is the start of the body, which may have arrived together with the head.
  buf.erase(0, head_end + 4);
  if (auto te = req.header("Transfer-Encoding"); te && lower(*te) == "chunked") {
    if (!read_chunked(conn, buf, req.body)) return;
  } else if (auto cl = req.header("Content-Length")) {
    std::size_t size = std::stoul(*cl);
    while (buf.size() < size)
      if (!conn.read_more(buf)) return;
    req.body = buf.substr(0, size);
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply is taken, so a test can wait for the arrival even when the reply
    // hangs.
    requests_.push_back(std::move(req));
  }
  cv_.notify_all();

  Reply reply = next_reply();
  auto client_left = [&] {
    {
      std::lock_guard lock(mu_);
      ++disconnects_;
    }
    cv_.notify_all();
  };

  if (reply.hang_before_head) {
    if (!conn.wait(std::nullopt)) client_left();
    return;
  }
  if (reply.delay_before_head.count() > 0 && !conn.wait(reply.delay_before_head)) return client_left();

  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_for(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  std::size_t total = 0;
  // The length must be known before the head goes out, so the pieces are summed first. Close
  // framing gets no length header, and the end of the connection marks the end of the body.
  for (const auto& p : reply.pieces) total += p.bytes.size();
  if (reply.framing == Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
  // An aborted reply promises one byte more than it sends.
  if (reply.framing == Framing::length)
    head += "Content-Length: " + std::to_string(total + (reply.ending == Ending::abort ? 1 : 0)) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!conn.write_all(head)) return client_left();

  for (const auto& piece : reply.pieces) {
    // Runs before the check for empty pieces, so an empty piece works as a pure pause.
    if (piece.delay_before.count() > 0 && !conn.wait(piece.delay_before)) return client_left();
    std::string bytes = reply.framing == Framing::chunked ? chunk(piece.bytes) : piece.bytes;
    if (piece.bytes.empty() && reply.framing == Framing::chunked) continue;  // "0" would end it
    if (!conn.write_all(bytes)) return client_left();
  }
  if (reply.ending == Ending::abort) {
    // Close without the end of the body: no last chunk, or fewer bytes than promised.
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  if (reply.ending == Ending::hang) {
    if (!conn.wait(std::nullopt)) client_left();
    return;
  }
  if (reply.framing == Framing::chunked && !conn.write_all("0\r\n\r\n")) return client_left();
  ::shutdown(fd, SHUT_WR);
  {
    std::lock_guard lock(mu_);
    ++completed_;
  }
  cv_.notify_all();
}

namespace sse {

// The blank line ends the event. Payloads must stay on one line, as only the first gets the
// prefix; dumped JSON does, because it escapes line breaks.
std::string data(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

std::string content(std::string_view text) {
  nlohmann::json j = {{"choices", {{{"index", 0}, {"delta", {{"content", std::string(text)}}}}}}};
  return sse::data(j.dump());
}

// The first piece of a call passes an id and so gets a type as well; later pieces can pass an
// empty id and name and carry only more `arguments`.
std::string tool_call(std::uint64_t index, std::string_view id, std::string_view name,
                      std::string_view arguments) {
  nlohmann::json call = {{"index", index}};
  if (!id.empty()) {
    call["id"] = std::string(id);
    call["type"] = "function";
  }
  nlohmann::json fn = nlohmann::json::object();
  if (!name.empty()) fn["name"] = std::string(name);
  if (!arguments.empty()) fn["arguments"] = std::string(arguments);
  if (!fn.empty()) call["function"] = fn;
  nlohmann::json j = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
  return sse::data(j.dump());
}

std::string done() { return "data: [DONE]\n\n"; }

// Expects bare "\n": an existing "\r\n" would become "\r\r\n".
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// `size` must be above zero, or the loop would not advance. "abcde" with 2 gives "ab", "cd", "e";
// empty text gives no pieces.
std::vector<std::string> split_every(std::string_view text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += size) out.emplace_back(text.substr(i, size));
  return out;
}

Reply reply(std::vector<std::string> pieces, std::chrono::milliseconds delay_between) {
  Reply r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  bool first = true;
  // The delay falls between pieces, so the first is sent at once.
  for (auto& p : pieces) {
    r.pieces.push_back({std::move(p), first ? 0ms : delay_between});
    first = false;
  }
  return r;
}

}  // namespace sse

}  // namespace zephlor::test
