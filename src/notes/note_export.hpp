// note_export_pdf: the note the user is looking at, saved as a PDF file. The page has
// laid the note out for print; this asks for a file in a native save dialog and has the
// calling window print its current page there.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "lib/result.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/page_printer.hpp"

namespace zephlor {

inline constexpr const char* kPdfDialogTitle = "将笔记导出为 PDF";
inline constexpr const char* kPdfInterrupted = "PDF 导出被中断。";

// "{stem}.pdf" with the note title's file stem; "Untitled.pdf" for an empty title.
std::string default_pdf_name(std::string_view title);

// The save dialog of an export: one "PDF" filter, the default name proposed.
platform::DialogRequest pdf_dialog_request(std::string_view title);

// The print's one result: written, or the user's error text. The print step and its
// completion each hold the slot; whoever delivers first sends, a later delivery is
// dropped, and when the last holder lets go with nothing delivered the waiting command
// hears that the export was interrupted.
class PdfResultSlot {
 public:
  PdfResultSlot();
  ~PdfResultSlot();
  PdfResultSlot(const PdfResultSlot&) = delete;
  PdfResultSlot& operator=(const PdfResultSlot&) = delete;

  // The receiving end; call once, before handing the slot out.
  std::future<Status<>> receiver();
  void deliver(Status<> result);

 private:
  std::mutex mu_;
  std::optional<std::promise<Status<>>> sender_;
};

// The print callbacks that deliver to `slot` with the user's texts.
platform::PdfPrintCallbacks pdf_print_callbacks(const std::shared_ptr<PdfResultSlot>& slot);

// The whole command: the saved path as a JSON string, null when the dialog was dismissed.
CommandReply note_export_pdf(platform::FileDialogs& dialogs, platform::PagePrinter& printer,
                             const std::string& window_label, std::string_view title);

void register_note_export_commands(Dispatcher& dispatcher, std::shared_ptr<platform::FileDialogs> dialogs,
                                   std::shared_ptr<platform::PagePrinter> printer);

}  // namespace zephlor
