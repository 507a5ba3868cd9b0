// Parts of the bridge program tested in-process: line framing and the argument check.
#include <gtest/gtest.h>

#include "protocol/line_io.hpp"
#include "sim/catalogue.hpp"

namespace zephlor::floefd_bridge {
namespace {

using nlohmann::json;

// Takes the complete lines after each chunk, so text without its LF stays in the buffer until a
// later chunk ends it. For {"x\r", "\ny"} the first append gives nothing, the second gives "x"
// without its CR, and "y" is left for take_rest().
std::vector<std::string> lines_of(const std::vector<std::string>& chunks) {
  LineBuffer buffer;
  std::vector<std::string> out;
  for (const auto& chunk : chunks) {
    buffer.append(chunk);
    while (auto line = buffer.take_line()) out.push_back(*line);
  }
  // Only after the last chunk may the rest count as a line; taken earlier, the "a" and "b" of the
  // second case would come out as two lines instead of "ab".
  if (auto rest = buffer.take_rest()) out.push_back(*rest);
  return out;
}

TEST(LineBuffer, CutsLinesWhereverTheReadsEnd) {
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a", "b", "\n", "c\r\n"}, {"ab", "c"}},
      {{"\n\n"}, {"", ""}},
      {{"x\r", "\ny"}, {"x", "y"}},
      {{"last without LF"}, {"last without LF"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.chunks).dump());
    EXPECT_EQ(lines_of(c.chunks), c.lines);
  }
}

TEST(LineBuffer, ALongLineIsSearchedOnce) {
  // A 16 MiB line arriving in 64 KiB reads: every byte is looked at once, not once per read.
  LineBuffer buffer;
  const std::string chunk(64 * 1024, 'x');
  const std::size_t reads = 256;
  for (std::size_t i = 0; i < reads; ++i) {
    buffer.append(chunk);
    EXPECT_FALSE(buffer.take_line());
  }
  buffer.append("\nnext\n");
  auto line = buffer.take_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), reads * chunk.size());
  EXPECT_EQ(buffer.take_line(), std::optional<std::string>("next"));
  // The input is 256 * 65536 = 16777216 bytes plus the 6 of the last append, so a slack of 16 is
  // enough for a single pass. Starting over at each read would add up to about 128 times as much.
  EXPECT_LE(buffer.bytes_searched(), reads * chunk.size() + 16);
}

TEST(ArgumentCheck, FollowsTheToolsSchema) {
  const json* mesh = sim::find_tool("set_global_mesh");
  const json* feature = sim::find_tool("create_feature");
  ASSERT_TRUE(mesh && feature);
  // Integers are judged by value, not by how they are written: 5.0 passes and 5.5 does not. Range
  // matters too: -4e18 fits a signed 64-bit integer, while 9.3e18 lies above its maximum of about
  // 9.22e18.
  const struct {
    const json* tool;
    json arguments;
    std::string problem;  // empty: accepted
  } cases[] = {
      {mesh, {{"level", 5}}, ""},
      {mesh, {{"level", 5.0}}, ""},
      {mesh, {{"level", -4e18}}, ""},
      {mesh, {{"level", 5.5}}, "Argument 'level' must be of type integer."},
      {mesh, {{"level", 1e300}}, "Argument 'level' must be of type integer."},
      {mesh, {{"level", -1e300}}, "Argument 'level' must be of type integer."},
      {mesh, {{"level", 9.3e18}}, "Argument 'level' must be of type integer."},
      {mesh, {{"level", "high"}}, "Argument 'level' must be of type integer."},
      {mesh, json::object(), "Give at least one of: level, min_gap_mm."},
      {mesh, json::array(), "The arguments must be a JSON object."},
      {feature, json::object(), "Missing argument 'kind'."},
      {feature, {{"kind", "goal"}, {"name", "G"}, {"targets", {1}}, {"properties", json::object()}},
       "Every element of 'targets' must be of type string."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((*c.tool)["name"].get<std::string>() + " " + c.arguments.dump());
    EXPECT_EQ(sim::argument_problem(*c.tool, c.arguments), c.problem);
  }
}

}  // namespace
}  // namespace zephlor::floefd_bridge
