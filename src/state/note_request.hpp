// A request of the `note` scheme, through which pages load the images of the notes, and
// its answer. Start-up routes the scheme; the notes module answers it.
#pragma once

#include <map>
#include <string>

#include "state/app_handle.hpp"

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

}  // namespace zephlor
