// Build tool: compresses every file of the built front end with zlib and writes a C++
// source with the table the program serves them from.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string mime_of(const fs::path& path) {
  static const std::vector<std::pair<std::string, std::string>> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
      {".ico", "image/x-icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
      {".wasm", "application/wasm"}};
  const std::string ext = path.extension().string();
  for (const auto& [e, t] : types) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool deflate_all(const std::string& raw, std::string& out) {
  uLongf size = compressBound(raw.size());
  out.resize(size);
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                Z_BEST_COMPRESSION) != Z_OK) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string c_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <built front-end folder> <output .cpp>\n";
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::cerr << "embed_assets: no files under " << root << "\n";
    return 1;
  }

  std::ostringstream out;
  out << "// Generated from the built front end. Do not edit.\n#include \"app/embedded_assets.hpp\"\n\n"
         "namespace zephlor {\nnamespace {\n";
  std::ostringstream table;
  int n = 0;
  for (const auto& file : files) {
    const std::string raw = read_file(file);
    std::string packed;
    if (!deflate_all(raw, packed)) {
      std::cerr << "embed_assets: cannot compress " << file << "\n";
      return 1;
    }
    out << "const unsigned char f" << n << "[] = {";
    for (std::size_t i = 0; i < packed.size(); ++i) {
      if (i % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ",";
    }
    out << "};\n";
    const std::string rel = fs::relative(file, root).generic_string();
    table << "    {" << c_string(rel) << ", " << c_string(mime_of(file)) << ", f" << n << ", sizeof f" << n << ", "
          << raw.size() << "u},\n";
    ++n;
  }
  out << "const EmbeddedFile files[] = {\n" << table.str() << "};\n}  // namespace\n\n"
      << "std::span<const EmbeddedFile> embedded_frontend_files() { return files; }\n\n}  // namespace zephlor\n";

  const fs::path target = argv[2];
  const std::string text = out.str();
  if (fs::exists(target) && read_file(target) == text) return 0;
  std::ofstream(target, std::ios::binary) << text;
  return 0;
}
