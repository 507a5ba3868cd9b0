// A scripted HTTP/1.1 server for tests, on 127.0.0.1 with a random port.
//
//   zephlor::test::TestServer server;                 // listening at once, own threads
//   server.enqueue(sse::reply({sse::content("Hi"), sse::done()}));
//   ... make a request to server.url("/chat/completions") ...
//   auto reqs = server.requests();                    // what arrived, in order
//   reqs[0].header("Authorization"), reqs[0].body, reqs[0].is_absolute_form()
//
// Every incoming request takes the next queued `Reply` (one per request, in order); when the
// queue is empty it gets the default reply (404 unless set). Each connection is answered
// once and closed. A reply can:
//   - send pieces of body with a delay before each (chunked, with a Content-Length, or
//     delimited by closing the connection),
//   - break off mid-body (`Ending::abort`) or keep the connection open after its last piece
//     (`Ending::hang`), or hang before sending its head (`hang_before_head`).
// A hang lasts until the client closes the connection or the server is destroyed.
// `disconnects()` counts replies cut short because the client closed the connection, so a
// test can assert that a cancel closed the stream.
//
// The server also serves as an HTTP proxy: a request sent through it arrives with an
// absolute-form target ("POST http://host:port/path HTTP/1.1") and is answered from the
// same script. So is a CONNECT (an https request sent through it): the scripted reply is
// its answer to CONNECT, and the connection closes right after, so no tunnel follows.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zephlor::test {

using namespace std::chrono_literals;

struct Piece {
  std::string bytes;
  std::chrono::milliseconds delay_before{0};
};

enum class Framing { chunked, length, close };
enum class Ending { complete, abort, hang };

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides framing headers
  Framing framing = Framing::chunked;
  std::vector<Piece> pieces;
  Ending ending = Ending::complete;
  bool hang_before_head = false;
  std::chrono::milliseconds delay_before_head{0};
};

// A reply with one body piece.
Reply text_reply(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
// {"error":{"message": message}} with the given status.
Reply json_error_reply(int status, std::string_view message);
// A reply that never sends its head.
Reply hang_reply();

struct RecordedRequest {
  std::string request_line;  // "POST /chat/completions HTTP/1.1"
  std::string method;
  std::string target;        // origin form "/path" or absolute form "http://host/path"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;          // raw bytes (Content-Length or chunked, decoded)

  // The first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // True when the request came through a proxy ("GET http://... HTTP/1.1").
  bool is_absolute_form() const { return target.rfind("http://", 0) == 0; }
};

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;

  void enqueue(Reply reply);
  void set_default_reply(Reply reply);

  std::vector<RecordedRequest> requests() const;
  // Waits (at most `timeout`) until `n` requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = 5s) const;

  // Replies cut short because the client closed its connection.
  std::size_t disconnects() const;
  bool wait_for_disconnects(std::size_t n, std::chrono::milliseconds timeout = 5s) const;
  // Connections fully answered and closed.
  std::size_t completed() const;

 private:
  void accept_loop();
  void serve(int fd);
  Reply next_reply();

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Reply> queue_;
  Reply default_reply_;
  std::vector<RecordedRequest> requests_;
  std::size_t disconnects_ = 0;
  std::size_t completed_ = 0;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Worker> workers_;  // finished ones are joined by the accept loop
  std::thread acceptor_;
};

// Helpers that build server-sent events of chat-completion answers.
namespace sse {

// "data: {payload}\n\n"
std::string data(std::string_view payload);
// A data event whose delta carries a piece of answer text.
std::string content(std::string_view text);
// A data event whose delta carries one tool-call piece. Members left empty are left out.
std::string tool_call(std::uint64_t index, std::string_view id, std::string_view name,
                      std::string_view arguments);
// "data: [DONE]\n\n"
std::string done();
// Every "\n" turned into "\r\n".
std::string crlf(std::string_view text);
// The text cut into pieces of at most `size` bytes (cuts may fall inside a character).
std::vector<std::string> split_every(std::string_view text, std::size_t size);

// A 200 text/event-stream reply with one chunk per piece.
Reply reply(std::vector<std::string> pieces, std::chrono::milliseconds delay_between = 0ms);

}  // namespace sse

}  // namespace zephlor::test
