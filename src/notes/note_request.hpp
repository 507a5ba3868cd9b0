// The answers of the `note` scheme, through which pages load the images of the notes
// folder: only image files below the folder, nothing else and no listing.
#pragma once

#include <string>
#include <string_view>

namespace zephlor {

struct AppState;

struct NoteAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

NoteAnswer note_response(int status, std::string content_type, std::string body);

// Answers one request from its raw URI (as sent, still percent-encoded): 200 with the
// image's bytes; 403 for a path that is not a plain relative path below the folder or
// not an image type; 404 when the file cannot be read; 503 while `state` is null (not
// registered yet). Never fails, never creates the folder.
NoteAnswer handle_note_request(const AppState* state, std::string_view raw_uri);
// The same once the state is known, with the `notes.dir` setting it holds.
NoteAnswer answer_note_uri(std::string_view dir_setting, std::string_view raw_uri);

}  // namespace zephlor
