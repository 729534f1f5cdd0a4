// The list upsert against a plain writer of the same rows: each item read by the strict
// reader, then "INSERT OR IGNORE" of the row and an "UPDATE" of all its list columns, one
// statement each, as the row statement is defined. The two caches get the same pages after
// the same seeding; every row, every column (the sync times only as set), the byte totals and
// the schema come out the same.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "mail/mail_records.h"
#include "mail/mail_rows.h"
#include "cap_test_support.h"

namespace mvx::mail {
namespace {

using namespace testing_support;

constexpr std::string_view kPlainInsert =
    "INSERT OR IGNORE INTO messages (account_id, id, folder, conversation_id, subject, from_name, from_email, preview, "
    "ts, is_read, flagged, has_attachments, sort_key, synced_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)";
constexpr std::string_view kPlainUpdate =
    "UPDATE messages SET folder = ?3, conversation_id = ?4, subject = ?5, from_name = ?6, from_email = ?7, "
    "preview = ?8, ts = ?9, is_read = ?10, flagged = ?11, has_attachments = ?12, sort_key = ?13, synced_at = ?14, "
    "hidden_at = CASE WHEN hidden_at > ?15 THEN hidden_at ELSE NULL END WHERE account_id = ?1 AND id = ?2";

void plain_upsert(CapCache& c, const std::string& account_id, const std::string& text) {
  auto page = read_upsert_list_payload_strict(text);
  ASSERT_TRUE(page.ok()) << page.error().message;
  const int64_t now = now_ms();
  c.with_conn([&](db::Database& conn) {
    exec_ok(conn, "BEGIN");
    for (const auto& it : page->items) {
      const std::string account = it.account_id && !it.account_id->empty() ? *it.account_id : account_id;
      for (std::string_view sql : {kPlainInsert, kPlainUpdate}) {
        auto st = conn.prepare(sql);
        ASSERT_TRUE(st.ok()) << st.error().message;
        ASSERT_TRUE(st->bind(1, account).ok());
        ASSERT_TRUE(st->bind(2, it.id).ok());
        ASSERT_TRUE(st->bind(3, page->folder).ok());
        ASSERT_TRUE(st->bind(4, it.conversation_id).ok());
        ASSERT_TRUE(st->bind(5, it.subject.value_or("")).ok());
        ASSERT_TRUE(st->bind(6, it.from ? it.from->name.value_or("") : "").ok());
        ASSERT_TRUE(st->bind(7, it.from ? it.from->email.value_or("") : "").ok());
        ASSERT_TRUE(st->bind(8, it.preview.value_or("")).ok());
        ASSERT_TRUE(st->bind(9, it.ts).ok());
        ASSERT_TRUE(st->bind(10, it.is_read ? 1 : 0).ok());
        ASSERT_TRUE(st->bind(11, it.flagged ? 1 : 0).ok());
        ASSERT_TRUE(st->bind(12, it.has_attachments ? 1 : 0).ok());
        ASSERT_TRUE(st->bind(13, it.sort_key).ok());
        ASSERT_TRUE(st->bind(14, now).ok());
        if (sql == kPlainUpdate) {
          ASSERT_TRUE(st->bind(15, now - kHideHoldMs).ok());
        }
        ASSERT_TRUE(st->execute().ok());
      }
    }
    exec_ok(conn, "COMMIT");
  });
}

// Every value of every row of the query, as text with its storage class ("i:5", "t:x", "n").
std::vector<std::vector<std::string>> dump(CapCache& c, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  c.with_conn([&](db::Database& conn) {
    auto st = conn.prepare(sql);
    ASSERT_TRUE(st.ok()) << st.error().message;
    while (true) {
      auto step = st->step();
      ASSERT_TRUE(step.ok()) << step.error().message;
      if (*step == db::Step::Done) break;
      std::vector<std::string> row;
      for (int i = 0; i < st->column_count(); ++i) {
        switch (st->column_type(i)) {
          case db::ColumnType::Integer: row.push_back(fmt::format("i:{}", st->column_int64(i))); break;
          case db::ColumnType::Float: row.push_back(fmt::format("f:{}", st->column_double(i))); break;
          case db::ColumnType::Text: row.push_back("t:" + st->column_text(i)); break;
          case db::ColumnType::Blob: row.push_back("b:" + st->column_text(i)); break;
          case db::ColumnType::Null: row.push_back("n"); break;
        }
      }
      rows.push_back(std::move(row));
    }
  });
  return rows;
}

std::string item(int i, bool flip) {
  // Fields left out, nulls, other accounts and non-ASCII texts by turns; `flip` changes the
  // flags of every odd row.
  std::string out = fmt::format(R"({{"id":"m{}")", i);
  if (i % 5 == 1) {
    out += R"(,"subject":null)";
  } else if (i % 7 != 0) {
    out += fmt::format(R"(,"subject":"Тема {}")", i);
  }
  if (i % 9 == 2) {
    out += R"(,"from":{"email":"only@example.org"})";
  } else if (i % 4 != 0) {
    out += R"(,"from":{"name":"Sender","email":"s@example.org"})";
  }
  if (i % 3 != 0) out += fmt::format(R"(,"ts":"2026-01-0{}T10:00:00Z")", i % 9 + 1);
  if (i % 6 != 0) out += fmt::format(R"(,"sort_key":{})", 1000 + i);
  if (i % 8 == 3) out += R"(,"account_id":"other")";
  if (i % 8 == 5) out += R"(,"account_id":"")";
  if (i % 10 != 4) out += fmt::format(R"(,"conversation_id":"c{}")", i / 10);
  const bool odd = flip && i % 2 == 1;
  out += fmt::format(R"(,"preview":"p{}","is_read":{},"flagged":{},"has_attachments":{},"extra":{{"k":[1]}}}})", i,
                     (i % 2 == 0) != odd, (i % 11 == 0) != odd, i % 13 == 0);
  return out;
}

std::string page(const std::string& folder, const std::vector<int>& ids, bool flip = false) {
  std::string out = fmt::format(R"({{"folder":"{}","items":[)", folder);
  for (size_t k = 0; k < ids.size(); ++k) out += (k ? "," : "") + item(ids[k], flip);
  return out + "]}";
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(MailUpsertStore, RowsAreThoseOfThePlainRowStatement) {
  CapCache quick, plain;
  const uint64_t gen = quick.cache.epoch();
  const int64_t now = now_ms();
  // A row with a body and an opened time, and two hidden rows (one hide still holds).
  const std::string seed = fmt::format(
      "INSERT INTO messages (account_id, id, folder, sort_key, full_json, fetched_full, opened_at) "
      "VALUES ('other', 'm3', 'old', 7, '{{\"b\":1}}', 1, 99);"
      "INSERT INTO messages (account_id, id, folder, hidden_at) VALUES ('acc', 'm5', 'inbox', {});"
      "INSERT INTO messages (account_id, id, folder, hidden_at) VALUES ('acc', 'm9', 'inbox', {});",
      now - 60000, now - 180000);
  quick.exec(seed);
  plain.exec(seed);
  // New rows; the same rows again, some changed, in another folder; a page that lists a row
  // twice; 401 rows of one account over known and new ids.
  std::vector<std::string> pages = {page("inbox", range(0, 1000)), page("inbox", range(0, 1000), true),
                                    page("archive", range(500, 700)), page("inbox", {2000, 2001, 2000, 5, 2001}),
                                    page("inbox", range(900, 1301))};
  for (const auto& p : pages) {
    auto out = upsert_list(test_ctx(), quick.cache, quick.db_path, "acc", gen, p);
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_TRUE(out->saved);
    plain_upsert(plain, "acc", p);
  }
  EXPECT_EQ(quick.scalar("SELECT COUNT(*) FROM messages WHERE synced_at IS NULL"), 0);
  EXPECT_EQ(plain.scalar("SELECT COUNT(*) FROM messages WHERE synced_at IS NULL"), 0);
  const std::string rows =
      "SELECT rowid, account_id, id, folder, conversation_id, subject, from_name, from_email, preview, ts, is_read, "
      "flagged, has_attachments, sort_key, full_json, fetched_full, accessed_at, body_bytes, opened_at, evicted_bytes, "
      "hidden_at FROM messages ORDER BY rowid";
  const auto a = dump(quick, rows);
  const auto b = dump(plain, rows);
  ASSERT_EQ(a.size(), 1303u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "row " << i;
  EXPECT_EQ(dump(quick, "SELECT * FROM cache_bytes"), dump(plain, "SELECT * FROM cache_bytes"));
  EXPECT_EQ(dump(quick, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"),
            dump(plain, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"));
  EXPECT_EQ(quick.scalar("PRAGMA user_version"), plain.scalar("PRAGMA user_version"));
  // The body and its opened time stayed; the hide of 60 s ago held, the older one was dropped.
  EXPECT_EQ(quick.scalar("SELECT opened_at FROM messages WHERE id = 'm3' AND full_json IS NOT NULL"), 99);
  EXPECT_NE(quick.scalar("SELECT hidden_at FROM messages WHERE id = 'm5'"), -999);
  EXPECT_EQ(quick.scalar("SELECT hidden_at FROM messages WHERE id = 'm9'"), -999);
}

// A row that fails ends the page: the rows written before it, in its group of new rows and
// in the groups before, are rolled back, the answer is the engine's text, and the next page
// is written in full.
TEST(MailUpsertStore, FailingRowRollsBackThePage) {
  CapCache c;
  const uint64_t gen = c.cache.epoch();
  ASSERT_TRUE(upsert_list(test_ctx(), c.cache, c.db_path, "acc", gen, page("inbox", {1, 2})).ok());
  // On this connection only (a temporary trigger): the file's schema stays as it is.
  for (const char* id : {"m75", "m2"})
    c.exec(fmt::format("CREATE TEMP TRIGGER refuse_{0} BEFORE {1} ON main.messages WHEN NEW.id = '{0}' "
                       "BEGIN SELECT RAISE(ABORT, 'row {0} refused'); END",
                       id, std::string_view(id) == "m2" ? "UPDATE" : "INSERT"));
  for (const auto& [ids, text] : std::vector<std::pair<std::vector<int>, std::string>>{
           {range(3, 200), "row m75 refused"},  // inside the second group of new rows
           {{10, 11, 2}, "row m2 refused"}}) {  // an update after new rows
    auto out = upsert_list(test_ctx(), c.cache, c.db_path, "acc", gen, page("archive", ids));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, text);
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM messages"), 2);
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM messages WHERE folder = 'archive'"), 0);
  }
  auto out = upsert_list(test_ctx(), c.cache, c.db_path, "acc", gen, page("archive", range(100, 300)));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM messages WHERE folder = 'archive'"), 200);
}

}  // namespace
}  // namespace mvx::mail
