// The SCORM player, locally. A package of about 100 MB is made once: 100 HTML, script and text
// files of 500 KB (deflated) and 100 media files of 500 KB of random bytes (stored, as video
// and audio usually are), in nested folders. Then
//   UnpackPackage100MB      unpack_scorm_archive of that archive, held in memory, into a fresh
//                           folder: the name checks, inflating and writing every file (the
//                           folder's removal between runs is not timed); the rate is of
//                           unpacked bytes;
//   ServeFromWarmCache1000  1,000 serve_scorm_request calls for 1,000 distinct files of 8 KB
//                           of one ready package, each read whole from the warm page cache,
//                           with the path checks and the content type; the time is per request.
// No network is involved: the download is the HTTP client's, measured elsewhere.
//
//   apps_bench [--benchmark_filter=Serve]
#include <zip.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "apps/scorm.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileBytes = 500 * 1000;

std::string text_file(std::mt19937& rng) {
  static const char* kWords[] = {"scorm ", "course ", "<div class=\"slide\">", "</div>\n", "function(){", "return ",
                                 "var x = ", "lesson ", "quiz ", "answer ", "0.5;", "\n"};
  std::string out;
  while (out.size() < kFileBytes) out += kWords[rng() % 12];
  out.resize(kFileBytes);
  return out;
}

std::string random_file(std::mt19937& rng) {
  std::string out(kFileBytes, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Builds the archive with libzip into a file and reads it back.
std::string make_archive(const fs::path& dir, uint64_t* unpacked) {
  std::mt19937 rng(7);
  const fs::path file = dir / "package.zip";
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  std::vector<std::string> keep;  // the sources point into these until zip_close
  keep.reserve(200);
  *unpacked = 0;
  for (int i = 0; i < 200; ++i) {
    const bool media = i % 2 == 1;
    keep.push_back(media ? random_file(rng) : text_file(rng));
    const std::string name = media ? fmt::format("media/part{}/clip{}.mp4", i % 10, i) : fmt::format("pages/ch{}/p{}.html", i % 10, i);
    zip_source_t* s = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    const zip_int64_t idx = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), media ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6);
    *unpacked += keep.back().size();
  }
  zip_close(z);
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void UnpackPackage100MB(benchmark::State& state) {
  mvx::testutil::TempDir dir;
  uint64_t unpacked = 0;
  const std::string archive = make_archive(dir.path(), &unpacked);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target = dir.path() / fmt::format("out{}", run++);
    fs::create_directories(target);
    state.ResumeTiming();
    auto st = mvx::apps::unpack_scorm_archive(archive, target, 419430400);
    if (!st.ok()) state.SkipWithError(st.error().message.c_str());
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(unpacked) * state.iterations());
  state.counters["archive_MB"] = static_cast<double>(archive.size()) / 1e6;
  state.counters["unpacked_MB"] = static_cast<double>(unpacked) / 1e6;
}
BENCHMARK(UnpackPackage100MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void ServeFromWarmCache1000(benchmark::State& state) {
  mvx::testutil::TempDir dir;
  const fs::path root = dir.path() / "morvex-scorm";
  const std::string host = mvx::apps::scorm_safe_id("bench-course");
  const std::string body(8192, 'x');
  std::vector<mvx::shell::SchemeRequest> requests;
  for (int i = 0; i < 1000; ++i) {
    const fs::path rel = fmt::format("extracted/res{}/file{}.js", i % 20, i);
    fs::create_directories((root / host / rel).parent_path());
    std::ofstream(root / host / rel) << body;
    requests.push_back({fmt::format("scorm://{}/{}", host, rel.string()), "", "GET", {}});
  }
  for (const auto& r : requests) benchmark::DoNotOptimize(mvx::apps::serve_scorm_request(root, r));  // warm
  for (auto _ : state) {
    for (const auto& r : requests) {
      auto resp = mvx::apps::serve_scorm_request(root, r);
      if (resp.status != 200) state.SkipWithError("not served");
      benchmark::DoNotOptimize(resp);
    }
  }
  // Seconds per request (shown with an SI prefix: "u" is microseconds).
  state.counters["per_request"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 1000, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
      benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(ServeFromWarmCache1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
