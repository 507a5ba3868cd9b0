// A notes folder of its own for each test, with helpers to lay out the files a case needs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zephlor::notes_test {

namespace fs = std::filesystem;

class NotesFolderTest : public ::testing::Test {
 protected:
  // The folder as the `notes.dir` setting names it.
  std::string dir() const { return folder().string(); }
  fs::path folder() const { return temp_.path() / "Notes"; }
  fs::path at(const std::string& name) const { return folder() / name; }

  void put(const std::string& name, const std::string& content) const {
    fs::create_directories(at(name).parent_path());
    std::ofstream(at(name), std::ios::binary) << content;
  }
  std::string text_of(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  // Sets the last-write time to `seconds` (and `nanos`) since 1970.
  void set_mtime(const std::string& name, long long seconds, long nanos = 0) const {
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }
  // The names in the folder itself, links and hidden files included.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder())) out.insert(entry.path().filename().string());
    return out;
  }
  bool exists(const std::string& name) const {
    struct stat st {};
    return ::lstat(at(name).c_str(), &st) == 0;
  }

  test::TempDir temp_{"zephlor-notes"};
};

}  // namespace zephlor::notes_test
