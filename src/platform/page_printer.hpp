// Printing the page a window shows to a PDF file, without a print dialog. The page lays
// itself out for print; the printer only chooses the file and the fixed settings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace zephlor::platform {

struct PdfPrintSettings {
  double margin_inches = 0.6;  // top, bottom, left and right
  bool print_backgrounds = true;
  bool header_and_footer = false;
};

// How a print job reports back. Each is called at most once, on the window's thread.
// The job lets go of both when it is over, and a job that never runs lets go of them
// without calling either: holders of shared state can tell that nothing will come.
struct PdfPrintCallbacks {
  // The print could not start; the text says why.
  std::function<void(std::string error)> start_failed;
  // The print ended: an error text, else whether the file was written.
  std::function<void(std::optional<std::string> error, bool written)> finished;
};

class PagePrinter {
 public:
  virtual ~PagePrinter() = default;
  // Queues printing the current page of window `label` to `path` on the window's thread.
  // Any thread; an error when it cannot be queued (the event loop has ended).
  virtual Status<> print_to_pdf(const std::string& label, const std::string& path, const PdfPrintSettings& settings,
                                PdfPrintCallbacks callbacks) = 0;
};

// A printer for a process without a window: every print is refused.
std::shared_ptr<PagePrinter> no_page_printer();

}  // namespace zephlor::platform
