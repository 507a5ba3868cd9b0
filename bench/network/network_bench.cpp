// The network commands against bare libcurl doing the same requests.
//
// Goals: the connection test (two probes) no more than 1.2 times two bare libcurl requests of
// the same shape; a 2 MiB recording upload no more than 1.2 times a bare libcurl multipart
// upload of the same bytes. Both sides are alternated so they see the same server state.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <string>

#include "commands/network_commands.hpp"
#include "lib/ai_connection.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace {

using namespace zephlor;
using Clock = std::chrono::steady_clock;

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Mean microseconds per iteration of both sides (seconds summed over the run), and their ratio.
void report_against_bare(benchmark::State& state, double ours, double bare) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours / n * 1e6;
  state.counters["bare_us"] = bare / n * 1e6;
  state.counters["ratio"] = ours / bare;
}

// A bare GET with the given headers.
void bare_get(const std::string& url, curl_slist* headers) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(e);
  curl_easy_cleanup(e);
}

void bare_upload(const std::string& url, const std::string& bytes, curl_slist* headers) {
  CURL* e = curl_easy_init();
  curl_mime* mime = curl_mime_init(e);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "speech.wav");
  curl_mime_type(part, "audio/wav");
  curl_mime_data(part, bytes.data(), bytes.size());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(e);
  curl_easy_cleanup(e);
  curl_mime_free(mime);
}

struct World {
  test::TestServer server;
  test::TempDir data{"zephlor-network-bench"};
  test::ScopedEnv data_env{"XDG_DATA_HOME", data.path().string()};
  test::ScopedEnv site_env{"ZEPHLOR_SITE_URL", server.url()};
  std::string key = "bench-key";
};

void BM_ConnectionTest(benchmark::State& state) {
  World world;
  world.server.set_default_reply(test::text_reply(200, R"({"data":[{"id":"zephlor"}]})", "application/json"));
  Settings settings;
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-key");
  const std::string site = world.server.url("/");
  const std::string models = ai_base_url() + "/models";
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    bare_get(site, nullptr);
    bare_get(models, headers);
    bare += seconds_since(start);
    start = Clock::now();
    auto rows = test_connection(settings, world.key);
    ours += seconds_since(start);
    if (!rows || !(*rows)[0].ok || !(*rows)[1].ok) state.SkipWithError("a probe failed");
  }
  curl_slist_free_all(headers);
  report_against_bare(state, ours, bare);
}
BENCHMARK(BM_ConnectionTest)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_RecordingUpload(benchmark::State& state) {
  World world;
  world.server.set_default_reply(test::text_reply(200, R"({"text":"你好"})", "application/json"));
  AiSettings ai = builtin_ai_settings({}, world.key);
  const std::string recording(2 * 1024 * 1024, '\x11');
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-key");
  headers = curl_slist_append(headers, "Expect:");  // no 1 s wait for a "100 Continue" on either side
  const std::string url = transcription_url(ai.base_url);
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    bare_upload(url, recording, headers);
    bare += seconds_since(start);
    std::string copy = recording;  // the command owns its recording; not timed
    start = Clock::now();
    auto text = transcribe_recording(ai, std::move(copy));
    ours += seconds_since(start);
    if (!text) state.SkipWithError(text.error().c_str());
  }
  curl_slist_free_all(headers);
  report_against_bare(state, ours, bare);
}
BENCHMARK(BM_RecordingUpload)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
