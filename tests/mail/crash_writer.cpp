// The process the mail cache crash test kills. "write DB LOG RUN" opens the cache database
// the way the cache does and commits small transactions (list rows and a calendar event, as
// INSERT OR IGNORE + UPDATE) until it is killed, appending each committed message id to LOG
// after its commit. "check DB LOG" opens the database again (it must open, pass the engine's
// integrity check and hold every id that LOG names) and exits 0, or prints what is wrong
// and exits 1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "mail/mail_db.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "write") == 0) return write_loop(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "check") == 0) return check(argv[2], argv[3]);
  std::cerr << "usage: mail_crash_writer write DB LOG RUN | check DB LOG\n";
  return 2;
}
