// Child programs started without a shell, and the dialog patterns that match any case.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_dialogs.hpp"
#include "platform/os_error.hpp"
#include "platform/program_runner.hpp"

namespace zephlor::platform {
namespace {

// Pins the exact results that callers of the platform layer see: exit codes, error texts and glob
// patterns. A program that runs and exits with a nonzero code gives a value, while one that cannot
// be started gives an error with the system's text and number. The tests share no state, and two
// of them walk a table of cases.
TEST(Programs, ExitCodesAndStartErrorsAreReported) {
  auto runner = system_program_runner();
  EXPECT_EQ(runner->run("true", {}).value(), 0);
  EXPECT_EQ(runner->run("sh", {"-c", "exit 5"}).value(), 5);
  // Arguments reach the program one by one, never through a shell.
  EXPECT_EQ(runner->run("test", {"a b; exit 3", "=", "a b; exit 3"}).value(), 0);
  auto missing = runner->run("zephlor-no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(OsErrorText, SystemNumbersFollowTheText) {
  struct Case {
    std::error_code error;
    std::string text;
  } cases[] = {
      {{ENOENT, std::generic_category()}, "No such file or directory (os error 2)"},
      {{EISDIR, std::system_category()}, "Is a directory (os error 21)"},
      {std::make_error_code(std::errc::broken_pipe), "Broken pipe (os error 32)"},
      {std::make_error_code(std::future_errc::no_state), std::make_error_code(std::future_errc::no_state).message()},
  };
  // The last case belongs to the future category, so its number is no errno and the text must come
  // back without the suffix.
  for (const auto& c : cases) EXPECT_EQ(os_error_text(c.error), c.text) << c.error.value();
  EXPECT_EQ(os_error_text(ENAMETOOLONG), "File name too long (os error 36)");
}

TEST(DialogPatterns, ExtensionsMatchInAnyLetterCase) {
  struct Case {
    std::string extension;
    std::string pattern;
    std::vector<std::string> matches;
    std::vector<std::string> misses;
  };
  const std::vector<Case> cases = {
      {"step", "*.[sS][tT][eE][pP]", {"PART.STEP", "part.step", "a.StEp"}, {"part.stp", "step", "part.step.bak"}},
      {"X_T", "*.[xX]_[tT]", {"a.x_t", "A.X_T"}, {"a.xt"}},
      {"*", "*", {"anything", "PART.STEP"}, {}},
      {"a*?[", "*.[aA][*][?][[]", {"f.A*?["}, {"f.abc["}},
      {"", "*.", {"f."}, {"f"}},
  };
  for (const auto& c : cases) {
    // A letter becomes a set of both its cases, so s gives [sS]. The characters *, ? and [ become
    // sets of one, which makes them literal: a*?[ matches f.A*?[ but not f.abc[. A lone * stays a
    // wildcard.
    const std::string pattern = case_insensitive_pattern(c.extension);
    EXPECT_EQ(pattern, c.pattern);
    for (const auto& name : c.matches) EXPECT_EQ(fnmatch(pattern.c_str(), name.c_str(), 0), 0) << pattern << " " << name;
    for (const auto& name : c.misses) EXPECT_NE(fnmatch(pattern.c_str(), name.c_str(), 0), 0) << pattern << " " << name;
  }
}

}  // namespace
}  // namespace zephlor::platform
