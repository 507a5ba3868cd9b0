// WebKit draws on the CPU only where the machine has no GPU render node, and a choice the
// user made in the environment stays.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/webview/drawing_mode.hpp"
#include "support/temp_dir.hpp"

namespace zephlor::webview {
namespace {

// One layout of the /dev/dri folder and whether it should lead to drawing on the CPU.
struct Machine {
  // Also becomes the test's name in the suite below, so it must be unique and hold no spaces or
  // punctuation.
  const char* name;
  std::vector<std::string> dri_entries;  // empty with `no_dir`: /dev/dri is missing
  bool no_dir;
  bool cpu_drawing;
};

// GoogleTest finds this by its name and parameter type; without it a failing case would be printed
// as raw bytes.
void PrintTo(const Machine& machine, std::ostream* out) { *out << machine.name; }

class DrawingMode : public ::testing::TestWithParam<Machine> {
 protected:
  // The environment belongs to the whole process, so the variable is cleared before and after each
  // case; a value left behind would count as the user's choice.
  void SetUp() override { unsetenv(kCpuDrawingEnv); }
  void TearDown() override { unsetenv(kCpuDrawingEnv); }
};

TEST_P(DrawingMode, CpuDrawingOnlyWithoutARenderNode) {
  const Machine& machine = GetParam();
  test::TempDir root;
  auto dri = root.path() / "dri";
  if (!machine.no_dir) {
    std::filesystem::create_directory(dri);
    // Each entry, "by-path" included, is made as a plain file of one byte, so the cases differ
    // only in the names found.
    for (const auto& entry : machine.dri_entries) std::ofstream(dri / entry).put('\0');
  }
  draw_on_cpu_without_gpu(dri);
  const char* value = getenv(kCpuDrawingEnv);
  if (machine.cpu_drawing) {
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "1");
  } else {
    EXPECT_EQ(value, nullptr);
  }
}

// Only a render node such as "renderD128" prevents CPU drawing; "card0" alone does not count as a
// GPU to draw with.
INSTANTIATE_TEST_SUITE_P(Machines, DrawingMode,
                         ::testing::Values(Machine{"NoDriFolder", {}, true, true},
                                           Machine{"EmptyDriFolder", {}, false, true},
                                           Machine{"DisplayCardOnly", {"card0", "by-path"}, false, true},
                                           Machine{"RenderNode", {"card0", "renderD128"}, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DrawingModeChoice, TheUsersValueStays) {
  test::TempDir root;
  setenv(kCpuDrawingEnv, "0", 1);
  // The missing folder would set "1" if the variable were unset, so the "0" that remains shows
  // that an existing value wins.
  draw_on_cpu_without_gpu(root.path() / "missing");
  EXPECT_STREQ(getenv(kCpuDrawingEnv), "0");
  unsetenv(kCpuDrawingEnv);
}

}  // namespace
}  // namespace zephlor::webview
