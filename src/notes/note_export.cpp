/*
 * Exports a note as PDF by asking for a target file, queuing a print of the window and waiting for
 * the outcome. The outcome travels through a PdfResultSlot: the print callbacks share ownership of
 * it and deliver into its promise, while the command blocks on the matching future. The first
 * delivery wins, and a slot destroyed without one reports an interruption, so the wait still ends.
 */
#include "notes/note_export.hpp"

#include <utility>

#include "commands/args.hpp"
#include "lib/text.hpp"
#include "notes/note_names.hpp"

namespace zephlor {

std::string default_pdf_name(std::string_view title) { return title_to_stem(title) + ".pdf"; }

platform::DialogRequest pdf_dialog_request(std::string_view title) {
  platform::DialogRequest request;
  request.mode = platform::DialogMode::save_file;
  request.title = kPdfDialogTitle;
  request.file_name = default_pdf_name(title);
  request.filters = {{"PDF", {"pdf"}}};
  return request;
}

PdfResultSlot::PdfResultSlot() : sender_(std::in_place) {}

PdfResultSlot::~PdfResultSlot() {
  // Nobody delivered and nobody can any more.
  if (sender_) sender_->set_value(make_err(std::string(kPdfInterrupted)));
}

// Call it once, before the callbacks are handed out: a second get_future throws, and after a
// delivery there is no promise left to ask.
std::future<Status<>> PdfResultSlot::receiver() {
  std::lock_guard lock(mu_);
  return sender_->get_future();
}

void PdfResultSlot::deliver(Status<> result) {
  std::optional<std::promise<Status<>>> sender;
  {
    std::lock_guard lock(mu_);
    // Taking the promise out under the lock leaves the slot empty, so a later or concurrent
    // delivery finds nothing and is ignored. The value is set after the lock is released.
    sender.swap(sender_);
  }
  if (sender) sender->set_value(std::move(result));
}

platform::PdfPrintCallbacks pdf_print_callbacks(const std::shared_ptr<PdfResultSlot>& slot) {
  platform::PdfPrintCallbacks callbacks;
  callbacks.start_failed = [slot](std::string error) { slot->deliver(make_err("无法开始导出 PDF：" + error)); };
  callbacks.finished = [slot](std::optional<std::string> error, bool written) {
    // An error text takes precedence over `written`; without one, a false `written` still counts
    // as failure.
    if (error) {
      slot->deliver(make_err("无法写入 PDF：" + *error));
    } else if (!written) {
      slot->deliver(make_err(std::string("无法写入 PDF（文件是否已在其他程序中打开？）。")));
    } else {
      slot->deliver(ok_status());
    }
  };
  return callbacks;
}

CommandReply note_export_pdf(platform::FileDialogs& dialogs, platform::PagePrinter& printer,
                             const std::string& window_label, std::string_view title) {
  const auto chosen = dialogs.show(pdf_dialog_request(title));
  // Closing the dialog without a choice is a null reply, not a rejection.
  if (!chosen) return json_null();
  const std::string path = utf8_lossy(chosen->string());

  std::future<Status<>> result;
  {
    // Only the print step and its completion keep the slot: when both are gone without
    // a delivery, the slot tells the receiver so.
    auto slot = std::make_shared<PdfResultSlot>();
    result = slot->receiver();
    auto queued = printer.print_to_pdf(window_label, path, platform::PdfPrintSettings{}, pdf_print_callbacks(slot));
    if (!queued) return reject_text(queued.error());
  }
  // Must stay outside the block above: a local slot pointer held during this wait would keep the
  // slot from ever reporting dropped callbacks.
  auto printed = result.get();
  if (!printed) return reject_text(printed.error());
  return json_string(path);
}

void register_note_export_commands(Dispatcher& dispatcher, std::shared_ptr<platform::FileDialogs> dialogs,
                                   std::shared_ptr<platform::PagePrinter> printer) {
  // Registered as async because the body blocks for as long as the dialog and the printing take.
  dispatcher.add("note_export_pdf", RunMode::async, [dialogs, printer](CommandArgs& args) -> CommandReply {
    auto title = args.string("title");
    if (!title) return reject_text(title.error());
    const std::string label = args.window() ? args.window()->label() : std::string("main");
    return note_export_pdf(*dialogs, *printer, label, *title);
  });
}

}  // namespace zephlor
