// The file dialogs of the GTK desktop: GTK file choosers, made and run on the thread of
// the GTK main loop.
#pragma once

#include <memory>

#include "platform/file_dialogs.hpp"

namespace zephlor::webview {

// `show` hands the dialog to the default main context and waits for the answer that the
// main loop fills in. A call on the main loop's own thread, or a loop that has ended
// before the dialog could open, counts as a dialog that could not be shown.
std::shared_ptr<platform::FileDialogs> gtk_file_dialogs();

}  // namespace zephlor::webview
