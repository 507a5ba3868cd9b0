/*
 * Finds a printer by its abilities, fills in print settings and margins, and starts a WebKit print
 * operation that goes on through signals. A heap-allocated RunningPrint carries the path, the
 * callbacks and any error along: the failed signal notes the error, and the finished signal
 * reports the outcome and releases the operation. A failure before that point is reported through
 * start_failed and leaves nothing running.
 */
#include "platform/webview/gtk_pdf_print.hpp"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <filesystem>
#include <memory>
#include <system_error>

namespace zephlor::webview {

namespace {

// Carries the name out of the enumeration; it stays empty when no printer matches.
struct PrinterSearch {
  std::optional<std::string> name;
};

gboolean take_pdf_file_printer(GtkPrinter* printer, gpointer data) {
  auto* search = static_cast<PrinterSearch*>(data);
  // A virtual printer is no device: it writes a file. Of those, the one taking PDF.
  const bool writes_pdf_files = gtk_printer_is_virtual(printer) && gtk_printer_accepts_pdf(printer);
  if (!writes_pdf_files) return FALSE;
  // Copied into a string, so the name does not depend on the printer object after the enumeration.
  search->name = gtk_printer_get_name(printer);
  return TRUE;  // stop enumerating
}

// One running print: its callbacks until the operation reports its end.
struct RunningPrint {
  std::string path;
  platform::PdfPrintCallbacks callbacks;
  std::optional<std::string> error;
};

// WebKit emits finished after failed, so this only keeps the text and leaves reporting and
// clean-up to on_print_finished.
void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  auto* run = static_cast<RunningPrint*>(data);
  run->error = error && error->message ? error->message : "unknown print error";
}

bool file_written(const std::string& path) {
  std::error_code ec;
  // An empty file counts as not written. On failure file_size returns the largest uintmax_t, which
  // is above 0, so ec has to be checked as well.
  return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0 && !ec;
}

void on_print_finished(WebKitPrintOperation* operation, gpointer data) {
  auto* run = static_cast<RunningPrint*>(data);
  if (auto finished = std::move(run->callbacks.finished)) {
    finished(run->error, !run->error && file_written(run->path));
  }
  // Dropping the operation frees `run` through the signal's destroy notify.
  g_object_unref(operation);
}

void free_running_print(gpointer data, GClosure*) { delete static_cast<RunningPrint*>(data); }

}  // namespace

std::optional<std::string> pdf_file_printer() {
  PrinterSearch search;
  // TRUE makes the call wait until the enumeration is over, which is why search can live on the
  // stack.
  gtk_enumerate_printers(&take_pdf_file_printer, &search, nullptr, TRUE);
  return search.name;
}

void start_pdf_print(WebKitWebView* view, const std::string& path, const platform::PdfPrintSettings& settings,
                     platform::PdfPrintCallbacks callbacks) {
  const auto printer = pdf_file_printer();
  if (!printer) {
    callbacks.start_failed("no printer that writes PDF files is available");
    return;
  }
  GError* uri_error = nullptr;
  // The output setting takes a URI, and a relative path cannot be turned into one.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &uri_error);
  if (!uri) {
    callbacks.start_failed(uri_error ? uri_error->message : "the path is not absolute");
    if (uri_error) g_error_free(uri_error);
    return;
  }

  GtkPrintSettings* print_settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(print_settings, printer->c_str());
  gtk_print_settings_set(print_settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(print_settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);

  // The paper size stays the locale's default; only the margins are ours.
  GtkPageSetup* page_setup = gtk_page_setup_new();
  gtk_page_setup_set_top_margin(page_setup, settings.margin_inches, GTK_UNIT_INCH);
  gtk_page_setup_set_bottom_margin(page_setup, settings.margin_inches, GTK_UNIT_INCH);
  gtk_page_setup_set_left_margin(page_setup, settings.margin_inches, GTK_UNIT_INCH);
  gtk_page_setup_set_right_margin(page_setup, settings.margin_inches, GTK_UNIT_INCH);

  // WebKitGTK prints no header or footer of its own; backgrounds are a view setting.
  webkit_settings_set_print_backgrounds(webkit_web_view_get_settings(view), settings.print_backgrounds);

  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(operation, print_settings);
  webkit_print_operation_set_page_setup(operation, page_setup);
  // The operation holds references of its own by now.
  g_object_unref(print_settings);
  g_object_unref(page_setup);

  auto* run = new RunningPrint{path, std::move(callbacks), std::nullopt};
  g_signal_connect(operation, "failed", G_CALLBACK(on_print_failed), run);
  // Both handlers use run, but only this one carries the destroy notify, so run is freed once.
  g_signal_connect_data(operation, "finished", G_CALLBACK(on_print_finished), run, &free_running_print,
                        GConnectFlags(0));
  webkit_print_operation_print(operation);
}

}  // namespace zephlor::webview
