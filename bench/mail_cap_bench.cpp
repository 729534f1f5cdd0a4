// The mail cache's byte cap, over one cache of 100,000 messages with cached bodies (500 bytes
// each, keep ranks 0..99,999) and 10,000 attachment rows with their files on disk (5,000
// bytes accounted each, ranks spread over the same range), built once before the timings:
//   EnforceAtCap      enforce_cap (the command's form: the size backfill check, then eviction)
//                     with the cap 1 byte below the cache's size: one full trim to 90 % of the
//                     cap, about 10,000 bodies and 1,000 files in merged rank order, the files
//                     deleted from disk. What was evicted is stored again between iterations,
//                     outside the timing, so every iteration starts at the cap.
//   EnforceUnderCap   enforce_cap when the cache is below its cap (what most calls find).
//   RoomCheckAdmit    room_check of an item that fits under 80 % of the cap.
//   RoomCheckCovered  room_check past 80 % (a refill): the entries ranked below the item
//                     must cover the excess, about 1.2 MB of it.
//   RoomCheckDenied   the same where they cannot: the walk reaches the end of the entries
//                     ranked below the item (a low-ranked item, 1,000 of them).
//
//   mail_cap_bench [--benchmark_filter=Room]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "mail/cap_evict.h"
#include "mail/cap_room.h"
#include "mail/mail_db.h"
#include "mail/mail_files.h"
#include "platform/db/transaction.h"
#include "support/temp_dir.h"

namespace {

using namespace mvx;
namespace fs = std::filesystem;

constexpr int kMessages = 100000;
constexpr int kFiles = 10000;
constexpr int64_t kFileBytes = 5000;

mail::MailCache::Key bench_key() {
  mail::MailCache::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 5 + 2);
  return k;
}

class BenchCache {
 public:
  BenchCache() {
    cache.set_key(bench_key());
    db_path = dir.path() / "mail-cache-bench-0000000000000000.sqlite";
    attach_dir = dir.path() / "mail-attach-bench-0000000000000000";
    fs::create_directories(attach_dir);
    with_conn([&](db::Database& c) {
      check(c.exec(fmt::format(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
          "INSERT INTO messages (account_id, id, folder, sort_key, full_json, fetched_full) "
          "SELECT 'a', 'm' || i, 'inbox', i, substr(hex(zeroblob(250)), 1, 500), 1 FROM n",
          kMessages - 1)));
    });
    refill();
  }

  template <class F>
  void with_conn(F&& fn) {
    auto access = mail::DbAccess::take(Context::background(), cache, mail::Lane::Write);
    if (!access.ok()) throw std::runtime_error(access.error().message);
    auto conn = access->ensure(Context::background(), db_path);
    if (!conn.ok()) throw std::runtime_error(conn.error().message);
    fn(**conn);
  }

  // Stores again every body and file that an eviction took.
  void refill() {
    with_conn([&](db::Database& c) {
      check(c.exec("UPDATE messages SET full_json = substr(hex(zeroblob(250)), 1, 500), fetched_full = 1 WHERE full_json IS NULL"));
      std::set<std::string> have;
      {
        auto st = c.prepare("SELECT path FROM attachments");
        while (st.ok() && *st->step() == db::Step::Row) have.insert(st->column_text(0));
      }
      auto tx = db::Transaction::begin(c);
      auto ins = c.prepare("INSERT INTO attachments (account_id, mail_id, idx, path, size, mail_ord) VALUES ('a', ?1, 0, ?2, ?3, ?4)");
      if (!tx.ok() || !ins.ok()) throw std::runtime_error("refill");
      for (int i = 0; i < kFiles; ++i) {
        const std::string path = (attach_dir / fmt::format("f{:05}", i)).string();
        if (have.contains(path)) continue;
        std::ofstream(path) << "ciphertext";
        ins->reset();
        check(ins->bind(1, fmt::format("m{}", i * 10 + 5)));
        check(ins->bind(2, path));
        check(ins->bind(3, kFileBytes));
        check(ins->bind(4, int64_t{i} * 10 + 5));
        check(ins->execute());
      }
      check(tx->commit());
    });
  }

  int64_t used() {
    int64_t v = 0;
    with_conn([&](db::Database& c) { v = *mail::used_bytes(c); });
    return v;
  }

  static void check(const Status& s) {
    if (!s.ok()) throw std::runtime_error(s.error().message);
  }

  testutil::TempDir dir;
  mail::MailCache cache;
  fs::path db_path;
  fs::path attach_dir;
};

BenchCache& shared_cache() {
  static BenchCache c;
  return c;
}

void EnforceAtCap(benchmark::State& st) {
  auto& c = shared_cache();
  c.refill();
  const int64_t cap = c.used() - 1;
  int64_t evicted = 0;
  for (auto _ : st) {
    auto r = mail::enforce_cap(Context::background(), c.cache, c.db_path, cap, c.cache.epoch());
    if (!r.ok() || !*r) {
      st.SkipWithError(r.ok() ? "target not reached" : r.error().message.c_str());
      break;
    }
    st.PauseTiming();
    evicted += cap + 1 - c.used();
    c.refill();
    st.ResumeTiming();
  }
  st.counters["evicted_MB_per_enforce"] = static_cast<double>(evicted) / 1e6 / static_cast<double>(st.iterations());
}
BENCHMARK(EnforceAtCap)->Unit(benchmark::kMillisecond)->Iterations(5);

void EnforceUnderCap(benchmark::State& st) {
  auto& c = shared_cache();
  c.refill();
  const int64_t cap = c.used() * 2;
  for (auto _ : st) {
    auto r = mail::enforce_cap(Context::background(), c.cache, c.db_path, cap, c.cache.epoch());
    if (!r.ok()) st.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(EnforceUnderCap)->Unit(benchmark::kMillisecond);

void room(benchmark::State& st, int64_t cap_factor_pct, int64_t score, bool refill, mail::RoomVerdict want) {
  auto& c = shared_cache();
  c.refill();
  const int64_t used = c.used();
  const mail::RoomAsk ask{.cap = used * 100 / cap_factor_pct, .score = score, .need = 1000, .refill = refill};
  for (auto _ : st) {
    auto v = mail::room_check(Context::background(), c.cache, c.db_path, ask);
    if (!v.ok() || *v != want) st.SkipWithError(v.ok() ? mail::room_verdict_text(*v).data() : v.error().message.c_str());
  }
}

// The cache fills 50 % of the cap.
void RoomCheckAdmit(benchmark::State& st) { room(st, 50, 50000, false, mail::RoomVerdict::Admit); }
BENCHMARK(RoomCheckAdmit)->Unit(benchmark::kMicrosecond);

// The cache fills about 81 % of the cap: a refill needs the excess over 80 % covered from
// below a mid-ranked item.
void RoomCheckCovered(benchmark::State& st) { room(st, 81, 50000, true, mail::RoomVerdict::Admit); }
BENCHMARK(RoomCheckCovered)->Unit(benchmark::kMicrosecond);

// The same for an item of rank 1,000: the 1,000 bodies and 100 files below it do not cover.
void RoomCheckDenied(benchmark::State& st) { room(st, 81, 1000, true, mail::RoomVerdict::Deny); }
BENCHMARK(RoomCheckDenied)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
