// The nine note commands over a throw-away notes folder, and their registration.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <future>

#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"
#include "notes/note_commands.hpp"
#include "notes/notes_folder.hpp"
#include "notes_fixture.hpp"
#include "support/scoped_env.hpp"

namespace zephlor::notes_test {
namespace {

using NoteCommands = NotesFolderTest;

// Keeps the order of the entries, because the tests compare the sorting as well as the names.
std::vector<std::string> ids_of(const std::vector<NoteEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

TEST(NotesDir, SettingOrDocumentsFolder) {
  // Stands in for the user's documents folder, so the default path does not depend on the machine.
  // U+3000, the ideographic space, counts as blank like a space or a tab, and a relative setting
  // is returned as it is.
  test::ScopedEnv docs("XDG_DOCUMENTS_DIR", "/home/u/Docs");
  EXPECT_EQ(resolve_notes_dir(""), fs::path("/home/u/Docs/Zephlor/Notes"));
  EXPECT_EQ(resolve_notes_dir(" \t\u3000"), fs::path("/home/u/Docs/Zephlor/Notes"));
  EXPECT_EQ(resolve_notes_dir("  /data/Notes  "), fs::path("/data/Notes"));
  EXPECT_EQ(resolve_notes_dir("rel/notes"), fs::path("rel/notes"));
}

TEST_F(NoteCommands, ListCreatesAMissingFolderAndAnswersEmpty) {
  // Nothing has made the folder yet, so a first start sees an empty list instead of an error.
  auto entries = notes_list(dir());
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_TRUE(entries->empty());
  EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(NoteCommands, ListSortsAndSkipsWhatIsNotANote) {
  for (const char* name : {"a.md", "B.md", "a 2.md", "old.md", "new.md"}) put(name, "# " + std::string(name));
  for (const char* name : {"a.md", "B.md", "a 2.md"}) set_mtime(name, 2000);
  set_mtime("old.md", 1000);
  set_mtime("new.md", 3000);
  // The target ends in .txt, yet the note is listed: the link's own name supplies the extension
  // and the id "via link".
  put("linked-target.txt", "target");
  fs::create_symlink("linked-target.txt", at("via link.md"));
  set_mtime("via link.md", 500);  // the link's own time; the target's counts
  set_mtime("linked-target.txt", 500);
  // Skipped without a word:
  fs::create_directories(at("x.md"));
  // The name is a valid note name, but the target is missing, so there is no file to read.
  fs::create_symlink("missing", at("broken.md"));
  put("x.txt", "t");
  put(".md", "no stem");
  put("a..md", "stem ends with a full stop");
  put(" lead.md", "leading space");
  put("bar|.md", "forbidden character");
  // 84 characters is the longest id accepted, as TheLongestNamesCanBeWritten shows, so 85 is one
  // too many.
  put(std::string(85, 'k') + ".md", "too long");
  put("\xff\xfe.md", "name is not UTF-8");
  // 0xc3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the content is not text
  // although the name is fine.
  put("binary.md", "\xc3\x28");
  put("Up.MD", "only the upper-case file: Up.md does not exist here");
  auto entries = notes_list(dir());
  ASSERT_TRUE(entries) << entries.error();
  // Newest first, and equal times by the bytes of the id: new (3000), then B, a and "a 2" (all
  // 2000), since 'B' is 0x42 and 'a' 0x61. Comparing file names instead would put "a 2.md" before
  // "a.md", because a space sorts below a full stop. old (1000) and the link (500) close the list.
  EXPECT_EQ(ids_of(*entries), (std::vector<std::string>{"new", "B", "a", "a 2", "old", "via link"}));
  // Times are given in milliseconds, so 3000 s becomes 3'000'000, and the excerpt drops the
  // heading mark of "# new.md".
  EXPECT_EQ(entries->front(), (NoteEntry{"new", 3'000'000, "new.md"}));
}

TEST_F(NoteCommands, ANoteInTwoLetterCasesOfItsExtensionIsListedOnce) {
  // Both files would get the id "x", which could then not tell them apart; the list must hold each
  // id once.
  put("x.md", "one");
  put("x.MD", "two");
  EXPECT_EQ(ids_of(*notes_list(dir())), (std::vector<std::string>{"x"}));
}

TEST_F(NoteCommands, ReadAndDeleteNeverCreateTheFolder) {
  EXPECT_EQ(note_read(dir(), "n").error(), "无法读取笔记“n”：No such file or directory (os error 2)");
  EXPECT_EQ(note_delete(dir(), "n").error(), "无法删除笔记：No such file or directory (os error 2)");
  // The id is checked before the disk is touched: with the folder missing, a lookup would have
  // reported "No such file" instead.
  EXPECT_EQ(note_read(dir(), "a/b").error(), "“a/b”不是有效的笔记名称。");
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(NoteCommands, WriteReadDeleteRoundTrip) {
  auto written = note_write(dir(), "Plan #1", "# Plan\r\nbody");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->excerpt, "Plan");
  // The text comes back byte for byte, with its "\r\n" kept.
  EXPECT_EQ(*note_read(dir(), "Plan #1"), "# Plan\r\nbody");
  // Deleting a note must leave the images in assets alone.
  put("assets/keep.png", "img");
  ASSERT_TRUE(note_delete(dir(), "Plan #1"));
  EXPECT_FALSE(exists("Plan #1.md"));
  EXPECT_TRUE(exists("assets/keep.png"));
}

TEST_F(NoteCommands, AppendJoinsWithOneEmptyLine) {
  // The result is the old text without its trailing white space, an empty line, the trimmed
  // content and one "\n". If the old text is blank, the content stands alone. Empty content is not
  // a special case: "Hello" + "\n\n" + "" + "\n" gives "Hello\n\n\n".
  struct Case {
    std::string old_text;
    std::string content;
    std::string result;
  } cases[] = {
      {"Hello\n\n\n", "  world  ", "Hello\n\nworld\n"},
      {"", "world", "world\n"},
      {" \n\t\n", "world", "world\n"},
      {"Hello", "", "Hello\n\n\n"},
  };
  for (const auto& c : cases) {
    put("n.md", c.old_text);
    auto entry = note_append(dir(), "n", c.content);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(text_of("n.md"), c.result) << "'" << c.old_text << "' + '" << c.content << "'";
  }
  // Unlike writing, appending needs an existing note and does not create one.
  EXPECT_EQ(note_append(dir(), "missing", "x").error(),
            "无法读取笔记“missing”：No such file or directory (os error 2)");
  EXPECT_FALSE(exists("missing.md"));
}

TEST_F(NoteCommands, CreateNamesTheNoteAfterItsTitle) {
  // The calls share one folder, so each sees the notes made before it: the second blank title
  // finds "Untitled" taken and gets " 2".
  EXPECT_EQ(note_create(dir(), "", "")->id, "Untitled");
  EXPECT_EQ(note_create(dir(), "  ", "second")->id, "Untitled 2");
  // Forbidden characters act as spaces, runs of spaces shrink to one and the ends are trimmed:
  // "Notes: Q3?" becomes "Notes Q3".
  EXPECT_EQ(note_create(dir(), "Notes: Q3?", "")->id, "Notes Q3");
  // NUL is a reserved device name on Windows, so the id gets " note" added, on this system too.
  EXPECT_EQ(note_create(dir(), "NUL", "x")->id, "NUL note");
  EXPECT_EQ(text_of("Untitled 2.md"), "second");
  EXPECT_FALSE(exists("Untitled 2.md.tmp"));
}

TEST_F(NoteCommands, CreateNeverWritesThroughALinkPlantedAtTheTemporaryName) {
  const fs::path victim = temp_.path() / "victim.txt";
  // The unnamed stream closes at the end of the statement, so "keep" is on disk before the note is
  // created.
  std::ofstream(victim) << "keep";
  fs::create_directories(folder());
  // The planted name is the id plus ".md.tmp". Opening it in the ordinary way would follow the
  // link and truncate the victim.
  fs::create_symlink(victim, at("未命名.md.tmp"));
  auto entry = note_create(dir(), "未命名", "");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->id, "未命名");
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("未命名.md"))));
  // The planted link is still there and no other file is left, so the note was written without
  // using or removing it.
  EXPECT_EQ(names(), (std::set<std::string>{"未命名.md", "未命名.md.tmp"}));
}

// Ids and titles up to the longest the rules allow whose file name fits the system's
// 255-byte limit: the note must be writable through every command that writes one.
TEST_F(NoteCommands, TheLongestNamesCanBeWritten) {
  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string zhong = "\xe4\xb8\xad";        // 3 bytes
  const std::string smile = "\xf0\x9f\x98\x80";  // 4 bytes
  // 84 × 3 bytes plus ".md" is exactly 255. A temporary name formed by adding ".tmp" to that would
  // take 259 bytes and be refused by the system.
  const std::string longest = repeat(zhong, 84);       // "<id>.md" is 255 bytes

  auto written = note_write(dir(), longest, "one");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->id, longest);
  auto appended = note_append(dir(), longest, "two");
  ASSERT_TRUE(appended) << appended.error();
  EXPECT_EQ(text_of(longest + ".md"), "one\n\ntwo\n");

  // The order counts, because the second and third case need the names before them to be taken.
  // Any suffix has to fit too: 63 smileys plus " 2.md" would be 257 bytes, so 62 are kept (253).
  // For "NUL." it is 4 + 60 × 4 + 5 + 3 = 252 bytes, and a 61st smiley would make 256.
  struct Case {
    std::string title;
    std::string id;
  } cases[] = {
      // 80 four-byte characters would make a 323-byte name: the id keeps the 63 that fit.
      {repeat(smile, 80), repeat(smile, 63)},
      {repeat(smile, 80), repeat(smile, 62) + " 2"},
      {repeat(smile, 80), repeat(smile, 62) + " 3"},
      {"NUL." + repeat(smile, 80), "NUL." + repeat(smile, 60) + " note"},
  };
  for (const auto& c : cases) {
    auto created = note_create(dir(), c.title, "body");
    ASSERT_TRUE(created) << c.id << ": " << created.error();
    EXPECT_EQ(created->id, c.id);
    EXPECT_EQ(text_of(c.id + ".md"), "body") << c.id;
  }
  EXPECT_EQ(names().size(), std::size(cases) + 1);  // no temporary file left
}

TEST_F(NoteCommands, CreateRefusesAnIdMadeTooLongAndWritesNothing) {
  // The title has 80 characters and counts as the reserved name "con" in spite of what follows the
  // full stop. Adding " note" makes 85, one over the limit, and the error quotes that id rather
  // than the title.
  const std::string title = "con." + std::string(76, 'x');
  const std::string id = title + " note";
  EXPECT_EQ(note_create(dir(), title, "x").error(), "“" + id + "”不是有效的笔记名称。");
  EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(NoteCommands, CreateNeverReplacesANameThatIsTaken) {
  // A link whose target is missing looks free to a check that follows links; a rename
  // that replaces would put the note in its place.
  fs::create_directories(folder());
  fs::create_symlink("elsewhere.md", at("Untitled.md"));
  auto entry = note_create(dir(), "", "mine");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->id, "Untitled 2");
  // symlink status is asked of the link itself; had the note been renamed over it, a regular file
  // would be here.
  EXPECT_TRUE(fs::is_symlink(at("Untitled.md")));
}

TEST_F(NoteCommands, RenameTable) {
  put("plan.md", "p");
  // Each line works on the result of the one before. The same id is accepted and changes nothing,
  // and a change of letter case is a real rename without a number, because the only file in the
  // way is the note itself.
  EXPECT_EQ(note_rename(dir(), "plan", "plan")->id, "plan");
  EXPECT_EQ(note_rename(dir(), "plan", "Plan")->id, "Plan");
  EXPECT_FALSE(exists("plan.md"));
  put("other.md", "o");
  EXPECT_EQ(note_rename(dir(), "Plan", "other")->id, "other 2");
  // The new name is cleaned like a title, so "a/b" becomes "a b". The old id in the last line is
  // not cleaned: "a:b" is refused as it stands.
  EXPECT_EQ(note_rename(dir(), "other 2", "a/b")->id, "a b");
  EXPECT_EQ(text_of("a b.md"), "p");
  EXPECT_EQ(text_of("other.md"), "o");
  EXPECT_EQ(note_rename(dir(), "gone", "x").error(), "无法重命名笔记：No such file or directory (os error 2)");
  EXPECT_EQ(note_rename(dir(), "a:b", "x").error(), "“a:b”不是有效的笔记名称。");
}

TEST_F(NoteCommands, ACaseOnlyRenameNeverOverwritesAnotherNote) {
  put("plan.md", "lower");
  // Here "Plan" belongs to another file, so the exception for a change of case must not apply and
  // the note gets " 2".
  put("Plan.md", "upper");  // a different file on a case-sensitive file system
  auto entry = note_rename(dir(), "plan", "Plan");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->id, "Plan 2");
  EXPECT_EQ(text_of("Plan.md"), "upper");
  EXPECT_EQ(text_of("Plan 2.md"), "lower");
}

TEST_F(NoteCommands, RenameNeverReplacesANameThatIsTaken) {
  put("a.md", "a");
  fs::create_symlink("nowhere.md", at("b.md"));
  EXPECT_EQ(note_rename(dir(), "a", "b")->id, "b 2");
  EXPECT_TRUE(fs::is_symlink(at("b.md")));
}

// A missing extension leaves the header out, whereas "" sends it empty. The two end differently:
// the first is stored as png, the second is rejected.
RawPayload image(std::string bytes, std::optional<std::string> extension) {
  RawPayload payload{std::move(bytes), {}};
  if (extension) payload.headers["x-extension"] = *extension;
  return payload;
}

TEST_F(NoteCommands, ImageSizeAndExtensionRules) {
  const std::time_t now = std::time(nullptr);
  EXPECT_EQ(note_save_image(dir(), nullptr, now).error(), "图片应以二进制数据传入。");
  auto empty = image("", "png");
  EXPECT_EQ(note_save_image(dir(), &empty, now).error(), "图片不能超过 20 MB。");
  auto too_big = image(std::string(kMaxNoteImageBytes + 1, 'x'), "png");
  EXPECT_EQ(note_save_image(dir(), &too_big, now).error(), "图片不能超过 20 MB。");
  // The refusals above come before the folder is created, so a rejected image leaves no trace.
  EXPECT_FALSE(fs::exists(folder()));
  auto largest = image(std::string(kMaxNoteImageBytes, 'x'), "png");
  EXPECT_TRUE(note_save_image(dir(), &largest, now));

  // The extension is lower-cased but not trimmed or translated: "PNG" is stored as .png, "jpeg"
  // stays .jpeg, and " png" is rejected with its space shown.
  struct Case {
    std::optional<std::string> header;
    std::string outcome;  // the extension stored, or the rejection
  } cases[] = {
      {"PNG", ".png"},
      {"jpeg", ".jpeg"},
      {"Svg", ".svg"},
      {std::nullopt, ".png"},
      {"\xc3\xa9", ".png"},  // not plain ASCII: taken as png
      {"bmp", "不支持的图片类型 .bmp。"},
      {" png", "不支持的图片类型 . png。"},
      {"", "不支持的图片类型 .。"},
  };
  for (const auto& c : cases) {
    auto payload = image("bytes", c.header);
    auto saved = note_save_image(dir(), &payload, now);
    // A leading full stop marks an outcome as a stored extension. The .png cases share `now` with
    // the largest image saved above, so reading the file back shows that the returned path leads
    // to these bytes and not to the earlier ones.
    if (c.outcome.starts_with(".")) {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_TRUE(saved->starts_with("assets/") && saved->ends_with(c.outcome)) << *saved;
      EXPECT_EQ(text_of(*saved), "bytes");
    } else {
      EXPECT_EQ(saved.ok() ? *saved : saved.error(), c.outcome);
    }
  }
}

// Records what would be opened without starting a program. The target is noted before the failure
// is returned, so failed attempts are recorded as well.
class FakeOpener : public platform::Opener {
 public:
  Status<> open(const std::string& target) override {
    opened.push_back(target);
    if (fail) return make_err("No such file or directory (os error 2)");
    return ok_status();
  }
  std::vector<std::string> opened;
  bool fail = false;
};

TEST_F(NoteCommands, OpenFolderCreatesItAndHandsItToTheOpener) {
  FakeOpener opener;
  ASSERT_TRUE(notes_open_folder(dir(), opener));
  EXPECT_EQ(opener.opened, std::vector<std::string>{dir()});
  EXPECT_TRUE(fs::is_directory(folder()));
  opener.fail = true;
  EXPECT_EQ(notes_open_folder(dir(), opener).error(), "无法打开 " + dir() + "：No such file or directory (os error 2)");
}

TEST_F(NoteCommands, RegisteredCommandsReadTheFolderFromTheState) {
  AppHandle app;
  TaskPool pool("notes-test");
  Dispatcher dispatcher(app, pool);
  auto opener = std::make_shared<FakeOpener>();
  register_note_commands(dispatcher, opener);
  // Turns the callback into a plain return value. The reply may arrive from a pool thread, so the
  // helper waits on a future; that wait also keeps the captured promise alive until it is set.
  // Rejections get the prefix "rejected ", which lets one string comparison cover both outcomes.
  auto call = [&](std::string command, nlohmann::json args, std::optional<RawPayload> raw = std::nullopt) {
    std::promise<CommandReply> reply;
    EXPECT_TRUE(dispatcher.handle(IpcCall{command, std::move(args), std::move(raw), nullptr,
                                          [&](CommandReply r) { reply.set_value(std::move(r)); }}));
    auto r = reply.get_future().get();
    return r.ok() ? r->text : "rejected " + r.error().text;
  };
  // The commands are registered before a state exists. Calling one then must give a rejection, of
  // which the first 30 characters are compared.
  EXPECT_EQ(call("notes_list", nlohmann::json::object()).substr(0, 30), "rejected \"state not managed fo");

  auto state = std::make_shared<AppState>();
  state->settings = std::make_shared<Guarded<Settings>>();
  // The blanks around the path must be gone by the time the opener receives it, as the check near
  // the end shows.
  state->settings->value.notes.dir = "  " + dir() + "  ";
  app.manage(state);
  put("n.md", "# One");
  set_mtime("n.md", 7);
  EXPECT_EQ(call("notes_list", {}), R"([{"id":"n","modified":7000,"excerpt":"One"}])");
  EXPECT_EQ(call("note_read", {{"id", "n"}}), R"("# One")");
  EXPECT_EQ(call("note_write", {{"id", "n"}}),
            R"(rejected "invalid args `content` for command `note_write`: command note_write missing required key content")");
  // JSON arguments are no substitute for a binary body: the command sees no payload and answers as
  // for a null one.
  EXPECT_EQ(call("note_save_image", {{"bytes", "x"}}), R"(rejected "图片应以二进制数据传入。")");
  EXPECT_TRUE(call("note_save_image", nullptr, image("x", "gif")).ends_with(".gif\""));
  // A command with nothing to return answers with the JSON text null.
  EXPECT_EQ(call("notes_open_folder", {}), "null");
  EXPECT_EQ(opener->opened, std::vector<std::string>{dir()});
  EXPECT_EQ(call("note_delete", {{"id", "n"}}), "null");
}

}  // namespace
}  // namespace zephlor::notes_test
