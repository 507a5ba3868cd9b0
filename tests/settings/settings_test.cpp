// The settings file, its defaults, the IPC argument and the get_settings reply.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <functional>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/settings.hpp"

namespace zephlor {
namespace {
namespace fs = std::filesystem;

// Checks the settings code from the stored bytes up to the IPC texts: where the file lives, what
// reading accepts, how a save replaces the file and who may open it. Most tests use a fixture that
// points the data folder at a new temporary one, so paths, loads and saves go there through the
// environment. Work that could hang, or that must give up root, runs in a forked child and comes
// back as a word. Reading falls back to the defaults, while writing reports its error. The final
// two tests need no file.
constexpr const char* kDefaultFile =
    "{\n"
    "  \"ai\": {\n"
    "    \"proxy\": \"\",\n"
    "    \"use_proxy\": false\n"
    "  },\n"
    "  \"bridge\": {\n"
    "    \"progid\": \"\",\n"
    "    \"pid\": 0,\n"
    "    \"python\": \"\",\n"
    "    \"creo_vbapi\": \"\"\n"
    "  },\n"
    "  \"notes\": {\n"
    "    \"dir\": \"\"\n"
    "  }\n"
    "}";

// Returns the bytes unchanged, so line ends and encodings can be compared exactly. A file that
// cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Gives the permission bits alone, without the file type. A failed stat leaves the zeroed struct,
// so a missing path reads as mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Runs `work` in a child process, so that a hang or an uncaught exception shows up as a
// failure instead of a stuck or aborted test run. "ok" when `work` returned true.
std::string outcome_in_child(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(5);  // only a hang ever waits this long
    // Both ways out use _exit, which skips exit handlers and does not flush the output buffers
    // copied from the parent, so the runner's text is not printed twice.
    try {
      ::_exit(work() ? 0 : 1);
    } catch (...) {
      ::_exit(2);  // never back into the test runner from the child
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit codes 0, 1 and 2 pick the three words in order. The min keeps a larger code inside the
  // array, so it also reads as "threw".
  if (WIFEXITED(status)) return std::array{"ok", "wrong result", "threw"}[std::min(WEXITSTATUS(status), 2)];
  // The alarm's signal is not handled in the child, so it ends the process, and that signal tells
  // a hang from a crash.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "hung";
  return "crashed";
}

// Points the application data folder at a fresh temporary folder for each test.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zephlor-settings-XXXXXX";
    root_ = mkdtemp(pattern);
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old != nullptr) old_data_home_ = old;
    // The data folder itself is not created here, so tests can see whether the code under test
    // makes it.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means the variable was not set at all. That differs from being set to an
    // empty string, so it is unset again rather than restored as empty.
    if (old_data_home_) setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    // Deleting the entries needs write and search rights on the root folder, which a test may have
    // changed.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  fs::path root_;
  std::optional<std::string> old_data_home_;
};

// Gives every stored member a value other than its default, so a lost one shows up in a
// comparison. The pid is the largest 32-bit value, and the strings hold backslashes, quotes, a tab
// and multi-byte UTF-8 to exercise escaping. The in-memory members stay empty.
Settings sample() {
  Settings s;
  s.ai.proxy = "http://user:pw@proxy:8080";
  s.ai.use_proxy = true;
  s.bridge.progid = "FloEFD.Application";
  s.bridge.pid = 4294967295u;
  s.bridge.python = "C:\\Python\\python.exe";
  s.bridge.creo_vbapi = "D:/Creo \"9\"/vbapi";
  s.notes.dir = "\xE7\xAC\x94\xE8\xAE\xB0\tdir";
  return s;
}

TEST_F(SettingsFile, FolderFollowsTheDataHomeAndLoadingCreatesNothing) {
  EXPECT_EQ(app_data_dir(), root_ / "data" / "Zephlor");
  EXPECT_EQ(settings_path(), root_ / "data" / "Zephlor" / "settings.json");
  EXPECT_EQ(load_settings(), Settings{});
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(SettingsFile, ReadingRulesGiveDefaultsOrTheWholeRecord) {
  Settings proxy_only;
  proxy_only.ai.proxy = "127.0.0.1:3128";
  proxy_only.ai.use_proxy = true;
  Settings with_pid;
  with_pid.bridge.pid = 42;
  struct Case {
    std::string text;
    Settings expected;
  };
  // The pid cases mark the accepted range: 4294967296 is one more than 32 bits can hold, and 1.0
  // and 1e2 are refused for being written as floating-point numbers although their values are
  // whole. A member with a bad value is not replaced by its own default; the whole record falls
  // back.
  const Case cases[] = {
      {"{}", Settings{}},
      {"{\"ai\":{}}", Settings{}},
      {"{\"ai\":{\"proxy\":\"127.0.0.1:3128\",\"use_proxy\":true}}", proxy_only},
      // Extra members, the in-memory ones among them, are skipped.
      {"{\"ai\":{\"proxy\":\"127.0.0.1:3128\",\"use_proxy\":true,\"api_key\":\"k\",\"model\":\"m\"},"
       "\"theme\":{\"deep\":[1,{\"x\":null}]}}",
       proxy_only},
      {" \r\n{\"bridge\":{\"pid\":42}}\n\t", with_pid},
      // Each of these spoils the whole record, valid members included.
      {"{\"ai\":{\"proxy\":\"127.0.0.1:3128\"},\"bridge\":{\"pid\":-1}}", Settings{}},
      {"{\"bridge\":{\"pid\":4294967296}}", Settings{}},
      {"{\"bridge\":{\"pid\":1.0}}", Settings{}},
      {"{\"bridge\":{\"pid\":1e2}}", Settings{}},
      {"{\"bridge\":{\"pid\":\"42\"}}", Settings{}},
      {"{\"ai\":{\"proxy\":\"127.0.0.1:3128\",\"use_proxy\":\"yes\"}}", Settings{}},
      {"{\"ai\":{\"proxy\":null}}", Settings{}},
      {"{\"notes\":[]}", Settings{}},
      {"{\"bridge\":{\"pid\":42}}x", Settings{}},
      {"{\"ai\":{\"proxy\":\"a\",\"proxy\":\"b\"}}", Settings{}},
      {"\xEF\xBB\xBF{}", Settings{}},
      {"{\"notes\":{\"dir\":\"\xFF\"}}", Settings{}},
      {"[]", Settings{}},
      {"", Settings{}},
      {std::string(200, '[') + std::string(200, ']'), Settings{}},
  };
  // Loading does not create the folder, so the test has to.
  fs::create_directories(*app_data_dir());
  for (const auto& c : cases) {
    write_file(*settings_path(), c.text);
    EXPECT_EQ(load_settings(), c.expected) << c.text;
    EXPECT_EQ(read_file(*settings_path()), c.text) << "the file is left as it was";
  }
}

// Whatever stands in the file's place, start-up gets the defaults at once.
TEST_F(SettingsFile, AFolderOrSpecialFileInItsPlaceGivesTheDefaults) {
  // The make function puts one kind of object at the given path, whose parent folder already
  // exists.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool needs_non_root = false;
  };
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so a plain
  // read of either would hang. The links check that the target's type counts, not just that of the
  // path itself.
  const Case cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to a FIFO",
       [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p.string() + ".fifo", p);
       }},
      {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p); }},
      {"a file nobody may read",
       [](const fs::path& p) {
         // The content is valid and has a pid of 7, so a read that did succeed would differ from
         // the defaults and be noticed.
         write_file(p, R"({"bridge":{"pid":7}})");
         fs::permissions(p, fs::perms::none);
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root reads it anyway
    // Each case gets a folder of its own, so what one leaves behind cannot affect the next.
    const fs::path file = root_ / ("case" + std::to_string(n++)) / "settings.json";
    fs::create_directories(file.parent_path());
    c.make(file);
    EXPECT_EQ(outcome_in_child([&] { return load_settings_from(file) == Settings{}; }), "ok") << c.what;
  }
}

TEST_F(SettingsFile, DuplicateAndNestingErrorsAreNamed) {
  // Columns count from 1 and point at the last character read. Here that is 26, the closing quote
  // of the second key; in the next check 19 is the last digit of the number.
  EXPECT_EQ(settings_from_json("{\"ai\":{\"proxy\":\"a\",\"proxy\":\"b\"}}").error(),
            "duplicate field `proxy` at line 1 column 26");
  EXPECT_EQ(settings_from_json("{\"bridge\":{\"pid\":-1}}").error(),
            "invalid value: integer `-1`, expected u32 at line 1 column 19");
  EXPECT_EQ(settings_from_json("{\"notes\":5}").error(), "invalid type: integer `5`, expected struct NotesSettings at line 1 column 10");
  // The document's own object is the first of at most 127 levels.
  std::string ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  // The object and 126 arrays make 127 levels, which pass. One more array is refused at its
  // opening bracket: five characters come before the arrays, so the 127th bracket is at column
  // 132.
  std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(settings_from_json(ok).ok());
  EXPECT_EQ(settings_from_json(deep).error(), "recursion limit exceeded at line 1 column 132");
}

TEST_F(SettingsFile, WritesTheExactPrettyFileOwnerOnly) {
  ASSERT_TRUE(write_settings(Settings{}).ok());
  // The comparison covers every byte, so the indent, the member order and the lack of a final
  // newline are all fixed.
  EXPECT_EQ(read_file(*settings_path()), kDefaultFile);
  EXPECT_EQ(mode_of(*app_data_dir()), 0700u);
  EXPECT_EQ(mode_of(*settings_path()), 0600u);
  EXPECT_FALSE(fs::exists(*app_data_dir() / "settings.json.tmp"));

  Settings s = sample();
  s.ai.api_key = "secret";
  s.ai.device_id = "dev";
  ASSERT_TRUE(write_settings(s).ok());
  std::string text = read_file(*settings_path());
  EXPECT_EQ(text.find("secret"), std::string::npos) << "in-memory members are never stored";
  EXPECT_NE(text.find("\"creo_vbapi\": \"D:/Creo \\\"9\\\"/vbapi\""), std::string::npos);
  // The tab is stored as an escape, while the multi-byte characters are stored as they are.
  EXPECT_NE(text.find("\"dir\": \"\xE7\xAC\x94\xE8\xAE\xB0\\tdir\""), std::string::npos);
  // Compared with a fresh sample, not with s: the key and device id set above must come back
  // empty.
  EXPECT_EQ(load_settings(), sample());
}

TEST_F(SettingsFile, FailedRenameKeepsTheOldFileAndLeavesNoTemporaryOne) {
  // A non-empty folder in place of the file makes the final rename fail.
  fs::path target = root_ / "blocked" / "settings.json";
  fs::create_directories(target / "old");
  write_file(target / "old" / "keep", "old");
  auto result = write_settings_to(target, sample());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(target / "old" / "keep"), "old");
  // The one entry left is the blocking folder, so a temporary file under any name would be caught.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "blocked"), fs::directory_iterator()), 1);
}

TEST_F(SettingsFile, ASaveNeverWritesThroughALinkInTheFolder) {
  const fs::path victim = root_ / "victim";
  write_file(victim, "keep");
  fs::path target = root_ / "own" / "settings.json";
  fs::create_directories(target.parent_path());
  // Puts a link where a temporary file with a predictable name would go. Opening that name for
  // writing in the ordinary way would follow the link and overwrite the victim.
  fs::create_symlink(victim, root_ / "own" / "settings.json.tmp");
  ASSERT_TRUE(write_settings_to(target, sample()).ok());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(load_settings_from(target), sample());
  // The link is still there, so the save neither followed it nor removed it to make room.
  EXPECT_TRUE(fs::is_symlink(root_ / "own" / "settings.json.tmp"));
}

TEST_F(SettingsFile, FolderThatCannotBeMadeIsReported) {
  // A regular file stands where a parent folder is needed, so the folders below it cannot be made.
  write_file(root_ / "plainfile", "x");
  auto result = write_settings_to(root_ / "plainfile" / "sub" / "settings.json", Settings{});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
}

TEST_F(SettingsFile, ConcurrentSavesLeaveOneCompleteFile) {
  std::vector<Settings> versions(4);
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // Each version has its own letter and length, from 2000 to 11000 characters, and its index as
    // pid. A file mixed from two saves could not equal any of them.
    versions[i].ai.proxy = std::string(2000 + i * 3000, static_cast<char>('a' + i));
    versions[i].bridge.pid = static_cast<std::uint32_t>(i);
  }
  std::vector<std::thread> writers;
  // Each thread adds to its own element, so the counts need no lock; they are read after the
  // joins.
  std::vector<int> failures(versions.size(), 0);
  for (std::size_t i = 0; i < versions.size(); ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) failures[i] += write_settings(versions[i]).ok() ? 0 : 1;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, std::vector<int>(versions.size(), 0));
  Settings loaded = load_settings();
  EXPECT_LT(loaded.bridge.pid, versions.size());
  // The pid tells which save came last, and any of them may. Defaults would also show pid 0, but
  // their empty proxy would fail this comparison.
  EXPECT_EQ(loaded, versions[loaded.bridge.pid]);
  EXPECT_FALSE(fs::exists(*app_data_dir() / "settings.json.tmp"));
}

TEST_F(SettingsFile, DataFolderIsMadeOwnerOnlyWithItsParents) {
  // None of these three folders exists yet, so the call has to make the parents too.
  fs::path dir = root_ / "a" / "b" / "Zephlor";
  ASSERT_TRUE(create_app_data_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(create_app_data_dir(dir).ok()) << "an existing folder is fine";
}

TEST_F(SettingsFile, AnOpenDataFolderOfOursIsClosedAgain) {
  const fs::path dir = root_ / "data" / "Zephlor";
  fs::create_directories(dir / "logs");
  // This is mode 0755, open for others to list and enter, and the call must narrow it to 0700.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(create_app_data_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(fs::exists(dir / "logs")) << "what is inside stays";
}

// A user with no home and no private temporary folder gets no data folder at all; the
// shared temporary folder is never used in its place.
TEST_F(SettingsFile, NoPrivateFolderMeansNoDataFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a user without a home";
  constexpr uid_t kStranger = 54321;  // no passwd entry, so no home either
  const fs::path shared = root_ / "tmp";
  // Occupies a per-user name in the shared folder with a folder that the stranger does not own.
  fs::create_directories(shared / ("zephlor-" + std::to_string(kStranger)));  // taken by root
  // The folder from mkdtemp is open to its owner alone. Opening it, and the shared one, lets the
  // stranger reach and write there, so a refusal cannot be put down to missing rights.
  fs::permissions(root_, fs::perms::all);
  fs::permissions(shared, fs::perms::all);
  write_file(root_ / "not-a-folder", "x");
  for (const fs::path& tmpdir : {shared, root_ / "not-a-folder"}) {
    // The environment changes and the switch of user stay in the child. In this process, root
    // could not be regained after setuid.
    const std::string outcome = outcome_in_child([&] {
      ::unsetenv("HOME");
      ::unsetenv("XDG_DATA_HOME");
      ::unsetenv("XDG_RUNTIME_DIR");
      ::setenv("TMPDIR", tmpdir.c_str(), 1);
      if (::setuid(kStranger) != 0) return false;
      auto saved = write_settings(sample());
      // The lookups, the load and the save must all agree: no paths, defaults on reading, and the
      // fixed text as the error on writing.
      return !app_data_dir() && !settings_path() && load_settings() == Settings{} && !saved.ok() &&
             saved.error() == kNoDataFolderText;
    });
    EXPECT_EQ(outcome, "ok") << tmpdir;
  }
  EXPECT_FALSE(fs::exists(shared / "Zephlor"));
}

TEST(SettingsArgument, ReadsTheIpcFormOrRejectsWithTheFrameworkText) {
  struct Case {
    const char* arguments;  // nullptr: a bytes payload
    std::string error;      // empty: accepted
  };
  // These errors carry no line or column, unlike those from the file text, because the argument
  // arrives as parsed JSON. Extra members beside the settings key are accepted.
  const Case cases[] = {
      {R"({"settings":{}})", ""},
      {R"({"settings":{"ai":{"api_key":"k","proxy":"p","use_proxy":true}},"other":1})", ""},
      {nullptr,
       "invalid args `settings` for command `save_settings`: command save_settings expected a value for key settings "
       "but the IPC call used a bytes payload"},
      {R"({})", "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
      {R"({"settings":{"bridge":{"pid":"7"}}})",
       "invalid args `settings` for command `save_settings`: invalid type: string \"7\", expected u32"},
      {R"({"settings":{"bridge":{"pid":-1}}})",
       "invalid args `settings` for command `save_settings`: invalid value: integer `-1`, expected u32"},
      {R"({"settings":null})",
       "invalid args `settings` for command `save_settings`: invalid type: null, expected struct Settings"},
      {R"({"settings":{"ai":[]}})",
       "invalid args `settings` for command `save_settings`: invalid type: sequence, expected struct AiSettings"},
  };
  for (const auto& c : cases) {
    std::optional<nlohmann::json> args;
    if (c.arguments != nullptr) args = nlohmann::json::parse(c.arguments);
    // A null pointer stands for the bytes payload, which has no JSON to look into.
    auto r = read_settings_argument("save_settings", args ? &*args : nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // One accepted case sends an api_key, and it must be dropped rather than taken over.
      EXPECT_TRUE(r->ai.api_key.empty());
    } else {
      ASSERT_FALSE(r.ok()) << (c.arguments ? c.arguments : "bytes");
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SettingsReply, CompactReplyAndDeepCopy) {
  EXPECT_EQ(get_settings_reply_json(Settings{}),
            R"({"settings":{"ai":{"proxy":"","use_proxy":false},"bridge":{"progid":"","pid":0,"python":"","creo_vbapi":""},"notes":{"dir":""}}})");
  // A failed load passes its own text through to the reply unchanged.
  Result<Settings> failed = make_err(std::string("读取失败"));
  EXPECT_EQ(get_settings_reply(failed).error(), "读取失败");
  Settings s = sample();
  s.ai.model = "m";
  Settings copy = clone_settings(s);
  // Changing the source after the copy shows that the two share no string. The copy also keeps the
  // in-memory model.
  s.ai.proxy.clear();
  EXPECT_EQ(copy.ai.proxy, sample().ai.proxy);
  EXPECT_EQ(copy.ai.model, "m");
  auto reply = get_settings_reply(copy);
  ASSERT_TRUE(reply.ok());
  // The copy's model is left out of the reply, so reading the reply back gives the plain sample
  // again.
  EXPECT_EQ(settings_from_value(nlohmann::json::parse(*reply)["settings"]).value(), sample());
}

}  // namespace
}  // namespace zephlor
