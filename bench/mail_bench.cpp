// The mail cache's database and lanes:
//   OpenMigrateEmpty  open_and_migrate of a new, empty cache file keyed with a 32-byte key:
//                     create, key, check the cipher, WAL, the whole schema and its migrations
//                     (the file is deleted between iterations, outside the timing);
//   ReopenMigrate     the same on an existing cache (every later start of the app);
//   LaneRoundTrip     acquire a Read permit of an idle DbLanes and release it;
//   LaneAndDbRoundTrip the permit and the connection mutex, as every command takes them.
//
//   mail_bench [--benchmark_filter=Lane]
#include <benchmark/benchmark.h>

#include <filesystem>

#include "mail/mail_db.h"
#include "support/temp_dir.h"

namespace {

using namespace mvx;
namespace fs = std::filesystem;

mail::MailCache::Key bench_key() {
  mail::MailCache::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 3 + 1);
  return k;
}

void remove_db(const fs::path& p) {
  for (const char* s : {"", "-wal", "-shm"}) fs::remove(p.string() + s);
}

void OpenMigrateEmpty(benchmark::State& st) {
  testutil::TempDir dir;
  const fs::path path = dir.path() / "mail-cache-bench-0000000000000000.sqlite";
  const auto key = bench_key();
  for (auto _ : st) {
    auto conn = mail::open_and_migrate(Context::background(), path, key);
    if (!conn.ok()) st.SkipWithError(conn.error().message.c_str());
    st.PauseTiming();
    conn = Error("closed");
    remove_db(path);
    st.ResumeTiming();
  }
}
BENCHMARK(OpenMigrateEmpty)->Unit(benchmark::kMillisecond);

void ReopenMigrate(benchmark::State& st) {
  testutil::TempDir dir;
  const fs::path path = dir.path() / "mail-cache-bench-0000000000000000.sqlite";
  const auto key = bench_key();
  (void)mail::open_and_migrate(Context::background(), path, key);
  for (auto _ : st) {
    auto conn = mail::open_and_migrate(Context::background(), path, key);
    if (!conn.ok()) st.SkipWithError(conn.error().message.c_str());
  }
}
BENCHMARK(ReopenMigrate)->Unit(benchmark::kMillisecond);

void LaneRoundTrip(benchmark::State& st) {
  mail::DbLanes lanes;
  const Context ctx = Context::background();
  for (auto _ : st) {
    auto permit = lanes.acquire(ctx, mail::Lane::Read);
    benchmark::DoNotOptimize(permit);
  }
}
BENCHMARK(LaneRoundTrip)->Unit(benchmark::kMicrosecond);

void LaneAndDbRoundTrip(benchmark::State& st) {
  mail::MailCache cache;
  const Context ctx = Context::background();
  for (auto _ : st) {
    auto access = mail::DbAccess::take(ctx, cache, mail::Lane::Ui);
    benchmark::DoNotOptimize(access);
  }
}
BENCHMARK(LaneAndDbRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
