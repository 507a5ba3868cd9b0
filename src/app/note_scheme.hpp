// The `note` scheme glue: hands each request to the module named in modules.cpp. Without
// one, requests are answered 503 before the state is registered and 404 after.
#pragma once

#include "state/app_handle.hpp"
#include "state/note_request.hpp"

namespace zephlor {

// Answers one request at once, on the calling thread.
NoteResponse answer_note_request(AppHandle& app, const NoteRequest& request);

}  // namespace zephlor
