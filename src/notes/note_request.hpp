// The answers of the `note` scheme, through which pages load the images of the notes
// folder: only image files inside the folder (also after links), nothing else and no listing.
#pragma once

#include <string>
#include <string_view>

#include "state/note_request.hpp"

namespace zephlor {

struct AppState;

NoteResponse note_response(int status, std::string content_type, std::string body);

// Answers one request from its raw URI (as sent, still percent-encoded; a decoded path
// would hide encoded slashes): 200 with the image's bytes; 403 for a path that is not a
// plain relative path below the folder, not an image type, or a file that lies outside
// the folder once links are followed; 404 when the file cannot be read; 503 while `state` is null (not registered yet). Never fails, never creates the
// folder.
NoteResponse handle_note_request(const AppState* state, std::string_view raw_uri);
// The same once the state is known, with the `notes.dir` setting it holds.
NoteResponse answer_note_uri(std::string_view dir_setting, std::string_view raw_uri);

// The scheme's handler for start-up: the registered state of `app` and the request's URI.
NoteResponse answer_note_scheme(AppHandle& app, const NoteRequest& request);

}  // namespace zephlor
