// The content security policy of the front-end pages, sent as a response header.
#pragma once

#include <string>
#include <string_view>

namespace zephlor {

// `analytics_script` is the tag manager's script address; empty when the build loads no
// analytics, and then no analytics host appears in the policy.
std::string content_security_policy(std::string_view analytics_script);
// The policy of this build.
std::string build_content_security_policy();

}  // namespace zephlor
