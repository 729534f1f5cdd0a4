// Portal uploads, client side. A file of 100 MB (random bytes, made once) is uploaded the way
// every portal upload sends it: build_multipart copies it into the form, send_portal_upload
// POSTs that form with the bearer token through a fresh HTTP client to an HTTP server on
// loopback inside this process (tests/platform/http/test_server), which reads the whole body
// and answers 200 "{}".
//   Upload100MB        the form and the POST together, until the answer is read; the time is
//                      wall time, the rate (bytes_per_second) is of file bytes. client_MBps
//                      divides the file by the CPU time of the calling thread only (curl runs
//                      there; the server's threads are not counted): the client's own cost.
//   BuildForm100MB     build_multipart alone (the one copy of the file the upload makes).
//   FileBytes16MB      the form family's input: a JSON array of 16 M byte values read into
//                      bytes by the FileBytes reader (the array is built once, not timed).
//
//   portal_upload_bench [--benchmark_filter=Upload]
#include <time.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "apps/portal_upload.h"
#include "platform/http/test_server.h"

namespace {

using namespace mvx;

const std::string& file_100mb() {
  static const std::string bytes = [] {
    std::string s(100'000'000, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  }();
  return bytes;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Upload100MB(benchmark::State& state) {
  const std::string& file = file_100mb();
  testutil::TestServer server([](const testutil::ReceivedRequest&) { return testutil::Reply{200, {}, "{}"}; });
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = thread_cpu_seconds();
    auto form = apps::build_multipart({file, "recording.webm", "video/webm"}, {{"started_ms", "1"}});
    auto answer = apps::send_portal_upload(Context::background(),
                                           apps::portal_upload_request(server.url("/upload"), "tok"),
                                           std::move(*form), apps::kFormUpload, true);
    cpu += thread_cpu_seconds() - c0;
    if (!answer.ok()) state.SkipWithError(answer.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(file.size()) * state.iterations());
  state.counters["client_MBps"] = static_cast<double>(file.size()) * static_cast<double>(state.iterations()) / 1e6 / cpu;
}
BENCHMARK(Upload100MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BuildForm100MB(benchmark::State& state) {
  const std::string& file = file_100mb();
  for (auto _ : state) {
    auto form = apps::build_multipart({file, "recording.webm", "video/webm"}, {{"started_ms", "1"}});
    benchmark::DoNotOptimize(form->body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(file.size()) * state.iterations());
}
BENCHMARK(BuildForm100MB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void FileBytes16MB(benchmark::State& state) {
  constexpr size_t n = 16'000'000;
  json::Json array = json::Json::array();
  for (size_t i = 0; i < n; ++i) array.push_back(static_cast<unsigned char>(file_100mb()[i]));
  for (auto _ : state) {
    auto bytes = json::read_value<apps::FileBytes>(array);
    benchmark::DoNotOptimize(bytes->bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(n) * state.iterations());
}
BENCHMARK(FileBytes16MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
