/*
 * Passes a `note` request to the handler and returns its answer unchanged; with a null handler,
 * the registered state decides the plain-text status.
 */
#include "app/note_scheme.hpp"

#include "app/modules.hpp"

namespace zephlor {

namespace {

NoteResponse plain(int status, const char* text) { return NoteResponse{status, "text/plain; charset=utf-8", text}; }

}  // namespace

NoteResponse answer_note_request(AppHandle& app, const NoteRequest& request) {
  if (NoteRequestHandler handler = note_scheme_handler()) return handler(app, request);
  if (!app.state()) return plain(503, "not ready");
  return plain(404, "not found");
}

}  // namespace zephlor
