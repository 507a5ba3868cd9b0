// The `note` scheme through which pages load the images of the notes. The notes module
// provides the answer by announcing its handler once, at namespace scope:
//   static const NoteSchemeProvider provider(handle_note_request);
// Until one is announced, requests are answered 503 before the state is registered and
// 404 after.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "lib/app/app_handle.hpp"

namespace zephlor {

struct NoteRequest {
  std::string method;
  std::string uri;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct NoteResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

using NoteRequestHandler = NoteResponse (*)(AppHandle& app, const NoteRequest& request);

class NoteSchemeProvider {
 public:
  explicit NoteSchemeProvider(NoteRequestHandler handler);
};

// Answers one request at once, on the calling thread.
NoteResponse answer_note_request(AppHandle& app, const NoteRequest& request);

}  // namespace zephlor
