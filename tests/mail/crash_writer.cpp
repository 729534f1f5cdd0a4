// The process the mail cache crash test kills. "write DB LOG RUN" opens the cache database
// the way the cache does and commits small transactions (list rows and a calendar event, as
// INSERT OR IGNORE + UPDATE) until it is killed, appending each committed message id to LOG
// after its commit. "check DB LOG" opens the database again (it must open, pass the engine's
// integrity check and hold every id that LOG names) and exits 0, or prints what is wrong
// and exits 1.
//
// "write-wide DB LOG RUN" writes as "write" does into a file it creates the way earlier builds
// did, with 4 KiB pages, and without checkpoints, so that every committed row is in the log
// only when it is killed; "check DB LOG" then finds them through the cache's open sequence.
//
// "upsert DB LOG RUN" stores pages of 100 new list rows through the list upsert (the path of
// mail_cache_upsert_list_v2) until it is killed, logging each row of a page after the page's
// answer; "check-upsert DB LOG" checks as "check" does that every logged row is there, with its
// folder and subject.
//
// "attach DB LOG RUN" stores downloaded attachments the way the download command does
// (put_attachment_file: sealed before the Write lane, one rename, then the row) until it is
// killed, logging each stored id. "check-attach DB LOG" checks, before any recovery, that
// every row's file is there and decrypts and that every logged id has its row; then it runs
// the session sweep's recovery (download parts, files no row names) and checks that no
// unreferenced file is left.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <filesystem>
#include <set>

#include "mail/attach_crypt.h"
#include "mail/attach_files.h"
#include "mail/attach_store.h"
#include "mail/mail_db.h"
#include "mail/mail_rows.h"
#include "platform/db/transaction.h"

namespace {

using mvx::mail::MailCache;

MailCache::Key crash_key() {
  MailCache::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA5 ^ (i * 31));
  return k;
}

mvx::Context ctx() { return mvx::Context::background().with_timeout(std::chrono::seconds(30)); }

mvx::Status write_one(mvx::db::Database& conn, const std::string& id, int64_t n) {
  auto tx = MVX_TRY(mvx::db::Transaction::begin(conn));
  auto ins = MVX_TRY(conn.prepare("INSERT OR IGNORE INTO messages (account_id, id) VALUES ('crash', ?1)"));
  MVX_TRY(ins.bind(1, id));
  MVX_TRY(ins.execute());
  auto upd = MVX_TRY(conn.prepare(
      "UPDATE messages SET folder = 'inbox', subject = ?2, sort_key = ?3, full_json = ?4, synced_at = ?3 "
      "WHERE account_id = 'crash' AND id = ?1"));
  MVX_TRY(upd.bind(1, id));
  MVX_TRY(upd.bind(2, "subject " + id));
  MVX_TRY(upd.bind(3, n));
  MVX_TRY(upd.bind(4, std::string(512 + n % 2048, 'b')));
  MVX_TRY(upd.execute());
  auto cal = MVX_TRY(conn.prepare("INSERT OR REPLACE INTO calendar_events (id, start, json, synced_at) VALUES (?1, ?2, '{}', ?3)"));
  MVX_TRY(cal.bind(1, "e" + id));
  MVX_TRY(cal.bind(2, std::to_string(n)));
  MVX_TRY(cal.bind(3, n));
  MVX_TRY(cal.execute());
  return tx.commit();
}

int write_loop(const std::string& db, const std::string& log, const std::string& run) {
  auto conn = mvx::mail::open_and_migrate(ctx(), db, crash_key());
  if (!conn.ok()) {
    std::cerr << "open: " << conn.error().message << "\n";
    return 1;
  }
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return 1;
  for (int64_t n = 0;; ++n) {
    const std::string id = "r" + run + "-" + std::to_string(n);
    if (auto s = write_one(*conn, id, n); !s.ok()) {
      std::cerr << "write: " << s.error().message << "\n";
      return 1;
    }
    const std::string line = id + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}

int write_wide_loop(const std::string& db, const std::string& log, const std::string& run) {
  auto conn = mvx::db::Database::open(ctx(), db, {.key = crash_key(), .cipher_page_size = mvx::mail::kWidePageSize});
  if (!conn.ok() || !mvx::mail::finish_schema(*conn, 0).ok() || !conn->journal_mode_wal().ok() ||
      !conn->exec("PRAGMA wal_autocheckpoint = 0").ok()) {
    std::cerr << "open wide: " << (conn.ok() ? "schema or log mode" : conn.error().message) << "\n";
    return 1;
  }
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return 1;
  for (int64_t n = 0;; ++n) {
    const std::string id = "w" + run + "-" + std::to_string(n);
    if (auto s = write_one(*conn, id, n); !s.ok()) {
      std::cerr << "write: " << s.error().message << "\n";
      return 1;
    }
    const std::string line = id + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}

int check(const std::string& db, const std::string& log) {
  auto conn = mvx::mail::open_and_migrate(ctx(), db, crash_key());
  if (!conn.ok()) {
    std::cout << "the database does not open: " << conn.error().message << "\n";
    return 1;
  }
  auto integrity = conn->prepare("PRAGMA integrity_check");
  if (!integrity.ok() || !integrity->step().ok() || integrity->column_text(0) != "ok") {
    std::cout << "integrity check failed\n";
    return 1;
  }
  auto find = conn->prepare(
      "SELECT count(*) FROM messages m JOIN calendar_events e ON e.id = 'e' || m.id WHERE m.account_id = 'crash' AND m.id = ?1");
  if (!find.ok()) return 1;
  std::ifstream in(log);
  std::string id;
  size_t checked = 0;
  while (std::getline(in, id)) {
    if (id.empty()) continue;
    find->reset();
    if (!find->bind(1, id).ok() || !find->step().ok() || find->column_int64(0) != 1) {
      std::cout << "committed row missing: " << id << "\n";
      return 1;
    }
    ++checked;
  }
  std::cout << checked << "\n";
  return 0;
}

int upsert_loop(const std::string& db, const std::string& log, const std::string& run) {
  MailCache cache;
  cache.set_key(crash_key());
  const uint64_t gen = cache.epoch();
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return 1;
  for (int64_t page = 0;; ++page) {
    std::string items, ids;
    for (int64_t i = 0; i < 100; ++i) {
      const std::string id = "u" + run + "-" + std::to_string(page * 100 + i);
      items += (i ? "," : "") + std::string(R"({"id":")") + id + R"(","subject":"subject )" + id +
               R"(","from":{"name":"N","email":"e@example.org"},"sort_key":)" + std::to_string(page * 100 + i) + "}";
      ids += id + "\n";
    }
    auto out = mvx::mail::upsert_list(ctx(), cache, db, "crash", gen, R"({"folder":"inbox","items":[)" + items + "]}");
    if (!out.ok() || !out->saved) {
      std::cerr << "upsert: " << (out.ok() ? "not saved" : out.error().message) << "\n";
      return 1;
    }
    if (::write(fd, ids.data(), ids.size()) != static_cast<ssize_t>(ids.size())) return 1;
  }
}

int check_upsert(const std::string& db, const std::string& log) {
  auto conn = mvx::mail::open_and_migrate(ctx(), db, crash_key());
  if (!conn.ok()) {
    std::cout << "the database does not open: " << conn.error().message << "\n";
    return 1;
  }
  auto integrity = conn->prepare("PRAGMA integrity_check");
  if (!integrity.ok() || !integrity->step().ok() || integrity->column_text(0) != "ok") {
    std::cout << "integrity check failed\n";
    return 1;
  }
  auto find = conn->prepare(
      "SELECT count(*) FROM messages WHERE account_id = 'crash' AND id = ?1 AND folder = 'inbox' AND subject = 'subject ' || ?1");
  if (!find.ok()) return 1;
  std::ifstream in(log);
  std::string id;
  size_t checked = 0;
  while (std::getline(in, id)) {
    if (id.empty()) continue;
    find->reset();
    if (!find->bind(1, id).ok() || !find->step().ok() || find->column_int64(0) != 1) {
      std::cout << "committed row missing: " << id << "\n";
      return 1;
    }
    ++checked;
  }
  std::cout << checked << "\n";
  return 0;
}

namespace fs = std::filesystem;

int attach_loop(const std::string& db, const std::string& log, const std::string& run) {
  MailCache cache;
  cache.set_key(crash_key());
  const fs::path dir = *mvx::mail::attach_dir_for_db(db);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return 1;
  std::string body;
  for (int64_t n = 0;; ++n) {
    const std::string id = "a" + run + "-" + std::to_string(n);
    if (auto s = mvx::mail::ensure_attach_dir(dir); !s.ok()) return 1;
    const fs::path part = dir / mvx::mail::download_part_name();
    body.assign(static_cast<size_t>(1000 + (n * 7919) % 300000), static_cast<char>('a' + n % 26));
    std::ofstream(part, std::ios::binary) << body;
    auto stored = mvx::mail::put_attachment_file(ctx(), cache, db, dir, {"crash", id, n % 3, "doc.pdf"}, part,
                                                 static_cast<int64_t>(body.size()), cache.epoch(), false);
    if (!stored.ok()) {
      std::cerr << "store: " << stored.error().message << "\n";
      return 1;
    }
    const std::string line = id + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}

// The plain files directly in the folder that no row names (download parts apart).
std::vector<fs::path> unreferenced(mvx::db::Database& conn, const fs::path& dir, size_t* parts) {
  std::set<std::string> named;
  auto st = conn.prepare("SELECT path FROM attachments");
  while (st.ok()) {
    auto step = st->step();
    if (!step.ok() || *step != mvx::db::Step::Row) break;
    named.insert(st->column_text(0));
  }
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with("dl-") || name.starts_with(".dl-")) {
      ++*parts;
      continue;
    }
    if (!named.contains(it->path().string())) out.push_back(it->path());
  }
  return out;
}

int check_attach(const std::string& db, const std::string& log) {
  auto conn = mvx::mail::open_and_migrate(ctx(), db, crash_key());
  if (!conn.ok()) {
    std::cout << "the database does not open: " << conn.error().message << "\n";
    return 1;
  }
  const fs::path dir = *mvx::mail::attach_dir_for_db(db);
  const auto key = *mvx::mail::file_key(crash_key());
  // No row without its file, and every file of a row decrypts.
  size_t rows = 0;
  {
    auto st = conn->prepare("SELECT path FROM attachments");
    if (!st.ok()) return 1;
    while (true) {
      auto step = st->step();
      if (!step.ok()) return 1;
      if (*step != mvx::db::Step::Row) break;
      const std::string path = st->column_text(0);
      auto copy = mvx::mail::decrypt_cached_to_temp(path, dir, key);
      if (!copy.ok()) {
        std::cout << "row without a readable file: " << path << ": " << copy.error().message << "\n";
        return 1;
      }
      fs::remove(*copy);
      ++rows;
    }
  }
  auto find = conn->prepare("SELECT count(*) FROM attachments WHERE account_id = 'crash' AND mail_id = ?1");
  if (!find.ok()) return 1;
  std::ifstream in(log);
  std::string id;
  while (std::getline(in, id)) {
    if (id.empty()) continue;
    find->reset();
    if (!find->bind(1, id).ok() || !find->step().ok() || find->column_int64(0) != 1) {
      std::cout << "stored attachment without its row: " << id << "\n";
      return 1;
    }
  }
  // What the kill left: at most the one file renamed into place before its row was written.
  size_t parts = 0;
  const auto before = unreferenced(*conn, dir, &parts);
  if (before.size() > 1) {
    std::cout << before.size() << " unreferenced files after one kill\n";
    return 1;
  }
  mvx::mail::clean_stale_download_parts(dir);
  if (auto swept = mvx::mail::sweep_unreferenced(mvx::Context::background(), *conn, dir); !swept.ok()) return 1;
  size_t parts_after = 0;
  if (!unreferenced(*conn, dir, &parts_after).empty() || parts_after != 0) {
    std::cout << "unreferenced files survive the sweep\n";
    return 1;
  }
  std::cout << rows << " " << before.size() << " " << parts << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "write") == 0) return write_loop(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "write-wide") == 0) return write_wide_loop(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "check") == 0) return check(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "upsert") == 0) return upsert_loop(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "check-upsert") == 0) return check_upsert(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "attach") == 0) return attach_loop(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "check-attach") == 0) return check_attach(argv[2], argv[3]);
  std::cerr << "usage: mail_crash_writer write|write-wide|upsert|attach DB LOG RUN | check|check-upsert|check-attach DB LOG\n";
  return 2;
}
