// Stream assembly throughput and the HTTP client's time-to-first-byte overhead.
//
// Goals: assembly at 200 MB/s or more and under 2 µs per chunk; a streamed request against
// the loopback server no more than 1.2 times the time-to-first-byte of a bare libcurl
// request of the same bytes.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/llm_records.hpp"
#include "agent/llm_stream.hpp"
#include "lib/http.hpp"
#include "support/test_server.hpp"

namespace {

using namespace zephlor;
namespace sse = test::sse;

// A chunk as real services send it, with the members we skip.
std::string service_chunk(std::string_view delta_json) {
  // The delta goes in unescaped, so callers must pass finished JSON. The two newlines at the end
  // close the server-sent event; without the blank line the next chunk would run into this one.
  return "data: {\"id\":\"chatcmpl-9f2c\",\"object\":\"chat.completion.chunk\",\"created\":1733900000,"
         "\"model\":\"zephlor\",\"choices\":[{\"index\":0,\"delta\":" +
         std::string(delta_json) + ",\"finish_reason\":null}]}\n\n";
}

// Builds one event per chunk, taking words in turn with i % 9, so chunks 7 and 8 carry multi-byte
// text and chunk 9 starts again at "The". The words hold no quotes or backslashes, which is why
// they can be pasted into JSON as they are.
std::string recorded_content_stream(std::size_t chunks) {
  std::string body;
  const char* words[] = {"The", " mesh", " cell", " count", " is", " 1.2", " million", "，网格", "。"};
  for (std::size_t i = 0; i < chunks; ++i)
    body += service_chunk(std::string("{\"content\":\"") + words[i % 9] + "\"}");
  return body + sse::done();
}

// Pieces 0 to 3 open four calls with an id, a name and empty arguments. Later pieces carry only an
// index and an argument fragment, dealt out by i % 4: piece 4 extends call 0, piece 5 call 1. With
// 2000 pieces each call gets 499 interleaved fragments.
std::string recorded_tool_stream(std::size_t pieces) {
  std::string body;
  for (std::size_t i = 0; i < pieces; ++i) {
    std::size_t index = i % 4;
    if (i < 4)
      body += service_chunk("{\"tool_calls\":[{\"index\":" + std::to_string(index) + ",\"id\":\"call_" +
                            std::to_string(index) + "\",\"type\":\"function\",\"function\":{\"name\":\"set_"
                            "boundary_condition\",\"arguments\":\"\"}}]}");
    else
      body += service_chunk("{\"tool_calls\":[{\"index\":" + std::to_string(index) +
                            ",\"function\":{\"arguments\":\"{\\\"face\\\":\\\"inlet\\\",\"}}]}");
  }
  return body + sse::done();
}

// Feeds the body in network-sized reads and finishes it.
void assemble(benchmark::State& state, const std::string& body, std::size_t chunks) {
  // Reads are cut by size alone, so an event or a multi-byte character can be split between two of
  // them and the assembler has to carry the rest over.
  constexpr std::size_t read_size = 16 * 1024;
  for (auto _ : state) {
    // A new assembler for each pass, because finish_stream takes it by move.
    StreamAssembler stream;
    for (std::size_t at = 0; at < body.size(); at += read_size) {
      auto st = feed_stream_bytes(stream, std::string_view(body).substr(at, read_size));
      if (!st) state.SkipWithError(st.error().c_str());
    }
    // Finishing stays inside the timed loop, so its cost is part of both the throughput and the
    // time per chunk.
    auto message = finish_stream(std::move(stream));
    if (!message) state.SkipWithError(message.error().c_str());
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // Shown as seconds per chunk with an SI prefix ("950ns").
  state.counters["per_chunk"] = benchmark::Counter(
      static_cast<double>(chunks), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_AssembleContentChunks(benchmark::State& state) {
  // The library may call this function several times while it looks for an iteration count; the
  // static body is built once for all of them.
  static const std::string body = recorded_content_stream(100000);
  // The count must match the one used to build the body, since per_chunk divides by it: a pass of
  // 95 ms over 100000 chunks shows as 950 ns.
  assemble(state, body, 100000);
}
BENCHMARK(BM_AssembleContentChunks)->Unit(benchmark::kMillisecond);

void BM_AssembleToolCallPieces(benchmark::State& state) {
  static const std::string body = recorded_tool_stream(2000);
  assemble(state, body, 2000);
}
BENCHMARK(BM_AssembleToolCallPieces)->Unit(benchmark::kMicrosecond);

// Time to the first body byte: our streamed request against a bare libcurl request of the
// same bytes, alternated so both see the same server and machine state.
size_t bare_write(char*, size_t size, size_t n, void* user) {
  auto* first = static_cast<std::chrono::steady_clock::time_point*>(user);
  // A zero time point means "not seen yet", so later pieces leave the first time alone.
  if (first->time_since_epoch().count() == 0) *first = std::chrono::steady_clock::now();
  // libcurl aborts the transfer if the callback reports fewer bytes than it was given.
  return size * n;
}

// Each call makes its own handle, so connecting is part of the measured time.
double bare_first_byte_us(const HttpRequest& req) {
  CURL* e = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  std::chrono::steady_clock::time_point first{};
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer to the body, so req must outlive the transfer.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, bare_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &first);
  auto start = std::chrono::steady_clock::now();
  curl_easy_perform(e);
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  return std::chrono::duration<double, std::micro>(first - start).count();
}

// Runs the whole stream, but the result ends at the first piece passed to the callback; the time
// for the rest of the reply is not in it.
double ours_first_byte_us(const HttpClient& client, const HttpRequest& req) {
  std::chrono::steady_clock::time_point first{};
  auto start = std::chrono::steady_clock::now();
  auto head = http_stream(client, req, [&](std::string_view) -> Status<> {
    if (first.time_since_epoch().count() == 0) first = std::chrono::steady_clock::now();
    return ok_status();
  });
  benchmark::DoNotOptimize(head);
  return std::chrono::duration<double, std::micro>(first - start).count();
}

void BM_TimeToFirstByte(benchmark::State& state) {
  test::TestServer server;
  server.set_default_reply(sse::reply({sse::content("hi"), sse::done()}));
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/v1/chat/completions");
  req.headers = {{"Authorization", "Bearer sk-bench"}, {"Content-Type", "application/json"}};
  req.body = chat_request_to_json(ChatRequest{"zephlor", api_messages({new_message("user", "hi")}), {}});
  HttpClient client = make_http_client(false, "").value();
  double ours = 0, bare = 0;
  for (auto _ : state) {
    bare += bare_first_byte_us(req);
    ours += ours_first_byte_us(client, req);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours / n;
  state.counters["bare_us"] = bare / n;
  // Both sums cover the same rounds, so n cancels out: 36000 and 30000 µs over 300 rounds give
  // 120, 100 and a ratio of 1.2.
  state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_TimeToFirstByte)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
