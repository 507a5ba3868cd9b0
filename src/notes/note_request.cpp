#include "notes/note_request.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "lib/text.hpp"
#include "notes/note_commands.hpp"
#include "notes/note_files.hpp"
#include "notes/notes_folder.hpp"
#include "state/app_state.hpp"

namespace zephlor {

namespace {

constexpr const char* kRefusalType = "text/plain";

// The path of a URI without query and fragment; "" when it has none.
std::string_view uri_path(std::string_view uri) {
  if (const auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    uri.remove_prefix(scheme_end + 3);
    const auto path = uri.find_first_of("/?#");
    uri = path == std::string_view::npos ? std::string_view() : uri.substr(path);
  }
  return uri.substr(0, uri.find_first_of("?#"));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" with two hex digits becomes that byte; every other byte, a lone "%" too, stays.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The components of a plain relative path ("/"-separated), or none when the path has a
// drive or a root, starts with ".", holds ".." anywhere or has no name at all. A "."
// further in is dropped.
std::optional<std::vector<std::string_view>> plain_components(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return std::nullopt;
  std::vector<std::string_view> parts;
  bool first = true;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t stop = path.find('/', start);
    if (stop == std::string_view::npos) stop = path.size();
    const std::string_view part = path.substr(start, stop - start);
    start = stop + 1;
    if (part.empty()) continue;
    if (part == "..") return std::nullopt;
    if (part == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

const char* image_type(std::string_view path) {
  const auto dot = path.rfind('.');
  std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  return nullptr;
}

}  // namespace

NoteResponse note_response(int status, std::string content_type, std::string body) {
  return NoteResponse{status, std::move(content_type), std::move(body)};
}

NoteResponse answer_note_uri(std::string_view dir_setting, std::string_view raw_uri) {
  std::string_view encoded = uri_path(raw_uri);
  encoded.remove_prefix(std::min(encoded.find_first_not_of('/'), encoded.size()));
  const std::string decoded = percent_decode(encoded);
  std::string path = utf8_lossy(decoded);
  for (char& c : path)
    if (c == '\\') c = '/';
  const auto parts = plain_components(path);
  const char* type = image_type(path);
  if (!parts || type == nullptr) return note_response(403, kRefusalType, "");
  // A file name cannot hold a NUL: such a path names no file (and must not be cut short).
  if (path.find('\0') != std::string::npos) return note_response(404, kRefusalType, "");
  const std::filesystem::path folder = resolve_notes_dir(dir_setting);
  std::filesystem::path file = folder;
  for (std::string_view part : *parts) file /= part;
  // A link inside the folder (a file or a sub-folder) may lead anywhere: only files that
  // really lie in the folder are served.
  auto read = read_regular_file_inside(folder, file);
  if (!read) return note_response(read.error() == EXDEV ? 403 : 404, kRefusalType, "");
  return note_response(200, type, std::move(read->bytes));
}

NoteResponse handle_note_request(const AppState* state, std::string_view raw_uri) {
  if (state == nullptr) return note_response(503, kRefusalType, "");
  return answer_note_uri(notes_dir_setting(*state), raw_uri);
}

NoteResponse answer_note_scheme(AppHandle& app, const NoteRequest& request) {
  const auto state = app.state();
  return handle_note_request(state.get(), request.uri);
}

}  // namespace zephlor
