// AI connection values, the client factory on settings, and the failure texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/ai_connection.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/scoped_env.hpp"

namespace zephlor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using ::zephlor::test::ScopedEnv;

// A private temporary folder, removed afterwards.
class TempDir : public ::zephlor::test::TempDir {
 public:
  TempDir() : ::zephlor::test::TempDir("zephlor-ai") {}
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A lower-case version-4 UUID: 8-4-4-4-12 hex digits, version 4, variant 10xx.
bool is_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
    // The four separator places take only a dash, all other places only a hex digit; an upper-case
    // "A" therefore fails.
    if (dash ? s[i] != '-' : !hex) return false;
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where 8, 9, a
  // and b are the hex digits whose top two bits are 10.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// The host keeps its port, letter case and IPv6 brackets, while outer spaces, scheme and path go.
// With two "://" the part after the last one counts, and an address with nothing behind its scheme
// gives "https:" rather than an empty text.
TEST(ApiHost, Table) {
  struct Case { const char* in; const char* out; };
  for (const Case& c : {Case{"", ""}, Case{"https://", "https:"}, Case{"https:///", "https:"},
                        Case{"https://api.example.com:8443/v1/", "api.example.com:8443"},
                        Case{"  HTTPS://Host.Example/ai//  ", "Host.Example"},
                        Case{"api.example.com/v1", "api.example.com"},
                        Case{"http://proxy://inner.example/x", "inner.example"},
                        Case{"http://[::1]:8080/x", "[::1]:8080"}})
    EXPECT_EQ(api_host(c.in), c.out) << c.in;
}

// Only a string at error.message is taken out, and then exactly as it stands, even empty or
// padded. Any other shape, a number in its place or JSON cut short gives the whole body with its
// outer white space trimmed.
TEST(ErrorBodyMessage, Table) {
  struct Case { const char* body; const char* out; };
  for (const Case& c : {
           Case{R"({"error":{"message":"Invalid key","type":"auth"}})", "Invalid key"},
           Case{R"({"error":{"message":""}})", ""},
           Case{R"( {"error":{"message":"  spaced  "}} )", "  spaced  "},
           Case{R"({"error":"just text"})", R"({"error":"just text"})"},
           Case{R"({"message":"top level"})", R"({"message":"top level"})"},
           Case{R"({"error":{"message":5}})", R"({"error":{"message":5}})"},
           Case{"  [1,2]\n", "[1,2]"},
           Case{"\n  Bad gateway  \n", "Bad gateway"},
           Case{"  \t\n ", ""},
           Case{"", ""},
           Case{"{\"error\":", "{\"error\":"},
       })
    EXPECT_EQ(error_body_message(c.body), c.out) << c.body;
}

// A service of the user's own is named by host and port, the built-in one by a fixed name, so its
// gateway's host does not stand in for it.
TEST(MissingKeyMessage, NamesTheService) {
  AiSettings other;
  other.provider = "openai";
  other.base_url = "https://api.other.example:8080/v1/";
  EXPECT_EQ(missing_key_message(other), "尚未为 api.other.example:8080 配置 API 密钥，请在设置中添加。");
  AiSettings builtin;
  builtin.provider = "builtin";
  builtin.base_url = "https://x.example/api/zephlor/ai";
  EXPECT_THAT(missing_key_message(builtin), StartsWith("AI 服务"));
  EXPECT_EQ(ai_service_name(builtin), "AI 服务");
  EXPECT_EQ(ai_service_name(other), "api.other.example:8080");
}

TEST(BuiltinAiSettings, FillsTheRunTimeValues) {
  // The trailing slash and space must be gone before the path is appended, or the address below
  // would hold a double slash or a blank.
  ScopedEnv site("ZEPHLOR_SITE_URL", "https://gateway.example/ ");
  AiSettings saved;
  saved.proxy = "  127.0.0.1:7890 \t";
  saved.use_proxy = true;
  saved.api_key = "ignored";
  // Key and model are filled with values that must lose: the key comes from the second argument
  // and the model is fixed for the built-in service.
  saved.model = "ignored";
  {
    AiSettings ai = builtin_ai_settings(saved, " sk-test ");
    EXPECT_EQ(ai.api_key, " sk-test ");  // sent as held; the blank test trims
    EXPECT_EQ(ai.base_url, "https://gateway.example/api/zephlor/ai");
    EXPECT_EQ(ai.model, "zephlor");
    EXPECT_EQ(ai.provider, "builtin");
    EXPECT_EQ(ai.proxy, "127.0.0.1:7890");
    EXPECT_TRUE(ai.use_proxy);
    EXPECT_EQ(saved.proxy, "  127.0.0.1:7890 \t");  // the saved section is untouched
  }
}

// The key is read once and leaves the environment, so no child process started after it
// (the bridge, the web processes, whatever the opener starts) inherits it.
TEST(AccessKey, TakenOutOfTheEnvironmentBeforeAnyChildStarts) {
  struct Case {
    std::optional<std::string> env;
    std::string key;
  };
  // A key with a line break in it is dropped whole, not trimmed: "key\n" gives "", whereas the
  // blanks around " sk-test " stay.
  for (const Case& c : {Case{" sk-test ", " sk-test "}, Case{std::nullopt, ""}, Case{"a\r\nX: y", ""},
                        Case{"key\n", ""}}) {
    ScopedEnv key("ZEPHLOR_API_KEY", c.env);
    EXPECT_EQ(take_access_key_from_environment(), c.key);
    // This holds for the refused keys as well: the variable goes even when its value is not used.
    EXPECT_EQ(std::getenv("ZEPHLOR_API_KEY"), nullptr);
    platform::SpawnRequest request;
    request.program = "/bin/sh";
    // The shell form ${NAME-absent} prints "absent" only for an unset variable. One set to an
    // empty text would print nothing, so clearing the value alone would not pass.
    request.args = {"-c", "printf %s \"${ZEPHLOR_API_KEY-absent}\""};
    auto child = platform::spawn_child(request);
    ASSERT_TRUE(child.ok()) << child.error();
    auto out = (*child)->take_stdout();
    std::string seen;
    char buffer[64];
    // A read of zero bytes is the end of the output. Reading up to it before wait() keeps the
    // child from stalling on a full pipe.
    while (auto got = out->read_some(buffer, sizeof buffer)) {
      if (*got == 0) break;
      seen.append(buffer, *got);
    }
    (*child)->wait();
    EXPECT_EQ(seen, "absent");
  }
}

TEST(DeviceId, MadeOnceOwnerOnlyAndKept) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "Zephlor";
  std::string id = load_or_create_device_id(dir);
  ASSERT_TRUE(is_uuid(id)) << id;
  EXPECT_EQ(read_file(dir / "device-id"), id);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "device-id").c_str(), &st), 0);
  // The mask drops the file-type bits that stat puts in the same field, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second call must find the stored id; making another would change the device's identity
  // from one call to the next.
  EXPECT_EQ(load_or_create_device_id(dir), id);
  EXPECT_EQ(fs::directory_iterator(dir)->path().filename(), "device-id");  // no temporary left
}

TEST(DeviceId, ExistingFileContents) {
  // A blank file counts as having no id and is overwritten with a new one. Text is used with its
  // outer white space trimmed, but a line break inside it gives an empty id, not a fresh one.
  struct Case { std::string contents; std::optional<std::string> expected; };  // nullopt: a new id
  for (const Case& c : {Case{"  my-id \n", "my-id"}, Case{"a\r\nb", ""}, Case{"", std::nullopt},
                        Case{" \n", std::nullopt}}) {
    TempDir tmp;
    write_file(tmp.path() / "device-id", c.contents);
    std::string id = load_or_create_device_id(tmp.path());
    if (c.expected) {
      EXPECT_EQ(id, *c.expected) << c.contents;
    } else {
      EXPECT_TRUE(is_uuid(id)) << id;
      EXPECT_EQ(read_file(tmp.path() / "device-id"), id);
    }
  }
}

TEST(DeviceId, UnwritableFolderGivesNoId) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir tmp;
  // Without the write bit the folder can be searched but no file made in it. The caller gets an
  // empty id, not an error.
  fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(load_or_create_device_id(tmp.path()), "");
}

TEST(DeviceId, AFailureIsTriedAgainAndAnIdIsKeptForTheRun) {
  TempDir tmp;
  // A plain file in the middle of a path makes creating the folder fail for every user, root
  // included, so no skip is needed here.
  write_file(tmp.path() / "blocker", "");  // a file where the folder should be
  DeviceIdCache cache;
  // The empty result must not be cached, or the next call, with a usable folder, would return it
  // again.
  EXPECT_EQ(cache.get(tmp.path() / "blocker" / "Zephlor"), "");
  const std::string id = cache.get(tmp.path() / "Zephlor");
  ASSERT_TRUE(is_uuid(id)) << id;
  // Once an id is held the folder argument no longer matters, and the folder is not even created.
  EXPECT_EQ(cache.get(tmp.path() / "Other"), id);
  EXPECT_FALSE(fs::exists(tmp.path() / "Other"));
}

// The device id is kept for the run once made, so the whole binary keeps its application data
// in a temporary folder rather than the user's.
class TempDataHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace();
    env_.emplace("XDG_DATA_HOME", dir_->path().string());
  }
  void TearDown() override {
    // The variable is put back before the folder goes, so it never names a deleted folder.
    env_.reset();
    dir_.reset();
  }

 private:
  // Optional, because the object is built during static initialisation while the folder should
  // appear only in SetUp.
  std::optional<TempDir> dir_;
  std::optional<ScopedEnv> env_;
};
// GoogleTest takes ownership of the environment and deletes it. Registering from an initialiser
// gets it in before the tests run; the variable itself is never read.
[[maybe_unused]] ::testing::Environment* const temp_data_home =
    ::testing::AddGlobalTestEnvironment(new TempDataHome);

TEST(DeviceId, BuiltinSettingsUseTheApplicationDataFolder) {
  // An earlier test may already have made the id for this run. It was made under the same
  // temporary data home, so the file read below still matches.
  std::string id = builtin_ai_settings({}, "").device_id;
  ASSERT_TRUE(is_uuid(id)) << id;
  EXPECT_EQ(read_file(*app_data_dir() / "device-id"), id);
  EXPECT_EQ(builtin_ai_settings({}, "").device_id, id);
}

// Stands in for the application state: only its settings are read.
struct GuardedSettings {
  std::mutex mu;
  Settings value;
};
// Passed to http_client_from_settings in place of the real state, so the member names and the
// pointer must keep the form that function uses.
struct FakeState {
  std::shared_ptr<GuardedSettings> settings = std::make_shared<GuardedSettings>();
};

TEST(HttpClientFromSettings, FollowsTheSavedProxyChoice) {
  FakeState state;
  auto client = http_client_from_settings(state);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->proxy_mode, ProxyMode::none);
  {
    // The braces end the lock before the next call. The mutex is not recursive, so a factory
    // taking it on this thread would hang otherwise.
    std::lock_guard lock(state.settings->mu);
    state.settings->value.ai.use_proxy = true;
    state.settings->value.ai.proxy = " 10.1.2.3:8080 ";
  }
  client = http_client_from_settings(state);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->proxy_mode, ProxyMode::fixed);
  EXPECT_EQ(client->proxy, "http://10.1.2.3:8080");
  {
    std::lock_guard lock(state.settings->mu);
    state.settings->value.ai.proxy = "gopher://old.example";
  }
  client = http_client_from_settings(state);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().code, "NETWORK_ERROR");
  EXPECT_THAT(client.error().message, StartsWith("代理地址 gopher://old.example 无效："));
}

}  // namespace
}  // namespace zephlor
