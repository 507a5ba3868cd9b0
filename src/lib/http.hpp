// The one HTTP client of the program, over libcurl.
//
// An `HttpClient` is a small value holding the connection rules (proxy mode, connect
// time-out). Requests are made from it with `http_stream` (body delivered piece by piece
// as it arrives) or `http_fetch` (body collected whole). Every request runs on the calling
// thread and can be stopped through a `CancelSignal`: the connection is closed at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/cancel.hpp"
#include "lib/result.hpp"

namespace zephlor {

// An error with its chain of underlying causes, outermost first.
struct ErrorChain {
  std::vector<std::string> texts;

  ErrorChain() = default;
  explicit ErrorChain(std::string text) { texts.push_back(std::move(text)); }
  ErrorChain(std::initializer_list<std::string> chain) : texts(chain) {}
  const std::string& own_text() const;  // the outermost text (empty chain: empty text)
};

// The error's own text, then ": " and each cause's text in turn.
std::string error_chain_text(const ErrorChain& error);

// The standard reason phrase of a status code ("Unauthorized" for 401), or empty.
std::string_view http_reason_phrase(int status);
// "401 Unauthorized"; a code without a standard phrase gives "{code} <unknown status code>".
std::string http_status_text(int status);

// The error of an answer with a failure status, as the client's other errors are worded:
// "HTTP status client error (404 Not Found) for url (https://...)" for 400 to 499,
// "HTTP status server error (...)" for 500 to 599.
ErrorChain http_status_error(int status, std::string_view url);

enum class ProxyMode {
  none,    // direct connections, the environment's proxy variables ignored
  system,  // the environment's proxy variables (http_proxy, HTTPS_PROXY, NO_PROXY, ...)
  fixed,   // one explicit proxy for every request
};

struct HttpClient {
  ProxyMode proxy_mode = ProxyMode::system;
  std::string proxy;  // the proxy address, only in fixed mode
  std::chrono::milliseconds connect_timeout{15000};
  // The certificate authorities to trust, as a PEM file, in place of the system's; empty:
  // the system's. Set for a private release host and for tests.
  std::string ca_file;
};

// Builds a client from the user's proxy choice. `use_proxy` false: direct, `proxy` not
// looked at. True with a blank proxy: the environment's proxy. Otherwise the trimmed text,
// with "http://" put in front when it holds no "://", for every request. Fails with
// "代理地址 {address} 无效：{reason}" for an address the client cannot use, and with
// "无法创建 HTTP 客户端：{chain}" when libcurl cannot be set up.
Result<HttpClient> make_http_client(bool use_proxy, std::string_view proxy);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One file of a multipart/form-data body. The bytes are sent as they are, without a copy.
struct HttpFilePart {
  std::string field;         // the form field name
  std::string file_name;
  std::string content_type;
  std::string bytes;
};

struct HttpHead {
  int status = 0;
  HttpHeaders headers;  // names as the server wrote them
  // The first header of that name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // a header whose name or value holds CR or LF fails the request
  std::string body;     // sent when not empty or when the method is POST/PUT/PATCH
  // When set, the body is multipart/form-data with this one part (and `body` is not sent);
  // the content type with its boundary is written by the client.
  std::optional<HttpFilePart> file_part;
  std::optional<std::chrono::milliseconds> timeout;  // whole-request limit; none by default
  bool follow_redirects = true;  // up to 10, http and https only
  // A redirect to another origin (scheme, host or port) fails the request instead of being
  // followed: a 307 or 308 would send the body again, to wherever the answer points.
  bool same_origin_redirects = false;
  // Asked once the final head is in; false ends the transfer there: the body is neither
  // read nor delivered, and the request counts as answered. Unset: the body is read.
  std::function<bool(const HttpHead&)> read_body;
  // Ends the transfer when no byte arrived for this long; none by default.
  std::optional<std::chrono::seconds> stall_limit;
};

struct HttpFailure {
  enum class Stage {
    send,       // the request could not be sent or no answer head arrived
    body,       // the answer body broke off
    cancelled,  // the cancel signal was set or its sender dropped
    rejected,   // a head or body callback refused to go on; `error` holds its text
  };
  Stage stage = Stage::send;
  ErrorChain error;
};

// Called once with the final answer head (never with 1xx heads). An error stops the request.
using HttpHeadHandler = std::function<Status<>(const HttpHead&)>;
// Called with each piece of the answer body as it arrives. An error stops the request.
using HttpBodyHandler = std::function<Status<>(std::string_view piece)>;

// Sends the request and streams the answer body into `on_body`. Returns the head when the
// body has ended. Nothing is retried. Failure texts begin "error sending request for url
// ({url})", "request or response body error for url ({url})" or "error following redirect
// for url ({url})", followed by libcurl's causes (or, for a refused redirect to another
// origin, "redirect to another origin refused ({target})").
Result<HttpHead, HttpFailure> http_stream(const HttpClient& client, const HttpRequest& request,
                                          const HttpBodyHandler& on_body,
                                          const CancelSignal& cancel = {},
                                          const HttpHeadHandler& on_head = {});

struct HttpResponse {
  HttpHead head;
  std::string body;
};

// Sends the request and collects the whole body.
Result<HttpResponse, HttpFailure> http_fetch(const HttpClient& client, const HttpRequest& request,
                                             const CancelSignal& cancel = {});

}  // namespace zephlor
