// The folders where the web view keeps what pages store: where earlier runs kept them,
// and closed to other users whether new or left open by an earlier run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/web_storage.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zephlor {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(WebStorage, FoldersAreOwnerOnlyNewOrOld) {
  test::TempDir root("zephlor-web-storage");
  test::ScopedEnv data("XDG_DATA_HOME", (root.path() / "data").string());
  test::ScopedEnv cache("XDG_CACHE_HOME", (root.path() / "cache").string());
  // An earlier run left the data folder open, with what the pages stored in it.
  fs::create_directories(root.path() / "data" / "zephlor" / "localstorage");
  ::chmod((root.path() / "data" / "zephlor").c_str(), 0755);

  auto dirs = prepare_web_storage_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->data, root.path() / "data" / "zephlor");
  EXPECT_EQ(dirs->cache, root.path() / "cache" / "zephlor");
  EXPECT_EQ(mode_of(dirs->data), 0700u);
  EXPECT_EQ(mode_of(dirs->cache), 0700u);
  EXPECT_TRUE(fs::is_directory(dirs->data / "localstorage"));
}

TEST(WebStorage, NoPlaceMeansNothingOnDisk) {
  test::TempDir root("zephlor-web-storage");
  std::ofstream(root.path() / "file") << "x";
  test::ScopedEnv data("XDG_DATA_HOME", (root.path() / "file").string());  // a file, not a folder
  test::ScopedEnv cache("XDG_CACHE_HOME", (root.path() / "cache").string());
  EXPECT_FALSE(prepare_web_storage_dirs());
}

}  // namespace
}  // namespace zephlor
