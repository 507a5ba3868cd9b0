// The server-sent-event assembler, fed the same bytes whole and in pieces cut where the
// fuzzer says: the assembled answer (or the error) must not depend on the cuts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/llm_stream.hpp"

namespace {

struct Outcome {
  bool ok = false;
  std::string text;  // the error, or the message as JSON
  bool operator==(const Outcome&) const = default;
};

Outcome assemble(std::string_view body, const std::vector<std::size_t>& cuts) {
  zephlor::StreamAssembler stream;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (auto fed = feed_stream_bytes(stream, body.substr(at, cut - at)); !fed) return {false, fed.error()};
    at = cut;
  }
  if (auto fed = feed_stream_bytes(stream, body.substr(at)); !fed) return {false, fed.error()};
  auto message = zephlor::finish_stream(std::move(stream));
  if (!message) return {false, message.error()};
  return {true, zephlor::message_to_json(*message)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first bytes choose the cut points; the rest is the body.
  if (size < 4) return 0;
  const std::size_t cut_count = data[0] % 8;
  if (size < 1 + cut_count) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1 + cut_count, size - 1 - cut_count);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cut_count; ++i) {
    std::size_t cut = body.empty() ? 0 : data[1 + i] * body.size() / 256;
    if (!cuts.empty() && cut < cuts.back()) cut = cuts.back();
    cuts.push_back(cut);
  }
  if (!(assemble(body, {}) == assemble(body, cuts))) std::abort();
  return 0;
}
