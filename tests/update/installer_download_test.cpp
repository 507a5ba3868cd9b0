// The installer download against a loopback HTTPS release host: events, the cache, the
// digest and size checks, interrupted and stalled bodies, and the installer's start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "state/app_handle.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "update/installer_download.hpp"
#include "update/release_key.hpp"

namespace zephlor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::sha256_hex;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How the installer is served.
enum class Serving { whole, cut_short, stall, blocked, not_found };

// Connects an updater to a local HTTPS server that offers a signed manifest and an installer.
// Launching, exiting and events are captured in members instead of reaching the system. `mu_`
// guards what the server's handlers, the download jobs and the test share, and `cv_` holds back a
// blocked body until it is released.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    installer_ = std::string(1'500'000, '\0');
    // The pattern repeats every 251 bytes, and 65536 leaves a remainder of 25 when divided by 251.
    // Losing or repeating a 64 KiB block would therefore shift the bytes after it and show up in
    // the comparison.
    for (std::size_t i = 0; i < installer_.size(); ++i) installer_[i] = static_cast<char>(i * 7919 % 251);
    server_.handle("/zephlor/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Signed anew for each request, so an edit through set_manifest still carries a valid
      // signature and a test fails on the edited field, not on the signature.
      res.set_content(key_.signed_manifest(manifest_).dump(), "application/json");
    });
    server_.handle("/files/Zephlor-1.0.0.exe", [this](const httplib::Request&, httplib::Response& res) { serve(res); });
    manifest_ = json{{"version", "1.0.0"},
                     {"download",
                      {{"url", server_.url("/files/Zephlor-1.0.0.exe")},
                       {"filename", "Zephlor-1.0.0.exe"},
                       {"sha256", sha256_hex(installer_)},
                       {"size", installer_.size()}}}};
    updater_ = std::make_shared<Updater>();
    updater_->source = ReleaseSource{server_.url("/zephlor/latest.json"), key_.public_der_base64()};
    updater_->running_version = "0.9.4";
    updater_->downloads_dir = downloads_.path() / "Zephlor" / "downloads";
    // Records the program followed by its arguments in one flat list and reports success without
    // starting anything.
    updater_->launch = [this](const std::filesystem::path& program, const std::vector<std::string>& args) -> Status<> {
      launched_.push_back(program.string());
      for (const auto& a : args) launched_.push_back(a);
      return ok_status();
    };
    // Keeps the thread so that the test or the destructor can join it.
    updater_->run_in_background = [this](std::function<void()> job) { tasks_.emplace_back(std::move(job)); };
    app_.set_event_sink([this](const std::string& name, const std::string& payload) {
      EXPECT_EQ(name, "update-download");
      std::lock_guard lock(mu_);
      events_.push_back(json::parse(payload));
      cv_.notify_all();
    });
    app_.set_exit_request([this](int code) { exit_code_ = code; });
    client_.ca_file = server_.ca_file();
  }
  // Blocked bodies are released before the joins, or a job could sit out the provider's wait.
  // Joining comes before the members go away, because the jobs use them.
  ~DownloadTest() override {
    release_blocked();
    for (auto& t : tasks_) t.join();
  }

  void serve(httplib::Response& res) {
    Serving how;
    {
      std::lock_guard lock(mu_);
      // Copied once under the lock, so a response keeps its mode even if the test switches
      // `serving_` meanwhile.
      how = serving_;
      ++installer_requests_;
    }
    if (how == Serving::not_found) {
      res.status = 404;
      return;
    }
    // Called repeatedly with a growing offset. For `cut_short`, half is 750000: eleven writes of
    // 65536 bytes reach 720896, one of 29104 reaches 750000, and the next call returns false,
    // which breaks off the response.
    res.set_content_provider(installer_.size(), "application/octet-stream",
                             [this, how](size_t offset, size_t length, httplib::DataSink& sink) {
                               // A stalled body sends nothing at all: a burst before the stall
                               // would keep libcurl's speed average up for several seconds.
                               const std::size_t half = how == Serving::stall ? 0 : installer_.size() / 2;
                               if (offset >= half && how != Serving::whole) {
                                 if (how == Serving::cut_short) return false;
                                 std::unique_lock lock(mu_);
                                 // The predicate is needed because events notify `cv_` too. The 5
                                 // s limit lets the handler end even if nobody releases it, and
                                 // the body is broken off in either case.
                                 cv_.wait_for(lock, 5s, [&] { return released_; });
                                 return false;
                               }
                               const std::size_t end = how == Serving::whole ? offset + length : std::min(offset + length, half);
                               sink.write(installer_.data() + offset, std::min<std::size_t>(end - offset, 65536));
                               return true;
                             });
  }
  // The release is permanent: later blocked or stalled bodies in the same test break off without
  // waiting.
  void release_blocked() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void set_serving(Serving how) {
    std::lock_guard lock(mu_);
    serving_ = how;
  }
  // `pointer` is a JSON pointer such as "/download/size". The next manifest request sees the
  // change.
  void set_manifest(const char* pointer, json value) {
    std::lock_guard lock(mu_);
    manifest_[json::json_pointer(pointer)] = std::move(value);
  }
  // Runs one download to its end on this thread.
  void download() { download_installer(*updater_, app_, client_); }
  std::vector<json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Matches the file name in the default manifest; a test that changes that name does not move
  // this path.
  std::filesystem::path target() const { return updater_->downloads_dir / "Zephlor-1.0.0.exe"; }
  std::filesystem::path part() const { return updater_->downloads_dir / "Zephlor-1.0.0.part"; }

  test::ReleaseKey key_;
  test::HttpsServer server_;
  test::TempDir downloads_{"zephlor-downloads"};
  std::string installer_;
  std::mutex mu_;
  std::condition_variable cv_;
  json manifest_;
  Serving serving_ = Serving::whole;
  bool released_ = false;
  int installer_requests_ = 0;
  std::vector<json> events_;
  std::shared_ptr<Updater> updater_;
  AppHandle app_;
  HttpClient client_;
  std::vector<std::string> launched_;
  std::vector<std::thread> tasks_;
  std::optional<int> exit_code_;
};

TEST(DownloadRules, PureParts) {
  EXPECT_EQ(part_file_for("/d/Setup.exe"), std::filesystem::path("/d/Setup.part"));
  EXPECT_EQ(part_file_for("/d/setup"), std::filesystem::path("/d/setup.part"));
  // Only the last extension is replaced.
  EXPECT_EQ(part_file_for("/d/a.b.msi"), std::filesystem::path("/d/a.b.part"));
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of "a\0b". As a plain C string it would end at the zero
  // byte and be tested as "a".
  for (std::string_view name : {""sv, "."sv, ".."sv, "a/b.exe"sv, "a\\b.exe"sv, "C:x.exe"sv, "a\nb"sv, "a\0b"sv})
    EXPECT_FALSE(is_plain_file_name(name)) << name;
  EXPECT_TRUE(is_plain_file_name("Zephlor Setup 1.0.exe"));
  // Pieces of 64 KiB: eight make exactly 512 KiB, which is not yet due.
  std::uint64_t downloaded = 0, reported = 0, first = 0;
  while (first == 0) {
    downloaded += 65536;
    if (progress_due(downloaded, reported)) first = downloaded;
  }
  // The ninth piece is the first one due: 9 × 65536 = 589824, while 8 × 65536 = 524288 lies
  // exactly on the limit.
  EXPECT_EQ(first, 589824u);
  EXPECT_EQ(download_status_json({}), R"({"downloaded":0,"total":0,"done":false,"error":null,"path":null})");
}

TEST_F(DownloadTest, FreshDownloadThenRunTheInstaller) {
  // Without a finished download there is nothing to run, so this must fail before the download
  // below.
  EXPECT_EQ(run_installer(*updater_, app_).error(), "请先下载更新。");
  download();
  auto seen = events();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), json::parse(R"({"downloaded":0,"total":1500000,"done":false,"error":null,"path":null})"));
  // Skips the last event, whose byte count may equal that of the progress event before it. Those
  // in between must grow strictly.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["total"], 1500000);
    EXPECT_GT(seen[i]["downloaded"], seen[i - 1]["downloaded"]);
  }
  EXPECT_EQ(seen.back(), (json{{"downloaded", 1500000}, {"total", 1500000}, {"done", true}, {"error", nullptr},
                               {"path", target().string()}}));
  EXPECT_EQ(read_file(target()), installer_);
  EXPECT_FALSE(std::filesystem::exists(part()));
  // The status that can be polled must agree with the last event, so a window opened later shows
  // the same state.
  EXPECT_EQ(json::parse(download_status_json(installer_download_status(*updater_))), seen.back());

  ASSERT_TRUE(run_installer(*updater_, app_).ok());
  EXPECT_THAT(launched_, ElementsAre(target().string(), "/UPDATE"));
  EXPECT_EQ(exit_code_, 0);
  // The launcher is a stub, so the execute permission must have been set by the download or run
  // code itself.
  EXPECT_NE(std::filesystem::status(target()).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
}

TEST_F(DownloadTest, ACachedInstallerIsUsedWithoutARequest) {
  std::filesystem::create_directories(target().parent_path());
  // Holds exactly the bytes that the manifest's digest and size describe, so it qualifies as a
  // finished download.
  std::ofstream(target(), std::ios::binary) << installer_;
  download();
  // Counts installer requests only; fetching the manifest does not add to it.
  EXPECT_EQ(installer_requests_, 0);
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["done"], true);
}

TEST_F(DownloadTest, FailuresEndWithOneErrorEvent) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;  // a prefix
    bool part_kept;
  };
  // Each case spoils one thing in an otherwise valid release. The upper-case digest names the same
  // value, so its failure shows that the comparison respects letter case. Only the interrupted
  // transfer leaves its partial file behind; a finished body with the wrong digest or size does
  // not.
  const Case cases[] = {
      {"digest", [&] { set_manifest("/download/sha256", sha256_hex(installer_).substr(0, 63) + "0"); },
       "安装包校验和不匹配。", false},
      {"upper-case digest", [&] {
         std::string upper = sha256_hex(installer_);
         for (auto& c : upper) c = static_cast<char>(std::toupper(c));
         set_manifest("/download/sha256", upper);
       }, "安装包校验和不匹配。", false},
      {"size", [&] { set_manifest("/download/size", 1'499'999); }, "安装包大小与发布版本不符。", false},
      {"404", [&] { set_serving(Serving::not_found); },
       "无法下载更新：HTTP status client error (404 Not Found) for url (" + server_.url("/files/Zephlor-1.0.0.exe") + ")",
       false},
      {"cut short", [&] { set_serving(Serving::cut_short); }, "下载中断：", true},
      {"not newer", [&] { set_manifest("/version", "0.9.4"); }, "没有可用的更新。", false},
      {"other host", [&] { set_manifest("/download/url", "https://127.0.0.2:1/x.exe"); }, "下载链接不在发布服务器上。", false},
      {"file name", [&] { set_manifest("/download/filename", "../x.exe"); }, "安装包的文件名无效。", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what an earlier case left, as a kept partial file would spoil the check for
    // `part_kept`.
    std::filesystem::remove_all(updater_->downloads_dir);
    set_serving(Serving::whole);
    set_manifest("/download/sha256", sha256_hex(installer_));
    set_manifest("/download/size", installer_.size());
    set_manifest("/version", "1.0.0");
    set_manifest("/download/url", server_.url("/files/Zephlor-1.0.0.exe"));
    set_manifest("/download/filename", "Zephlor-1.0.0.exe");
    // Must follow the resets above, which would otherwise undo the change.
    c.arrange();
    { std::lock_guard lock(mu_); events_.clear(); }
    download();
    auto seen = events();
    ASSERT_FALSE(seen.empty());
    // The closing error event reports zero bytes even when half the body had arrived.
    EXPECT_EQ(seen.back()["downloaded"], 0);
    EXPECT_EQ(seen.back()["done"], false);
    EXPECT_THAT(seen.back()["error"].get<std::string>(), StartsWith(c.error));
    EXPECT_EQ(std::filesystem::exists(part()), c.part_kept);
    EXPECT_FALSE(std::filesystem::exists(target()));
  }
  EXPECT_EQ(installer_download_status(*updater_).done, false);
}

TEST_F(DownloadTest, AStalledDownloadEnds) {
  // Shorter than the 5 s for which the server holds the body, so the updater's own limit is what
  // ends the download.
  updater_->stall_limit = 1s;
  set_serving(Serving::stall);
  download();
  EXPECT_THAT(events().back()["error"].get<std::string>(), StartsWith("下载中断："));
  // The partial file is there although no byte of the body was sent.
  EXPECT_TRUE(std::filesystem::exists(part()));
}

TEST_F(DownloadTest, OneDownloadAtATime) {
  // The first download stays stuck halfway until it is released, so the second start overlaps with
  // it.
  set_serving(Serving::blocked);
  updater_->run_in_background = [this](std::function<void()> job) { tasks_.emplace_back(std::move(job)); };
  ASSERT_TRUE(start_installer_download(updater_, app_, client_).ok());
  EXPECT_EQ(start_installer_download(updater_, app_, client_).error(), "更新已在下载中。");
  release_blocked();
  // The released body breaks off, so the first job ends without a complete file. Joining makes
  // sure it is over before the next start, which would otherwise be refused as well.
  for (auto& t : tasks_) t.join();
  // The destructor joins whatever is left in `tasks_`, and joining a thread twice throws.
  tasks_.clear();
  set_serving(Serving::whole);
  ASSERT_TRUE(start_installer_download(updater_, app_, client_).ok());
  for (auto& t : tasks_) t.join();
  tasks_.clear();
  EXPECT_EQ(events().back()["done"], true);
  // A client that could not be made is the reply, and the next start is accepted.
  EXPECT_EQ(start_installer_download(updater_, app_, make_err(std::string("代理地址 x 无效：y"))).error(),
            "代理地址 x 无效：y");
  // This job is left for the destructor to join.
  EXPECT_TRUE(start_installer_download(updater_, app_, client_).ok());
}

TEST_F(DownloadTest, AnInstallerThatCannotStart) {
  download();
  updater_->launch = [](const std::filesystem::path&, const std::vector<std::string>&) -> Status<> {
    return make_err(std::string("No such file or directory (os error 2)"));
  };
  EXPECT_EQ(run_installer(*updater_, app_).error(), "无法启动安装包：No such file or directory (os error 2)");
  // A failed launch must not ask the application to exit, or the user would lose it without
  // getting the update.
  EXPECT_FALSE(exit_code_.has_value());
  // A download once reported as done is not enough: the file must still exist when the installer
  // is run.
  std::filesystem::remove(target());
  EXPECT_EQ(run_installer(*updater_, app_).error(), "请先下载更新。");
}

}  // namespace
}  // namespace zephlor
