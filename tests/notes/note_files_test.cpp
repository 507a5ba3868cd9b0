// The file operations under the commands: ids that are free, writes that never leave a
// half note, renames and image files that never replace what is there.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>

#include "notes/note_files.hpp"
#include "notes_fixture.hpp"

namespace zephlor::notes_test {
namespace {

using NoteFiles = NotesFolderTest;

// Numbering starts at 2 and takes the first free name. "plan.md" is a file, "plan 2.md" a folder
// and "plan 3.md" a broken link, so the answer is "plan 4"; a free stem comes back unchanged.
TEST_F(NoteFiles, UniqueIdSkipsFilesFoldersAndLinksEvenBrokenOnes) {
  put("plan.md", "x");
  fs::create_directories(at("plan 2.md"));
  // The target does not exist, so a check that follows links would take "plan 3" for free.
  fs::create_symlink("missing-target", at("plan 3.md"));
  EXPECT_EQ(unique_note_id(folder(), "plan"), "plan 4");
  EXPECT_EQ(unique_note_id(folder(), "free"), "free");
}

TEST_F(NoteFiles, WriteReplacesTheNoteWholeAndLeavesNoTemporaryFile) {
  put("n.md", "old");
  // The text is written byte for byte: the carriage return must survive.
  ASSERT_TRUE(write_note_file(at("n.md"), "new\r\nline"));
  EXPECT_EQ(text_of("n.md"), "new\r\nline");
  EXPECT_FALSE(exists("n.md.tmp"));
}

TEST_F(NoteFiles, AFailedReplaceLeavesNoTemporaryFile) {
  put("n.md/inside", "kept");  // a folder in the note's place makes the rename fail
  auto written = write_note_file(at("n.md"), "new");
  ASSERT_FALSE(written);
  // Renaming a file over a folder fails with EISDIR, which is error 21 on Linux.
  EXPECT_EQ(written.error(), "无法保存笔记：Is a directory (os error 21)");
  EXPECT_EQ(text_of("n.md/inside"), "kept");
  // Comparing the whole listing catches a leftover temporary file under any name, not just one
  // that was expected.
  EXPECT_EQ(names(), (std::set<std::string>{"n.md"}));
}

TEST_F(NoteFiles, AWriteNeverFollowsALinkPlantedBesideTheNote) {
  // Someone who can write into the folder (a shared or synced one) plants links where a
  // temporary file could be made: one to a file of the user's, one to a name not yet there.
  const fs::path victim = temp_.path() / "victim.txt";
  const fs::path missing = temp_.path() / "created.txt";
  put("plan.md", "old");
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, at("plan.md.tmp"));
  fs::create_symlink(missing, at("new.md.tmp"));
  fs::create_symlink(victim, at(".plan.md.tmp"));

  ASSERT_TRUE(write_note_file(at("plan.md"), "edited"));
  ASSERT_TRUE(write_note_file(at("new.md"), "fresh"));
  // Stops after the temporary file is written and returns its path, so the file itself can be
  // examined before any rename.
  auto temp = write_note_temp(at("plan.md"), "draft");
  ASSERT_TRUE(temp) << temp.error();

  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_FALSE(fs::exists(missing));
  // symlink_status does not follow links, so a note that had become a link to a regular file would
  // still fail here.
  for (const char* note : {"plan.md", "new.md"}) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at(note)))) << note;
  EXPECT_EQ(text_of("plan.md"), "edited");
  EXPECT_EQ(text_of("new.md"), "fresh");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*temp)));
  // The temporary file lies beside the note, because a rename cannot cross from one file system to
  // another.
  EXPECT_EQ(temp->parent_path(), folder());
  // The three planted links are still there, untouched, next to the two notes and the one draft.
  EXPECT_EQ(names(), (std::set<std::string>{"plan.md", "new.md", "plan.md.tmp", "new.md.tmp", ".plan.md.tmp",
                                            temp->filename().string()}));
}

// The result is an errno value, with 0 for success. A name counts as taken even when it is a
// broken link.
TEST_F(NoteFiles, RenameWithoutReplaceLeavesATakenNameAlone) {
  put("a.md", "mine");
  put("b.md", "theirs");
  fs::create_symlink("nowhere", at("link.md"));
  EXPECT_EQ(rename_no_replace(at("a.md"), at("b.md")), EEXIST);
  EXPECT_EQ(rename_no_replace(at("a.md"), at("link.md")), EEXIST);
  EXPECT_EQ(text_of("b.md"), "theirs");
  EXPECT_EQ(rename_no_replace(at("a.md"), at("c.md")), 0);
  EXPECT_EQ(text_of("c.md"), "mine");
  EXPECT_FALSE(exists("a.md"));
  // The rename to "c.md" above moved the source away, so this one has nothing to rename.
  EXPECT_EQ(rename_no_replace(at("a.md"), at("d.md")), ENOENT);
}

TEST_F(NoteFiles, ReadingRefusesFoldersAndPipesWithoutBlocking) {
  fs::create_directories(at("dir.md"));
  // Opening a pipe for reading normally blocks until a writer appears, so a reader that does not
  // guard against this would hang the test here.
  ASSERT_EQ(::mkfifo(at("pipe.md").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(at("dir.md")).error(), EISDIR);
  EXPECT_EQ(read_regular_file(at("pipe.md")).error(), EINVAL);
  EXPECT_EQ(read_regular_file(at("none.md")).error(), ENOENT);
}

TEST_F(NoteFiles, LoadEntryReadsTimeAndExcerpt) {
  put("n.md", "# Head\nbody");
  // 250,000,000 ns are 250 ms, which gives the last three digits of 1'700'000'000'250 below.
  set_mtime("n.md", 1'700'000'000, 250'000'000);
  auto entry = load_note_entry(folder(), "n");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(*entry, (NoteEntry{"n", 1'700'000'000'250, "Head"}));
  // A time before 1970 is reported as 0, not as a negative number.
  set_mtime("n.md", -100);
  EXPECT_EQ(load_note_entry(folder(), "n")->modified, 0);
  // The byte 0xFF cannot occur in UTF-8, so the note is refused instead of being shown with
  // replaced characters.
  put("bad.md", "\xff\xfe");
  EXPECT_EQ(load_note_entry(folder(), "bad").error(), "无法读取笔记“bad”：stream did not contain valid UTF-8");
  EXPECT_EQ(load_note_entry(folder(), "a:b").error(), "“a:b”不是有效的笔记名称。");
}

class ImageFiles : public NotesFolderTest {
 protected:
  void SetUp() override { fs::create_directories(at("assets")); }
  fs::path assets() const { return at("assets"); }
  // Formats the fixed time in local time, as the image names do, so the expected names hold in
  // every time zone.
  std::string stamp() const {
    std::tm local{};
    ::localtime_r(&now_, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
  }
  // One fixed second for every save, which forces the name collisions these tests need.
  std::time_t now_ = 1'741'944'605;
};

TEST_F(ImageFiles, SavesInOneSecondTakeNumberedNames) {
  EXPECT_EQ(*create_image_file(assets(), now_, "png", "1"), stamp() + ".png");
  EXPECT_EQ(*create_image_file(assets(), now_, "png", "2"), stamp() + "-2.png");
  // The extension is part of the name, so the same second with "jpeg" is still free and takes no
  // number.
  EXPECT_EQ(*create_image_file(assets(), now_, "jpeg", "3"), stamp() + ".jpeg");
  EXPECT_EQ(text_of("assets/" + stamp() + ".png"), "1");
  EXPECT_EQ(text_of("assets/" + stamp() + "-2.png"), "2");
}

TEST_F(ImageFiles, ANameTakenByALinkIsNeitherFollowedNorReplaced) {
  // A broken link looks free to a check that follows links; writing through it would
  // create a file elsewhere.
  fs::create_symlink("../victim.png", assets() / (stamp() + ".png"));
  auto name = create_image_file(assets(), now_, "png", "bytes");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, stamp() + "-2.png");
  // Seen from the assets folder, "../victim.png" is a file in the notes folder, and that is where
  // a write through the link would have landed.
  EXPECT_FALSE(exists("victim.png"));
}

}  // namespace
}  // namespace zephlor::notes_test
