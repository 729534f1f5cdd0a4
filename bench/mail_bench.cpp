// The mail cache's database and lanes:
//   OpenMigrateEmpty  open_and_migrate of a new, empty cache file keyed with a 32-byte key:
//                     create, key, check the cipher, WAL, the whole schema and its migrations
//                     (the file is deleted between iterations, outside the timing);
//   ReopenMigrate     the same on an existing cache (every later start of the app);
//   LaneRoundTrip     acquire a Read permit of an idle DbLanes and release it;
//   LaneAndDbRoundTrip the permit and the connection mutex, as every command takes them.
// Over one cache of 100,000 list rows in 20 folders and 3 accounts (built once, before the
// timings; conversations of 10 messages):
//   UpsertList        one page of 500 rows stored with upsert_list, the page as cached (the
//                     walker listing a folder again: every row is found and only its sync time
//                     moves); items/s = rows/s;
//   UpsertListChanged the same page with every row's read flag flipped each time, so every
//                     row is rewritten with its indexes; items/s = rows/s;
//   FeedWindow50      get_feed_window of 50 rows of one folder across the 3 accounts;
//   ThreadRead        get_thread of one conversation;
//   Patch500          patch_rows "read" on 500 ids of one folder;
//   FolderWalk5000    the UI's walk of a folder of 5,000 rows: 10 pages of known_ids (500 ids
//                     each), each followed by set_folder_sync with the walk's progress.
//
//   mail_bench [--benchmark_filter=Lane]
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mail/mail_db.h"
#include "mail/mail_folders.h"
#include "mail/mail_patch.h"
#include "mail/mail_rows.h"
#include "mail_page.h"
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

// ---- the cache of 100,000 rows ----

constexpr int kAccounts = 3;
constexpr int kFolders = 20;
constexpr int kRows = 100000;
constexpr int kPage = 500;

std::string page_json(int folder, int first, int count, bool flip_read = false) {
  return benchutil::mail_page_json(folder, first, count, flip_read);
}

struct BigCache {
  testutil::TempDir dir;
  mail::MailCache cache;
  fs::path path;
  BigCache() {
    cache.set_key(bench_key());
    path = dir.path() / "mail-cache-bench-0000000000000000.sqlite";
    // Rows are spread evenly: each (account, folder) pair holds a run of consecutive ids.
    const int per_pair = kRows / (kAccounts * kFolders);
    int next = 0;
    for (int a = 0; a < kAccounts; ++a)
      for (int f = 0; f < kFolders; ++f)
        for (int done = 0; done < per_pair; done += kPage) {
          const int n = std::min(kPage, per_pair - done);
          (void)mail::upsert_list(Context::background(), cache, path, fmt::format("acc{}", a), 0,
                                  page_json(f, next, n));
          next += n;
        }
  }
};

BigCache& big() {
  static auto* b = new BigCache();
  return *b;
}

void UpsertList(benchmark::State& st) {
  auto& b = big();
  const std::string page = page_json(0, 0, kPage);
  for (auto _ : st) {
    auto out = mail::upsert_list(Context::background(), b.cache, b.path, "acc0", b.cache.epoch(), page);
    if (!out.ok() || !out->saved) st.SkipWithError("upsert failed");
  }
  st.SetItemsProcessed(st.iterations() * kPage);
}
BENCHMARK(UpsertList)->Unit(benchmark::kMillisecond);

void UpsertListChanged(benchmark::State& st) {
  auto& b = big();
  const std::string pages[2] = {page_json(0, 0, kPage, true), page_json(0, 0, kPage)};
  size_t n = 0;
  for (auto _ : st) {
    auto out = mail::upsert_list(Context::background(), b.cache, b.path, "acc0", b.cache.epoch(), pages[n++ % 2]);
    if (!out.ok() || !out->saved) st.SkipWithError("upsert failed");
  }
  st.SetItemsProcessed(st.iterations() * kPage);
}
BENCHMARK(UpsertListChanged)->Unit(benchmark::kMillisecond);

void FeedWindow50(benchmark::State& st) {
  auto& b = big();
  const std::vector<std::string> accounts = {"acc0", "acc1", "acc2"};
  for (auto _ : st) {
    auto rows = mail::get_feed_window(Context::background(), b.cache, b.path, "f7", accounts, 50, [] { return true; });
    if (!rows.ok() || rows->size() != 50) st.SkipWithError("feed failed");
  }
}
BENCHMARK(FeedWindow50)->Unit(benchmark::kMicrosecond);

void ThreadRead(benchmark::State& st) {
  auto& b = big();
  // Folder names of the benchmark are f0..f19, so the thread query is served by the
  // conversation index alone; put one conversation into "inbox" for it to find.
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) items.push_back({{"id", fmt::format("t{}", i)}, {"conversation_id", "thread"}, {"sort_key", i}});
  (void)mail::upsert_list(Context::background(), b.cache, b.path, "acc1", b.cache.epoch(),
                          nlohmann::json{{"folder", "inbox"}, {"items", items}}.dump());
  for (auto _ : st) {
    auto rows = mail::get_thread(Context::background(), b.cache, b.path, "acc1", "thread");
    if (!rows.ok() || rows->size() != 10) st.SkipWithError("thread failed");
  }
}
BENCHMARK(ThreadRead)->Unit(benchmark::kMicrosecond);

void Patch500(benchmark::State& st) {
  auto& b = big();
  std::vector<std::string> ids;
  for (int i = 0; i < kPage; ++i) ids.push_back(fmt::format("m{}", i));
  mail::RowPatch patch;
  patch.kind = mail::RowPatch::Kind::Read;
  for (auto _ : st) {
    patch.value = !patch.value;
    auto out = mail::patch_rows(Context::background(), b.cache, b.path, "acc0", ids, patch, b.cache.epoch());
    if (!out.ok() || out->affected != kPage) st.SkipWithError("patch failed");
  }
}
BENCHMARK(Patch500)->Unit(benchmark::kMillisecond);

void FolderWalk5000(benchmark::State& st) {
  auto& b = big();
  // A folder of 5,000 rows of its own.
  for (int first = 0; first < 5000; first += kPage)
    (void)mail::upsert_list(Context::background(), b.cache, b.path, "acc2", b.cache.epoch(),
                            page_json(99, 200000 + first, kPage));
  for (auto _ : st) {
    int64_t walked = 0;
    for (int page = 0; page < 10; ++page) {
      auto ids = mail::known_ids(Context::background(), b.cache, b.path, "acc2", "f99", walked, kPage);
      if (!ids.ok() || ids->size() != static_cast<size_t>(kPage)) {
        st.SkipWithError("walk failed");
        break;
      }
      walked += static_cast<int64_t>(ids->size());
      mail::FolderSyncPatch progress;
      progress.walked = walked;
      progress.total = 5000;
      progress.complete = walked == 5000;
      (void)mail::set_folder_sync(Context::background(), b.cache, b.path, "acc2", "f99", progress, b.cache.epoch());
    }
  }
}
BENCHMARK(FolderWalk5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
