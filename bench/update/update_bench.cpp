// The installer download and the manifest check.
//
// Goals: a 200 MiB installer over loopback HTTPS, with its digest and progress events, no
// more than 1.1 times a bare libcurl download of the same file to disk followed by
// `sha256sum`; a manifest verified in under 200 µs.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "state/app_handle.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "update/installer_download.hpp"
#include "update/release_check.hpp"
#include "update/release_key.hpp"

namespace {

using namespace zephlor;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using zephlor::test::sha256_hex;

// Measures on the steady clock, so a change of the system time during a download cannot distort
// the result.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// fwrite counts items, so the product is the number of bytes stored; libcurl stops the transfer
// when that differs from what it handed over.
size_t to_file(char* data, size_t size, size_t n, void* user) {
  return std::fwrite(data, size, n, static_cast<FILE*>(user)) * size;
}

// libcurl to a file, then the digest by the system tool, as a person would check it.
void bare_download(const std::string& url, const std::string& ca_file, const std::filesystem::path& file) {
  FILE* out = std::fopen(file.c_str(), "wb");
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, to_file);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, out);
  curl_easy_perform(e);
  curl_easy_cleanup(e);
  // Closing writes out what stdio still buffers, so the sha256sum below reads the whole file.
  std::fclose(out);
  // The single quotes keep a path with spaces as one shell word.
  const std::string command = "sha256sum '" + file.string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_InstallerDownload(benchmark::State& state) {
  // 200u << 20 is 209,715,200 bytes. The body stays in memory, so serving it adds no disk reads to
  // either timing.
  const std::string installer(200u << 20, '\x5a');
  test::ReleaseKey key;
  test::HttpsServer server;
  test::TempDir dir("zephlor-update-bench");
  // Built after the server, whose URL it holds, and signed by the same key object that supplies
  // the public key in updater.source.
  const json manifest = key.signed_manifest(json{{"version", "9.0.0"},
                                                 {"download",
                                                  {{"url", server.url("/Zephlor.exe")},
                                                   {"filename", "Zephlor.exe"},
                                                   {"sha256", sha256_hex(installer)},
                                                   {"size", installer.size()}}}});
  server.handle("/zephlor/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest.dump(), "application/json");
  });
  server.handle("/Zephlor.exe", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(installer.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Hands over at most 1 MiB per call; httplib calls again with the
                               // next offset, so a full body takes 200 calls.
                               sink.write(installer.data() + offset, std::min<size_t>(length, 1 << 20));
                               return true;
                             });
  });
  Updater updater;
  updater.source = ReleaseSource{server.url("/zephlor/latest.json"), key.public_der_base64()};
  updater.running_version = "0.9.4";
  updater.downloads_dir = dir.path() / "downloads";
  AppHandle app;
  std::size_t events = 0;
  app.set_event_sink([&](const std::string&, const std::string&) { ++events; });
  HttpClient client;
  client.ca_file = server.ca_file();
  double ours = 0, bare = 0;
  for (auto _ : state) {
    // Clears the last pass's download so that each pass starts without it. This falls outside both
    // stopwatches but inside the time the benchmark library itself reports, which also covers both
    // downloads; the counters are what tell the two apart.
    std::filesystem::remove_all(updater.downloads_dir);
    auto start = Clock::now();
    bare_download(server.url("/Zephlor.exe"), server.ca_file(), dir.path() / "bare.exe");
    bare += seconds_since(start);
    start = Clock::now();
    download_installer(updater, app, client);
    ours += seconds_since(start);
    // A set installer_path is the sign of success. Resetting it below keeps one pass's result from
    // hiding a failure in the next.
    if (!updater.state.installer_path) state.SkipWithError("the download failed");
    updater.state.installer_path.reset();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["bare_ms"] = bare / n * 1e3;
  // A ratio of totals, so the pass count cancels out: 1.2 s of ours against 1.0 s bare over 3
  // passes gives ours_ms 400, bare_ms 333.3 and ratio 1.2.
  state.counters["ratio"] = ours / bare;
  state.counters["events"] = static_cast<double>(events) / n;
}
// A fixed count keeps the library from picking its own; 3 passes with two downloads each move
// 1,200 MiB.
BENCHMARK(BM_InstallerDownload)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ManifestVerification(benchmark::State& state) {
  test::ReleaseKey key;
  const ReleaseSource source{"https://rel.example/zephlor/latest.json", key.public_der_base64()};
  // Parsing the JSON text and signing happen once, before the loop, so only the check of a
  // manifest already in memory is timed.
  const json manifest = key.signed_manifest(json::parse(R"({"version":"1.4.2","minSupportedVersion":"1.0.0",
    "notes":"修复了网格设置在大型装配体上的问题；改进了求解器停止。","publishedAt":"2026-12-01T08:00:00Z",
    "download":{"url":"https://rel.example/zephlor/Zephlor-1.4.2.exe","filename":"Zephlor-1.4.2.exe",
    "sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","size":187654321}})"));
  for (auto _ : state) {
    auto info = parse_update_manifest(manifest, "0.9.4", source);
    if (!info) state.SkipWithError(info.error().c_str());
    // Keeps the compiler from discarding work on a result that is otherwise only tested for
    // failure.
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_ManifestVerification)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
