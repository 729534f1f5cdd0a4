// Unable-to-decrypt causes: 10,000 reports of distinct undecryptable events, each classified
// (the engine's cause category mapped to its name) and queued by the collector the hook
// manager reports to, as the SDK's timer delivers them after the delay.
//   RecordUtd10k   10,000 UtdCauseCollector::on_utd calls, then one drain_utd_causes (the
//                  queue keeps the newest 200, the seen set passes its 4,000 limit twice);
//                  the report objects are built before timing; the figure is the whole batch.
//
//   utd_bench [--benchmark_filter=RecordUtd10k]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "crypto/utd_causes.h"
#include "session/neighbours.h"

namespace {

using namespace mvx;
namespace e2ee = matrix::e2ee;

std::vector<e2ee::UtdReport> reports(size_t n) {
  std::vector<e2ee::UtdReport> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    e2ee::UtdReport r;
    r.event_id = "$" + std::to_string(i) + "aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789abcdef";
    r.cause = static_cast<e2ee::UtdCause>(i % 9);
    r.local_age_ms = static_cast<int64_t>(i);
    r.sender_homeserver = "bench.example";
    out.push_back(std::move(r));
  }
  return out;
}

void RecordUtd10k(benchmark::State& state) {
  const auto batch = reports(10'000);
  crypto::UtdCauseCollector collector("@bench:bench.example");
  for (auto _ : state) {
    for (const auto& r : batch) collector.on_utd(r);
    auto drained = crypto::drain_utd_causes();
    benchmark::DoNotOptimize(drained);
    state.PauseTiming();
    auto causes = session::neighbours::UTD_CAUSES().lock();
    causes->causes.clear();
    causes->seen.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}
BENCHMARK(RecordUtd10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
