#include "app/csp.hpp"

namespace zephlor {

namespace {

// "https://host" of an https address; empty for anything else.
std::string https_origin(std::string_view address) {
  constexpr std::string_view prefix = "https://";
  if (!address.starts_with(prefix)) return {};
  const auto rest = address.substr(prefix.size());
  const auto end = rest.find_first_of("/?#");
  const auto host = rest.substr(0, end);
  if (host.empty()) return {};
  return std::string(prefix) + std::string(host);
}

}  // namespace

std::string content_security_policy(std::string_view analytics_script) {
  const std::string tag_host = https_origin(analytics_script);
  // The window's IPC goes through WebKit's message handler and its pictures through the
  // note: scheme; the test host serves both from its own origin. No other address is used.
  std::string connect = "'self'";
  std::string script = "'self'";
  if (!tag_host.empty()) {
    connect += " " + tag_host + " https://*.google-analytics.com https://*.analytics.google.com";
    script += " " + tag_host;
  }
  return "default-src 'self'; connect-src " + connect +
         "; img-src 'self' data: blob: https: note:; script-src " + script +
         "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; base-uri 'none'; form-action 'none'; "
         "frame-src 'none'; object-src 'none'";
}

std::string build_content_security_policy() {
#if defined(ZEPHLOR_ANALYTICS_CONTAINER) && defined(ZEPHLOR_ANALYTICS_SCRIPT)
  if (std::string_view(ZEPHLOR_ANALYTICS_CONTAINER).empty()) return content_security_policy({});
  return content_security_policy(ZEPHLOR_ANALYTICS_SCRIPT);
#else
  return content_security_policy({});
#endif
}

}  // namespace zephlor
