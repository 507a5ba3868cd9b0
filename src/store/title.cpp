// The conversation title: the first non-blank line of the first user message that
// the program did not post itself, cut to 60 code points.
#include "lib/text.hpp"
#include "store/store.hpp"

namespace zephlor {

namespace {

constexpr std::string_view kNotePrefix = "[Zephlor]";
constexpr std::size_t kTitleCodePoints = 60;

std::string first_line_title(std::string_view content) {
  std::string_view taken;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t stop = content.find('\n', start);
    if (stop == std::string_view::npos) stop = content.size();
    taken = trim_whitespace(content.substr(start, stop - start));
    if (!taken.empty()) break;
    start = stop + 1;
  }
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < taken.size(); ++count) {
    if (count == kTitleCodePoints) return std::string(taken.substr(0, pos)) + "…";
    pos += code_point_at(taken, pos).length;
  }
  return std::string(taken);
}

}  // namespace

std::optional<std::string> session_title(const std::vector<Message>& messages) {
  for (const Message& message : messages) {
    if (message.role != "user") continue;
    if (message.content && message.content->starts_with(kNotePrefix)) continue;
    if (!message.content) return std::nullopt;
    return first_line_title(*message.content);
  }
  return std::nullopt;
}

}  // namespace zephlor
