/*
 * Runs HTTP requests over libcurl and streams each answer to the caller's handlers.
 * make_http_client checks the proxy choice up front; http_stream then drives one transfer in a
 * perform-and-poll loop that a cancel signal can interrupt. The header and body callbacks share a
 * Transfer record, in which they assemble the head, hold back redirects and note why they stopped.
 * Those notes are read before libcurl's result, because a stop made by a callback looks to libcurl
 * like a write error. http_fetch takes the same path and collects the body.
 */
#include "lib/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/text.hpp"

namespace zephlor {

const std::string& ErrorChain::own_text() const {
  // A static string, so the returned reference stays valid for a chain without texts.
  static const std::string empty;
  return texts.empty() ? empty : texts.front();
}

// Joins outermost first: "builder error" and "out of memory" become "builder error: out of
// memory". An empty chain gives an empty text.
std::string error_chain_text(const ErrorChain& error) {
  std::string out;
  for (std::size_t i = 0; i < error.texts.size(); ++i) {
    if (i > 0) out += ": ";
    out += error.texts[i];
  }
  return out;
}

// The phrase comes from this table and not from the server, since an HTTP/2 answer carries none.
// An unlisted code gives an empty view, which http_status_text replaces with a placeholder.
std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string http_status_text(int status) {
  std::string_view phrase = http_reason_phrase(status);
  // 404 gives "404 Not Found"; 599, which is not in the table, gives "599 <unknown status code>".
  return std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

ErrorChain http_status_error(int status, std::string_view url) {
  // Meant for error statuses: everything below 500 is worded as a client error.
  std::string kind = status >= 500 ? "HTTP status server error (" : "HTTP status client error (";
  return ErrorChain{kind + http_status_text(status) + ") for url (" + std::string(url) + ")"};
}

std::optional<std::string> HttpHead::header(std::string_view name) const {
  // Folds only A to Z, so the match does not depend on the locale: "location" finds "Location".
  // When a header is repeated, the first value is returned.
  auto lower_eq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             auto l = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
             return l(x) == l(y);
           });
  };
  for (const auto& [k, v] : headers)
    if (lower_eq(k, name)) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Client factory

namespace {

bool curl_ready() {
  // The static runs the global initialisation once, even with several threads arriving together,
  // and keeps the outcome; a failure is not tried again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// libcurl takes any proxy text and only fails at request time, so the address is checked
// up front. Returns the one-line reason it cannot be used, or nothing.
std::optional<std::string> proxy_address_problem(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return "out of memory";
  // The flag lets the parser accept schemes it has no URL handler for, such as socks5, so that the
  // list below decides.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return "missing proxy scheme";
  // Copied first, because the text belongs to libcurl and is freed on the next line.
  std::string s = scheme;
  curl_free(scheme);
  static constexpr std::array<std::string_view, 6> supported = {"http",   "https",   "socks4",
                                                                 "socks4a", "socks5", "socks5h"};
  if (std::find(supported.begin(), supported.end(), s) == supported.end())
    return "unsupported proxy scheme \"" + s + "\"";
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return "missing proxy host";
  bool empty_host = host[0] == '\0';
  curl_free(host);
  if (empty_host) return "missing proxy host";
  return std::nullopt;
}

}  // namespace

Result<HttpClient> make_http_client(bool use_proxy, std::string_view proxy) {
  if (!curl_ready())
    return make_err("无法创建 HTTP 客户端：" +
                    error_chain_text({"builder error", curl_easy_strerror(CURLE_FAILED_INIT)}));
  HttpClient client;
  // The switch wins over the address: when off, a stored proxy is ignored. When on, a blank
  // address means the system's proxy and anything else must pass the address check.
  if (!use_proxy) {
    client.proxy_mode = ProxyMode::none;
    return client;
  }
  std::string p(trim_whitespace(proxy));
  if (p.empty()) {
    client.proxy_mode = ProxyMode::system;
    return client;
  }
  std::string address = p.find("://") != std::string::npos ? p : "http://" + p;
  if (auto problem = proxy_address_problem(address))
    return make_err("代理地址 " + address + " 无效：" + *problem);
  client.proxy_mode = ProxyMode::fixed;
  client.proxy = std::move(address);
  return client;
}

// ---------------------------------------------------------------------------------------
// Requests

namespace {

// The record libcurl's callbacks receive as their user pointer. Its handler pointers borrow
// http_stream's arguments and are valid only during that call. rejected, refused_redirect and
// stopped_after_head tell the three deliberate stops apart.
struct Transfer {
  CURL* easy = nullptr;
  bool follow_redirects = false;
  bool same_origin_redirects = false;
  const HttpBodyHandler* on_body = nullptr;
  const HttpHeadHandler* on_head = nullptr;
  const std::function<bool(const HttpHead&)>* read_body = nullptr;
  HttpHead head;        // the head being read
  // Set once the final head is handed over. From then on header lines are trailers, and a failure
  // counts as one of the body.
  bool head_done = false;
  bool stopped_after_head = false;
  std::optional<std::string> rejected;  // a handler's refusal
  std::optional<std::string> refused_redirect;  // the other origin a redirect pointed to
};

// Reads the status from a status line such as "HTTP/1.1 200 OK" or "HTTP/2 200".
std::optional<int> parse_status_line(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return std::nullopt;
  std::size_t sp = line.find(' ');
  // Three characters must follow the space. In "HTTP/2 200" the space is at 6 and the size is 10,
  // so 6 + 4 just fits; "HTTP/2 20" is refused.
  if (sp == std::string_view::npos || sp + 4 > line.size()) return std::nullopt;
  int code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// A head that libcurl may answer by following its Location (it follows any 3xx that has
// one); then the next head is the answer. It is held back until its body starts or the
// transfer ends, and libcurl's final status decides.
bool may_be_followed(const HttpHead& head) {
  // A 304 without a Location is therefore an ordinary answer and is delivered straight away.
  return head.status >= 300 && head.status < 400 && head.header("Location").has_value();
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Copies the part and frees libcurl's text; a part that cannot be read comes back empty.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

// Scheme, host and port (the scheme's default when none is written), or empty.
std::string origin_of(CURLU* url) {
  std::string host = url_part(url, CURLUPART_HOST);
  if (host.empty()) return {};
  // Host names ignore case, so they are lowered before origins are compared as text.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  // With the default port filled in, an https address with ":443" and one without have the same
  // origin.
  return url_part(url, CURLUPART_SCHEME) + "://" + host + ":" + url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// The address a redirect from `current` to `location` leads to when its origin differs
// from `current`'s (an address that cannot be read counts as another origin); else none.
std::optional<std::string> cross_origin_target(const char* current, const std::string& location) {
  UrlHandle from(curl_url(), curl_url_cleanup);
  UrlHandle to(curl_url(), curl_url_cleanup);
  // From here on every parsing failure returns the location itself, which the caller takes as a
  // refusal, so an unreadable redirect is not followed.
  if (!from || !to || curl_url_set(from.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
      curl_url_set(to.get(), CURLUPART_URL, current, 0) != CURLUE_OK)
    return location;
  // Set on a handle that holds an address, a relative location is resolved against it.
  if (curl_url_set(to.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return location;
  const std::string origin = origin_of(from.get());
  const std::string target = url_part(to.get(), CURLUPART_URL);
  // Moving from https to http on the same host counts as another origin, since scheme and default
  // port (443 against 80) differ. A relative location such as "/next" keeps the origin and yields
  // nothing.
  if (origin.empty() || origin != origin_of(to.get())) return target.empty() ? location : target;
  return std::nullopt;
}

// True when the held-back redirect head may be followed; else the transfer must stop.
bool redirect_allowed(Transfer& t) {
  if (!t.same_origin_redirects) return true;
  char* current = nullptr;
  // The effective address is that of the response just read, so in a chain each hop is compared
  // with the one before it.
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) {
    t.refused_redirect = t.head.header("Location").value_or("");
    return false;
  }
  t.refused_redirect = cross_origin_target(current, t.head.header("Location").value_or(""));
  return !t.refused_redirect;
}

// Hands the head to the caller, at most once per request because callers test head_done first. It
// is reached from the end of the headers, from the first body bytes, or after the loop for an
// answer without a body.
bool deliver_head(Transfer& t) {
  t.head_done = true;
  if (t.on_head && *t.on_head) {
    auto st = (*t.on_head)(t.head);
    if (!st) {
      t.rejected = st.error();
      return false;
    }
  }
  return true;
}

// libcurl calls this with one complete header line at a time, including the blank line that ends a
// head. Returning anything but the full byte count aborts the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t.head_done) return size * count;  // trailers
  if (auto status = parse_status_line(line)) {
    // Each status line starts a new head, so headers of an interim or followed response do not
    // leak into the final one.
    t.head = HttpHead{};
    t.head.status = *status;
  } else if (line.empty()) {
    // Interim heads such as 100 or 103 are dropped; the real status line is still to come.
    if (t.head.status < 200) return size * count;
    // The handler does not see this head yet. Continuing lets libcurl follow it; returning 0 stops
    // before the next address is contacted.
    if (t.follow_redirects && may_be_followed(t.head)) return redirect_allowed(t) ? size * count : 0;
    if (!deliver_head(t)) return 0;
    // Asked only after the head handler has accepted, so a caller can take the head and leave the
    // body undownloaded.
    if (t.read_body && *t.read_body && !(*t.read_body)(t.head)) {
      t.stopped_after_head = true;
      return 0;  // ends the transfer; reported as an answer, not as a failure
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Repeated names stay as separate entries in the order received; a line without a colon is
    // ignored.
    t.head.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trim_whitespace(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // Body bytes after a held-back head mean that it was the answer after all, so it is delivered
  // before the first piece.
  if (!t.head_done && !deliver_head(t)) return 0;
  if (t.on_body && *t.on_body) {
    auto st = (*t.on_body)(std::string_view(data, size * count));
    if (!st) {
      t.rejected = st.error();
      return 0;
    }
  }
  return size * count;
}

// Where a cancel waker finds the transfer's multi handle; cleared before the handle goes.
struct WakeTarget {
  std::mutex mu;
  CURLM* multi = nullptr;
};

// A dropped sender also stops the transfer, as nobody is left who could cancel it. A default-made
// signal does neither.
bool signal_stops(const CancelSignal& cancel) { return cancel.is_cancelled() || cancel.sender_dropped(); }

// Owns the libcurl objects of one request, so every early return releases them. The order matters:
// the easy handle leaves the multi handle before either is cleaned up, and the form and header
// list go last because the easy handle refers to them.
struct CurlHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  bool added = false;
  ~CurlHandles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);  // closes the connection
    if (multi) curl_multi_cleanup(multi);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
  }
};

// Streams a file part's bytes from the request itself, so a large upload is never copied.
struct PartReader {
  std::string_view bytes;
  std::size_t offset = 0;
};

size_t read_part(char* buffer, size_t size, size_t count, void* user) {
  auto& r = *static_cast<PartReader*>(user);
  // Gives no more than is left: with 10 bytes, offset 8 and room for 4 it copies 2. The next call
  // copies 0, which ends the part.
  std::size_t n = std::min(size * count, r.bytes.size() - r.offset);
  std::memcpy(buffer, r.bytes.data() + r.offset, n);
  r.offset += n;
  return n;
}

// Lets libcurl rewind the part when it must send the body again, for example after a redirect. An
// offset equal to the size is valid and means the end.
int seek_part(void* user, curl_off_t offset, int origin) {
  auto& r = *static_cast<PartReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > r.bytes.size())
    return CURL_SEEKFUNC_CANTSEEK;
  r.offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

bool attach_file_part(CurlHandles& h, const HttpFilePart& file, PartReader& reader) {
  // Stored in the handle owner at once, so it is freed even when a later step fails.
  h.mime = curl_mime_init(h.easy);
  curl_mimepart* part = h.mime ? curl_mime_addpart(h.mime) : nullptr;
  if (!part) return false;
  // Only a view is kept, and libcurl keeps a pointer to the reader, so the file's bytes and the
  // reader must both last until the transfer ends.
  reader.bytes = file.bytes;
  return curl_mime_name(part, file.field.c_str()) == CURLE_OK &&
         curl_mime_filename(part, file.file_name.c_str()) == CURLE_OK &&
         curl_mime_type(part, file.content_type.c_str()) == CURLE_OK &&
         curl_mime_data_cb(part, static_cast<curl_off_t>(file.bytes.size()), read_part, seek_part,
                           nullptr, &reader) == CURLE_OK &&
         curl_easy_setopt(h.easy, CURLOPT_MIMEPOST, h.mime) == CURLE_OK;
}

HttpFailure failure(HttpFailure::Stage stage, ErrorChain chain) { return {stage, std::move(chain)}; }

void set_proxy(CURL* easy, const HttpClient& client) {
  switch (client.proxy_mode) {
    case ProxyMode::none:
      curl_easy_setopt(easy, CURLOPT_PROXY, "");  // "" also turns off the environment's proxy
      break;
    case ProxyMode::system:
      break;  // libcurl reads the proxy environment variables itself
    case ProxyMode::fixed:
      curl_easy_setopt(easy, CURLOPT_PROXY, client.proxy.c_str());
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");  // every host, whatever NO_PROXY says
      break;
  }
  // Whichever proxy tunnels the request, its reply to CONNECT ("200 Connection established")
  // is not the service's answer and must never reach the head parser.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

}  // namespace

// Blocks until the answer is complete and runs both handlers on the calling thread. A finished
// answer is a success whatever its status, so callers must check for 404 or 500 themselves; errors
// are reserved for failed, refused and cancelled transfers.
Result<HttpHead, HttpFailure> http_stream(const HttpClient& client, const HttpRequest& request,
                                          const HttpBodyHandler& on_body, const CancelSignal& cancel,
                                          const HttpHeadHandler& on_head) {
  const ErrorChain send_context{"error sending request for url (" + request.url + ")"};
  if (!curl_ready()) return Err{failure(HttpFailure::Stage::send, {send_context.own_text(), "libcurl could not be initialised"})};
  // Checked before any setup, so an already cancelled request opens no connection.
  if (signal_stops(cancel)) return Err{failure(HttpFailure::Stage::cancelled, ErrorChain{"cancelled"})};

  CurlHandles h;
  h.easy = curl_easy_init();
  h.multi = curl_multi_init();
  if (!h.easy || !h.multi)
    return Err{failure(HttpFailure::Stage::send, {send_context.own_text(), curl_easy_strerror(CURLE_FAILED_INIT)})};

  for (const auto& [name, value] : request.headers) {
    // A CR or LF would end the line early and turn the rest into another header, so the whole
    // request is refused.
    if (has_line_break(name) || has_line_break(value) || name.empty())
      return Err{failure(HttpFailure::Stage::send, {send_context.own_text(), "invalid header \"" + name + "\""})};
    h.headers = curl_slist_append(h.headers, (name + ": " + value).c_str());
  }
  // Large bodies would otherwise wait for a "100 Continue" that many servers never send.
  h.headers = curl_slist_append(h.headers, "Expect:");

  Transfer t;
  t.easy = h.easy;
  t.follow_redirects = request.follow_redirects;
  t.same_origin_redirects = request.same_origin_redirects;
  t.on_body = &on_body;
  t.on_head = &on_head;
  t.read_body = &request.read_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
  if (request.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.stall_limit) {
    // Gives up when less than 1 byte per second arrives for the given number of seconds. A long
    // stream may go on as long as data keeps coming, unlike with the total timeout above.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit->count()));
  }
  if (!client.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, client.ca_file.c_str());
  }
  // Other protocols libcurl knows, such as file, are refused here, and again below for redirect
  // targets.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  set_proxy(e, client);
  PartReader part_reader;
  // POST, PUT and PATCH count as sending a body even when it is empty, so that an explicit length
  // of 0 goes out.
  const bool sends_body = request.file_part || !request.body.empty() || request.method == "POST" ||
                          request.method == "PUT" || request.method == "PATCH";
  if (request.file_part) {
    if (!attach_file_part(h, *request.file_part, part_reader))
      return Err{failure(HttpFailure::Stage::send, {send_context.own_text(), "could not build the multipart body"})};
  } else if (sends_body) {
    // The size is given explicitly, so a body may contain zero bytes. libcurl does not copy the
    // data, so request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  }
  // Setting a body has already turned the request into a POST, so POST needs nothing more, while
  // other methods, including a GET with a body, must have their name put back.
  if (request.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  else if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  else if (request.method == "GET" && sends_body)
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");

  if (curl_multi_add_handle(h.multi, e) != CURLM_OK)
    return Err{failure(HttpFailure::Stage::send, {send_context.own_text(), curl_easy_strerror(CURLE_FAILED_INIT)})};
  h.added = true;

  // Shared with the waker, because a cancelling thread may hold a copy of it after this function
  // has returned.
  auto target = std::make_shared<WakeTarget>();
  target->multi = h.multi;
  CancelSubscription sub = cancel.on_change([target] {
    // Held during the wakeup call, so Detach cannot clear the pointer and let the handle be
    // destroyed in the middle of it.
    std::lock_guard lock(target->mu);
    if (target->multi) curl_multi_wakeup(target->multi);
  });
  // The waker may still run on the cancelling thread after the subscription is gone.
  struct Detach {
    // Declared after the handles and thus destroyed before them: the pointer is cleared while the
    // multi handle still exists.
    std::shared_ptr<WakeTarget> target;
    ~Detach() {
      std::lock_guard lock(target->mu);
      target->multi = nullptr;
    }
  } detach{target};

  CURLcode result = CURLE_OK;
  for (;;) {
    // Tested before each round. A cancel that arrives during perform is not lost, because the
    // wakeup makes the following poll return at once.
    if (signal_stops(cancel)) return Err{failure(HttpFailure::Stage::cancelled, ErrorChain{"cancelled"})};
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      // A multi-handle failure has no transfer result, so a general code stands in and the real
      // reason goes into errbuf, where the common error path picks it up.
      result = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      // The transfer's outcome is only available through this message queue; running at 0 says
      // that it ended, not how.
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    // Sleeps until there is network activity, a wakeup, or 1000 ms have passed, so the loop does
    // not spin.
    mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
  }

  // A handler's refusal comes first: libcurl reports it merely as a write error, which would hide
  // the handler's own text.
  if (t.rejected) return Err{failure(HttpFailure::Stage::rejected, ErrorChain{*t.rejected})};
  if (t.refused_redirect)
    return Err{failure(HttpFailure::Stage::send,
                       {"error following redirect for url (" + request.url + ")",
                        "redirect to another origin refused (" + *t.refused_redirect + ")"})};
  // The deliberate stop also left an error in result, so it must be returned as a success before
  // that is examined.
  if (t.stopped_after_head) return std::move(t.head);
  if (result != CURLE_OK) {
    // The outer text tells how far the request got: too many redirects, broken off after the head,
    // or failed before an answer.
    std::string outer = result == CURLE_TOO_MANY_REDIRECTS ? "error following redirect for url (" + request.url + ")"
                        : t.head_done ? "request or response body error for url (" + request.url + ")"
                                      : send_context.own_text();
    ErrorChain chain{std::move(outer), std::string(curl_easy_strerror(result))};
    std::string detail = errbuf;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    // The detailed text is added only when it says more than the general one, so the joined
    // message does not repeat itself.
    if (!detail.empty() && detail != chain.texts.back()) chain.texts.push_back(detail);
    return Err{failure(t.head_done ? HttpFailure::Stage::body : HttpFailure::Stage::send, std::move(chain))};
  }
  if (!t.head_done) {
    // A body-less answer never reached the write callback. libcurl knows which response
    // was the last one, followed redirects or not.
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    // Code 0 means libcurl saw no response code; the parsed status is then kept.
    if (code != 0) t.head.status = static_cast<int>(code);
    if (!deliver_head(t)) return Err{failure(HttpFailure::Stage::rejected, ErrorChain{*t.rejected})};
  }
  return std::move(t.head);
}

// Holds the whole body in memory. On failure the pieces received so far are dropped with the
// error; if read_body declines, the answer comes back with an empty body.
Result<HttpResponse, HttpFailure> http_fetch(const HttpClient& client, const HttpRequest& request,
                                             const CancelSignal& cancel) {
  std::string body;
  HttpBodyHandler collect = [&body](std::string_view piece) -> Status<> {
    body.append(piece);
    return ok_status();
  };
  auto head = http_stream(client, request, collect, cancel);
  if (!head) return Err{std::move(head).error()};
  return HttpResponse{std::move(head).value(), std::move(body)};
}

}  // namespace zephlor
