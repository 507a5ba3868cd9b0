#include "lib/app/note_scheme.hpp"

namespace zephlor {

namespace {

// Set during static initialisation only.
NoteRequestHandler& provided_handler() {
  static NoteRequestHandler handler = nullptr;
  return handler;
}

NoteResponse plain(int status, const char* text) { return NoteResponse{status, "text/plain; charset=utf-8", text}; }

}  // namespace

NoteSchemeProvider::NoteSchemeProvider(NoteRequestHandler handler) { provided_handler() = handler; }

NoteResponse answer_note_request(AppHandle& app, const NoteRequest& request) {
  if (NoteRequestHandler handler = provided_handler()) return handler(app, request);
  if (!app.state()) return plain(503, "not ready");
  return plain(404, "not found");
}

}  // namespace zephlor
