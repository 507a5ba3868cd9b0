// Printing a web view's page to a PDF file through WebKitGTK's print operation, without
// a dialog. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "platform/page_printer.hpp"

namespace zephlor::webview {

// The printer of GTK's file back end that writes PDF; its name is localised, so it is
// found by what it can do. None when the back end is missing.
std::optional<std::string> pdf_file_printer();

// Starts printing `view`'s page to `path`; reports through `callbacks` (a start failure
// at once, the end once the file is written or the print failed).
void start_pdf_print(WebKitWebView* view, const std::string& path, const platform::PdfPrintSettings& settings,
                     platform::PdfPrintCallbacks callbacks);

}  // namespace zephlor::webview
