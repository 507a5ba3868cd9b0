// The server-sent-event assembler, fed the same bytes whole and in pieces cut where the
// fuzzer says: the assembled answer (or the error) must not depend on the cuts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/llm_stream.hpp"
#include "cut_input.hpp"

namespace {

struct Outcome {
  bool ok = false;
  std::string text;  // the error, or the message as JSON
  bool operator==(const Outcome&) const = default;
};

Outcome assemble(const std::vector<std::string_view>& pieces) {
  zephlor::StreamAssembler stream;
  for (std::string_view piece : pieces)
    if (auto fed = feed_stream_bytes(stream, piece); !fed) return {false, fed.error()};
  auto message = zephlor::finish_stream(std::move(stream));
  if (!message) return {false, message.error()};
  return {true, zephlor::message_to_json(*message)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = zephlor::fuzz::read_cut_input(data, size);
  if (!input) return 0;
  if (!(assemble({input->body}) == assemble(input->pieces))) std::abort();
  return 0;
}
