/*
 * Supplies the dialog and printer objects for a process without windows, which answer at once
 * instead of blocking or queueing, and builds the glob patterns for file filters. The two objects
 * hold no state.
 */
#include "platform/file_dialogs.hpp"
#include "platform/page_printer.hpp"

namespace zephlor::platform {

namespace {

class NoDialogs : public FileDialogs {
 public:
  std::optional<std::filesystem::path> show(const DialogRequest&) override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<FileDialogs> no_file_dialogs() { return std::make_shared<NoDialogs>(); }

namespace {

class NoPrinter : public PagePrinter {
 public:
  Status<> print_to_pdf(const std::string&, const std::string&, const PdfPrintSettings&, PdfPrintCallbacks) override {
    return make_err("no window can print here");
  }
};

}  // namespace

std::shared_ptr<PagePrinter> no_page_printer() { return std::make_shared<NoPrinter>(); }

std::string case_insensitive_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  // Letters become a lower-then-upper pair and other characters stay as they are, so "3mf" and
  // "3MF" both give "*.3[mM][fF]".
  for (char c : extension) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (lower || upper) {
      const char other = static_cast<char>(lower ? c - 'a' + 'A' : c - 'A' + 'a');
      pattern += '[';
      pattern += lower ? c : other;
      pattern += lower ? other : c;
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[') {
      // Inside brackets a glob character stands for itself: "a*" gives "*.[aA][*]".
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace zephlor::platform
