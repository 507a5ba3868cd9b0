// The PDF export's command: the proposed file name, the dialog it asks, and each way a
// print can end, with scripted dialogs and printers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "notes/note_export.hpp"
#include "support/scripted_services.hpp"

namespace zephlor {
namespace {

using test::ScriptedDialogs;
using test::ScriptedPrinter;

// Folds a reply into one string, so a test compares success and failure with the same EXPECT_EQ:
// the reply's text when it is ok, otherwise "rejected " and the error's text. Both texts are JSON,
// which is why expected values go through json_string, or read null for a dismissed dialog.
std::string reply_text(const CommandReply& reply) { return reply.ok() ? reply->text : "rejected " + reply.error().text; }

// The stem follows the rules for titles and gains ".pdf". In "Meeting: 3/4" the colon and the
// slash become spaces and the doubled space shrinks to one, giving "Meeting 3 4.pdf". An empty
// title falls back to "Untitled", and the reserved device name "con" gets " note" added.
TEST(NoteExportName, ProposesTheNotesFileStem) {
  const std::pair<const char*, const char*> cases[] = {
      {"Meeting: 3/4", "Meeting 3 4.pdf"},
      {"C# notes", "C notes.pdf"},
      {"", "Untitled.pdf"},
      {"con", "con note.pdf"},
      {"热设计 笔记", "热设计 笔记.pdf"},
  };
  for (const auto& [title, name] : cases) EXPECT_EQ(default_pdf_name(title), name) << title;
}

TEST(NoteExport, AsksOneSaveDialogWithThePdfFilter) {
  ScriptedDialogs dialogs;
  ScriptedPrinter printer;
  // The answer is scripted before the call, because note_export_pdf returns only once the dialog
  // has been answered.
  dialogs.dismiss();
  // Dismissing the dialog is a success that carries JSON null, not a rejection.
  EXPECT_EQ(reply_text(note_export_pdf(dialogs, printer, "main", "Meeting: 3/4")), "null");
  // An ASSERT, since the next line indexes the first request and must not run on an empty list.
  ASSERT_EQ(dialogs.requests().size(), 1u);
  const auto request = dialogs.requests()[0];
  EXPECT_EQ(request.mode, platform::DialogMode::save_file);
  EXPECT_EQ(request.title, "将笔记导出为 PDF");
  EXPECT_EQ(request.file_name, "Meeting 3 4.pdf");
  EXPECT_FALSE(request.start_folder.has_value());
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].name, "PDF");
  EXPECT_EQ(request.filters[0].extensions, std::vector<std::string>{"pdf"});
  EXPECT_TRUE(printer.requests().empty()) << "a dismissed dialog prints nothing";
}

TEST(NoteExport, PrintsTheCallingWindowToTheChosenPathWithTheFixedSettings) {
  const auto path = std::filesystem::temp_directory_path() / "zephlor-export-test.pdf";
  ScriptedDialogs dialogs;
  ScriptedPrinter printer;
  dialogs.choose(path);
  // The expected path is quoted by json_string as well, so the test holds whatever the temporary
  // folder is called.
  EXPECT_EQ(reply_text(note_export_pdf(dialogs, printer, "main", "笔记")), json_string(path.string()).text);
  ASSERT_EQ(printer.requests().size(), 1u);
  const auto request = printer.requests()[0];
  EXPECT_EQ(request.label, "main");
  EXPECT_EQ(request.path, path.string());
  EXPECT_DOUBLE_EQ(request.settings.margin_inches, 0.6);
  EXPECT_TRUE(request.settings.print_backgrounds);
  EXPECT_FALSE(request.settings.header_and_footer);
  // Removing a path that does not exist is no error, so this works whether or not the printer made
  // a file.
  std::filesystem::remove(path);
}

TEST(NoteExport, EachEndOfThePrintGivesItsText) {
  // The first two texts end with the detail that came with the failure. A drop has no detail and
  // gives the same text that PdfResultSlotTest expects when nobody delivers.
  const std::pair<ScriptedPrinter::Outcome, std::string> cases[] = {
      {ScriptedPrinter::Outcome::start_failure, "无法开始导出 PDF：no printer"},
      {ScriptedPrinter::Outcome::print_failure, "无法写入 PDF：disk full"},
      {ScriptedPrinter::Outcome::drop, "PDF 导出被中断。"},
  };
  for (const auto& [outcome, text] : cases) {
    // Fresh dialogs and a fresh printer for each case, so no scripted answer or recorded request
    // carries over.
    ScriptedDialogs dialogs;
    ScriptedPrinter printer;
    dialogs.choose("/nonexistent/out.pdf");
    printer.answer(outcome);
    EXPECT_EQ(reply_text(note_export_pdf(dialogs, printer, "main", "a")), "rejected " + json_string(text).text);
  }
}

// A printer whose behaviour is one function.
class FunctionPrinter : public platform::PagePrinter {
 public:
  using Body = std::function<Status<>(platform::PdfPrintCallbacks)>;
  explicit FunctionPrinter(Body body) : body_(std::move(body)) {}
  // Label, path and settings are ignored; a body decides the outcome through the callbacks and the
  // status it returns.
  Status<> print_to_pdf(const std::string&, const std::string&, const platform::PdfPrintSettings&,
                        platform::PdfPrintCallbacks callbacks) override {
    // Moved rather than copied, so the body alone decides how long the callbacks live. A copy kept
    // here would go on holding the result slot after the body let go of it.
    return body_(std::move(callbacks));
  }

 private:
  Body body_;
};

// Runs a whole export with the path already chosen, so the reply depends only on `body`. The
// dialogs and the printer die on return, so a body that leaves work running must hand that work
// everything it needs by value.
CommandReply export_with(FunctionPrinter::Body body) {
  ScriptedDialogs dialogs;
  dialogs.choose("/tmp/x.pdf");
  FunctionPrinter printer(std::move(body));
  return note_export_pdf(dialogs, printer, "main", "a");
}

TEST(NoteExport, AnEndWithoutErrorOrFileAsksWhetherTheFileIsOpen) {
  auto reply = export_with([](platform::PdfPrintCallbacks callbacks) {
    // No error text and no file: the print ended, but nothing says why the file is missing.
    callbacks.finished(std::nullopt, false);
    return ok_status();
  });
  EXPECT_EQ(reply_text(reply), "rejected " + json_string("无法写入 PDF（文件是否已在其他程序中打开？）。").text);
}

TEST(NoteExport, ARefusedQueueRejectsWithItsText) {
  // This body also drops its callbacks undelivered, yet the reply must carry the returned error
  // and not the text for an interrupted export.
  auto reply = export_with([](platform::PdfPrintCallbacks) { return Status<>(make_err(std::string("loop ended"))); });
  EXPECT_EQ(reply_text(reply), "rejected " + json_string("loop ended").text);
}

TEST(NoteExport, TheFirstDeliveryWinsAndALateCompletionChangesNothing) {
  // Declared outside the body so that the callbacks, and the slot they share, outlive the export
  // call.
  platform::PdfPrintCallbacks kept;
  auto reply = export_with([&kept](platform::PdfPrintCallbacks callbacks) {
    // This delivery settles the result while the printer call is still running, so the reply is
    // fixed before the completion is kept for later.
    callbacks.start_failed("first");
    kept = callbacks;  // the completion still holds the slot
    return ok_status();
  });
  EXPECT_EQ(reply_text(reply), "rejected " + json_string("无法开始导出 PDF：first").text);
  kept.finished(std::nullopt, true);  // found the slot empty: dropped
}

TEST(NoteExport, ACompletionFromAnotherThreadIsAwaited) {
  auto reply = export_with([](platform::PdfPrintCallbacks callbacks) {
    // The detached thread owns the callbacks, because the body may return before the thread runs.
    // With an ok status and no delivery yet, the export has to wait for the thread instead of
    // answering at once.
    std::thread([callbacks = std::move(callbacks)] { callbacks.finished(std::nullopt, true); }).detach();
    return ok_status();
  });
  EXPECT_EQ(reply_text(reply), json_string("/tmp/x.pdf").text);
}

TEST(PdfResultSlotTest, TheLastHolderLeavingWithoutADeliveryInterrupts) {
  auto slot = std::make_shared<PdfResultSlot>();
  // The future is taken while the test still holds the slot; after the reset below only the
  // callbacks keep it alive.
  auto result = slot->receiver();
  auto callbacks = pdf_print_callbacks(slot);
  slot.reset();
  // A copy of a single callback counts as a holder too, so emptying the struct on the next line
  // does not release the slot.
  auto start_copy = callbacks.start_failed;
  callbacks = {};
  // A wait of zero seconds only polls: timeout means that no result has been stored yet.
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "one holder is left";
  // Releases the last holder. The interruption has to be stored by this release, or get() below
  // would have nothing to return.
  start_copy = nullptr;
  auto value = result.get();
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error(), "PDF 导出被中断。");
}

}  // namespace
}  // namespace zephlor
