// The strict record reader over text, for each record the program reads from outside:
// stored messages and change sets, streamed answer chunks and the settings file. A record
// that reads back must write the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/llm_records.hpp"
#include "changeset/change_set.hpp"
#include "changeset/message.hpp"
#include "lib/json.hpp"
#include "lib/settings.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// write(read(text)) is a fixed point: reading it again and writing gives the same bytes.
template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  auto second = read(written);
  require(second.ok());
  require(write(*second) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace zephlor;
  switch (data[0] % 5) {
    case 0:
      round_trip(text, message_from_json, message_to_json);
      break;
    case 1:
      round_trip(text, change_set_from_json, [](const ChangeSet& set) {
        auto written = change_set_to_json(set);
        require(written.ok());
        return *written;
      });
      break;
    case 2:
      round_trip(text, read_chunk, [](const Chunk& chunk) { return json::to_json(chunk); });
      break;
    case 3:
      round_trip(text, settings_from_json, settings_file_text);
      break;
    default:
      round_trip(text, json::parse, [](const nlohmann::json& v) { return json::dump(v); });
      break;
  }
  return 0;
}
