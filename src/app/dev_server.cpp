/*
 * Reduces a development server address to its origin and refuses hosts other than this machine's
 * loopback names and addresses. dev_server_origin checks the scheme, cuts out the authority,
 * splits off the port and only then tests the host, so is_loopback_host sees it in lower case and
 * without a port.
 */
#include "app/dev_server.hpp"

#include <algorithm>
#include <cctype>

namespace zephlor {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower needs a value in the range of unsigned char; a negative char would be undefined
  // behaviour.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.a.b.c, each part a decimal byte.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const auto end = std::min(host.find('.', start), host.size());
    const std::string_view part(host.data() + start, end - start);
    // The length limit comes before std::stoi, which would throw on a number too large for int.
    if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

}  // namespace

Result<std::string> dev_server_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return make_err("not an http(s) address: " + std::string(url));
  const std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return make_err("not an http(s) address: " + std::string(url));
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return make_err("the address must not carry a user name");

  std::string host = lower(authority);
  std::string port;
  const auto colon = host.rfind(':');
  // A "]" after the last colon means the colon belongs to a bracketed address: "[::1]" has no
  // port, while "[::1]:5173" splits into "[::1]" and "5173".
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
    if (!all_digits(port) || port.size() > 5 || std::stoi(port) == 0 || std::stoi(port) > 65535) {
      return make_err("not a port: " + port);
    }
  }
  if (!is_loopback_host(host)) return make_err("the development server must run on this machine: " + host);
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

}  // namespace zephlor
