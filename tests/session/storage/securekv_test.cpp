// The key-value store core: opening and keying, the limits, batch writes, epochs and wipes,
// file removal, the legacy move out of the mail cache database, and the per-user file names.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "platform/db/database.h"
#include "session/securekv.h"
#include "session/securekv_paths.h"
#include "storage_test_support.h"
#include "support/temp_dir.h"

namespace mvx::session {
namespace securekv {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KvApplyResult; a failed comparison then shows the JSON form.
void PrintTo(const KvApplyResult& r, std::ostream* os) { *os << r.to_json().dump(); }
}  // namespace securekv
namespace {

namespace fs = std::filesystem;
using testing_support::fixed_key;
using testing_support::test_ctx;
using testutil::read_file;
using testutil::write_file;

using Pairs = std::vector<std::pair<std::string, std::string>>;

class SecureKvTest : public ::testing::Test {
 protected:
  // Without a key ensure() refuses to open a store, so the tests that write need this first.
  void SetUp() override { kv.set_key(fixed_key()); }

  // Reads the epoch at the moment of the call, so the write counts as current. Tests about
  // outdated epochs call the store directly with a captured value.
  Result<bool> set(std::string_view k, std::string_view v) {
    return kv.set(test_ctx(), path, k, v, kv.current_epoch());
  }
  Result<securekv::KvApplyResult> set_many(const Pairs& pairs) {
    return kv.set_many(test_ctx(), path, pairs, kv.current_epoch());
  }
  // A failed load is recorded as a test failure and yields an empty map, so an empty result means
  // an empty store only while the test still passes.
  std::map<std::string, std::string> all() {
    auto rows = kv.load_all(test_ctx(), path);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
    std::map<std::string, std::string> out;
    if (rows.ok()) out.insert(rows->begin(), rows->end());
    return out;
  }
  // Runs SQL on the store's open connection.
  void exec_on_store(std::string_view sql) {
    // The connection may be used only under this lock. It is released on return, which lets the
    // next set() or all() of the test take it.
    auto guard = kv.db.lock(test_ctx());
    ASSERT_TRUE(guard.ok());
    auto conn = SecureKv::ensure(test_ctx(), **guard, path, kv.key_snapshot());
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    auto s = (*conn)->exec(sql);
    ASSERT_TRUE(s.ok()) << s.error().message;
  }

  // Declared before path, which is built from it, and destroyed after the store that has files in
  // it.
  testutil::TempDir dir;
  fs::path path = dir / "data" / "secure-kv-test.sqlite";
  SecureKv kv;
};

TEST_F(SecureKvTest, EnsureCreatesAnEncryptedVersionOneStoreAndReusesItsConnection) {
  auto guard = kv.db.lock(test_ctx());
  ASSERT_TRUE(guard.ok());
  auto first = SecureKv::ensure(test_ctx(), **guard, path, fixed_key());
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Key 99 could not open this file. Success and the equal pointer below therefore show that the
  // open connection was handed back and nothing was reopened.
  auto again = SecureKv::ensure(test_ctx(), **guard, path, fixed_key(99));  // the key is not applied again
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*first, *again);

  const fs::path other = dir / "data" / "secure-kv-other.sqlite";
  // One slot holds one connection: asking for another path replaces the open store.
  auto switched = SecureKv::ensure(test_ctx(), **guard, other, fixed_key());
  ASSERT_TRUE(switched.ok());
  EXPECT_EQ((**guard)->path, other);
  guard->unlock();

  // On disk: not a plain SQLite file; with the key it reads as schema version 1 with table kv.
  EXPECT_NE(read_file(path).substr(0, 15), "SQLite format 3");
  // The slot has moved on to the other file, so this is a separate connection that reads what
  // really reached the disk.
  auto raw = db::Database::open(test_ctx(), path, {.key = fixed_key()});
  ASSERT_TRUE(raw.ok()) << raw.error().message;
  EXPECT_EQ(*raw->user_version(), 1);
  EXPECT_TRUE(raw->exec("SELECT k, v, updated_at FROM kv").ok());
}

TEST_F(SecureKvTest, EnsureRefusesWithoutAKeyAndCreatesNothing) {
  // A local slot stands in for the store's own one, so the test can see that a refusal leaves it
  // empty.
  std::optional<securekv::OpenDb> slot;
  auto r = SecureKv::ensure(test_ctx(), slot, path, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "secure-kv: нет ключа шифрования");
  EXPECT_FALSE(slot.has_value());
  EXPECT_TRUE(securekv::files_gone(path));
}

TEST_F(SecureKvTest, EnsureLeavesFilesItCannotUseUntouched) {
  // The write creates the data directory that the cases put their files in; the wipe then takes
  // the store's files away again.
  ASSERT_TRUE(set("k", "v").ok());
  ASSERT_TRUE(kv.wipe_current(test_ctx()));
  // A store of another key, a newer schema and a file that is no database at all.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"other key",
       [](const fs::path& p) {
         auto d = db::Database::open(test_ctx(), p, {.key = fixed_key(42)});
         ASSERT_TRUE(d.ok());
         // The table makes SQLite write encrypted pages; a database that was only opened could
         // still be an empty file, which has no key to disagree with.
         ASSERT_TRUE(d->exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL, updated_at INTEGER)").ok());
       },
       "secure-kv: файл не читается (file is encrypted or is not a database) — оставлен как есть"},
      {"newer version",
       [](const fs::path& p) {
         auto d = db::Database::open(test_ctx(), p, {.key = fixed_key()});
         ASSERT_TRUE(d.ok());
         // The key is right here, so the file is readable and only the version check, 2 against
         // the supported 1, can refuse it.
         ASSERT_TRUE(d->set_user_version(2).ok());
       },
       "secure-kv: файл версии 2 новее сборки (1) — оставлен как есть"},
      {"garbage", [](const fs::path& p) { write_file(p, std::string(4096, 'x')); },
       "secure-kv: файл не читается (file is encrypted or is not a database) — оставлен как есть"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(securekv::remove_db_files(path));
    c.make(path);
    // The whole content is compared after each refusal, since these files may hold a user's data
    // and must not be rekeyed, migrated or recreated.
    const std::string before = read_file(path);

    // The slot keeps what it held before the failed open.
    auto guard = kv.db.lock(test_ctx());
    ASSERT_TRUE(guard.ok());
    const fs::path held = dir / "data" / "secure-kv-held.sqlite";
    // Fills the slot with a working store first. The failing open that follows must not close or
    // replace it, so the new connection has to be proven usable before the swap.
    ASSERT_TRUE(SecureKv::ensure(test_ctx(), **guard, held, fixed_key()).ok());
    auto r = SecureKv::ensure(test_ctx(), **guard, path, fixed_key());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.expected);
    EXPECT_EQ((**guard)->path, held);
    // set() below takes the same lock and could not get it while this guard holds it.
    guard->unlock();

    EXPECT_EQ(read_file(path), before);
    // The same refusal has to come back through an ordinary write, which must not fall back to
    // creating a new store over the file.
    auto w = set("k2", "v2");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message, c.expected);
    EXPECT_EQ(read_file(path), before);
  }
}

TEST_F(SecureKvTest, KeyAndValueLimitsCountBytes) {
  // Lengths are bytes, not characters: 257 of these letters make 514 bytes and exceed the limit of
  // 512, although 257 one-byte letters would fit.
  const std::string ya = "я";  // two bytes
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string too_long = "secure-kv: недопустимая длина ключа";
  struct Case {
    std::string key;
    size_t value_bytes;
    std::string error;  // empty: stored
  };
  const std::vector<Case> cases = {
      {std::string(512, 'k'), 1, ""},
      {std::string(513, 'k'), 1, too_long},
      {"", 1, too_long},
      {repeat(ya, 171), 1, ""},  // 342 bytes
      {repeat(ya, 200), 1, ""},  // 400 bytes
      {repeat(ya, 257), 1, too_long},  // 514 bytes
      {"exact", 4194304, ""},
      {"over", 4194305, "secure-kv: значение 4194305 Б больше потолка 4194304 Б — не сохранено"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("key of {} bytes, value of {}", c.key.size(), c.value_bytes));
    auto r = set(c.key, std::string(c.value_bytes, 'v'));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      // True means the value was stored; false is kept for a write whose epoch is outdated, which
      // is not an error.
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  auto stored = all();
  // The four accepted keys are the 512-byte one, the two of 342 and 400 bytes, and "exact".
  // Together they stay far below the ceiling of the whole store, so only the limits per pair are
  // at work here.
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored.at("exact").size(), 4194304u);
  EXPECT_EQ(stored.count("over"), 0u);
}

TEST_F(SecureKvTest, StoreCeilingCountsTheNewPairInsteadOfTheOld) {
  // Three pairs of 4 MiB each (1-byte key + 4194303-byte value) fill the store exactly.
  const std::string value(4194303, 'x');
  // Keys count towards the ceiling too: 3 * (1 + 4194303) = 12582912 bytes.
  for (const char* k : {"a", "b", "c"}) {
    auto r = set(k, value);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  const std::string full = "secure-kv: хранилище заполнено — значение не сохранено";
  // Even an empty value needs room for its key: 12582912 + 1 is one byte too many.
  auto new_key = set("d", "");
  ASSERT_FALSE(new_key.ok());
  EXPECT_EQ(new_key.error().message, full);
  EXPECT_TRUE(set("a", std::string(4194303, 'y')).ok());  // same size under an existing key
  // The value alone is within its own limit of 4194304 bytes, but with its key the pair grows by
  // one byte, so it is the store's ceiling that refuses it.
  auto bigger = set("a", std::string(4194304, 'y'));
  ASSERT_FALSE(bigger.ok());
  EXPECT_EQ(bigger.error().message, full);
  EXPECT_TRUE(set("a", "small").ok());  // a smaller value in a full store
  EXPECT_EQ(all().at("a"), "small");

  // A batch keeps its own running total: after the first pair takes the room, the second is refused.
  auto batch = set_many({{"d", std::string(4194297, 'z')}, {"e", std::string(8, 'z')}, {"a", "tiny"}});
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(*batch, (securekv::KvApplyResult{true, {"e"}}));
}

TEST_F(SecureKvTest, SetManyRefusesPairsOneByOneAndKeepsTheLastValueOfARepeatedKey) {
  // Covers each reason for refusing a pair, with good pairs in between, so a bad one must neither
  // stop the batch nor undo its neighbours.
  auto r = set_many({{"a", "1"}, {"", "empty key"}, {std::string(513, 'k'), "long"}, {"big", std::string(4194305, 'v')},
                     {"a", "2"}, {"", "again"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->applied);
  // Refused keys come in batch order and are not merged, so the empty key is listed twice.
  EXPECT_EQ(r->rejected, (std::vector<std::string>{"", std::string(513, 'k'), "big", ""}));
  EXPECT_EQ(r->to_json().dump(), fmt::format(R"({{"applied":true,"rejected":["","{}","big",""]}})", std::string(513, 'k')));
  EXPECT_EQ(all(), (std::map<std::string, std::string>{{"a", "2"}}));

  // applied stays true although nothing was stored: it tells that the batch was not outdated, and
  // rejected tells which pairs failed.
  auto none = set_many({{"x", std::string(4194305, 'v')}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (securekv::KvApplyResult{true, {"x"}}));
}

TEST_F(SecureKvTest, SetManyRollsTheWholeBatchBackWhenAWriteFails) {
  ASSERT_TRUE(set("a", "before").ok());
  // The trigger makes one chosen key fail inside SQLite, after the length checks have passed.
  // RAISE(ABORT) undoes only the failing statement and keeps the transaction open, so the batch
  // has to roll back explicitly.
  exec_on_store(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON kv WHEN NEW.k = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;");
  // Two good writes precede the failing one; without the rollback "a" would read "after" and "b"
  // would exist.
  auto r = set_many({{"a", "after"}, {"b", "1"}, {"boom", "x"}, {"c", "3"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "boom refused");
  EXPECT_EQ(all(), (std::map<std::string, std::string>{{"a", "before"}}));
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(set("b", "later").ok());
  EXPECT_EQ(all().at("b"), "later");
}

TEST_F(SecureKvTest, WritesThatCapturedAnOlderEpochDoNothing) {
  ASSERT_TRUE(set("a", "1").ok());
  // Taken before the wipe, as by a caller that decided to write while the old data was still
  // there.
  const uint64_t captured = kv.current_epoch();
  ASSERT_TRUE(kv.wipe_path(test_ctx(), path));
  ASSERT_TRUE(securekv::files_gone(path));

  auto one = kv.set(test_ctx(), path, "a", "2", captured);
  ASSERT_TRUE(one.ok());
  // An outdated write is dropped quietly: the call succeeds and false says that nothing was
  // stored.
  EXPECT_FALSE(*one);
  auto many = kv.set_many(test_ctx(), path, {{"b", "2"}}, captured);
  ASSERT_TRUE(many.ok());
  // applied is false and rejected is empty, since the pairs were never judged one by one.
  EXPECT_EQ(*many, (securekv::KvApplyResult{false, {}}));
  EXPECT_TRUE(kv.del(test_ctx(), path, "a", captured).ok());
  EXPECT_TRUE(securekv::files_gone(path));  // nothing recreated the wiped file
}

TEST_F(SecureKvTest, AWriteQueuedForTheDatabaseWhileAWipeRunsAnswersFalse) {
  ASSERT_TRUE(set("a", "1").ok());
  const uint64_t captured = kv.current_epoch();
  // Holding the lock here forces both operations below to queue. The waiter counts make sure that
  // each has really reached the lock before the test goes on.
  auto held = kv.db.lock(test_ctx());
  ASSERT_TRUE(held.ok());

  // The captured epoch is still current when this call starts, so a check made only before waiting
  // would let it through. The epoch has to be compared again once the lock is held.
  auto write = std::async(std::launch::async, [&] { return kv.set(test_ctx(), path, "a", "2", captured); });
  while (kv.db.waiter_count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto wipe = std::async(std::launch::async, [&] { return kv.wipe_current(test_ctx()); });
  while (kv.db.waiter_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(kv.current_epoch(), captured);  // moved before the wipe waits
  held->unlock();

  auto written = write.get();
  ASSERT_TRUE(written.ok()) << written.error().message;
  // Whichever of the two gets the lock first, the epoch has already moved, so the write must not
  // store anything.
  EXPECT_FALSE(*written);
  EXPECT_TRUE(wipe.get());
  EXPECT_TRUE(securekv::files_gone(path));
}

TEST_F(SecureKvTest, WipesCloseTheStoreAndRemoveItsFiles) {
  EXPECT_TRUE(kv.wipe_current(test_ctx()));  // nothing open: nothing to do
  const fs::path other = dir / "data" / "secure-kv-other.sqlite";
  EXPECT_TRUE(kv.wipe_path(test_ctx(), other));  // never existed

  ASSERT_TRUE(set("a", "1").ok());
  EXPECT_TRUE(fs::exists(path));
  // Read only now, so the check below measures this one wipe and does not depend on what the two
  // wipes above did to the epoch.
  const uint64_t before = kv.current_epoch();
  EXPECT_TRUE(kv.wipe_current(test_ctx()));
  EXPECT_EQ(kv.current_epoch(), before + 1);
  EXPECT_TRUE(securekv::files_gone(path));
  // The temporary guard releases the lock at the end of the statement, so the next command can
  // take it.
  EXPECT_FALSE(kv.db.lock(test_ctx())->get().has_value());
  EXPECT_TRUE(all().empty());  // the next command starts an empty store

  // wipe_path of another path leaves the open store open; of its own path it closes it.
  ASSERT_TRUE(set("b", "2").ok());
  write_file(other, "stale");
  // A leftover companion must go as well, because SQLite could try to use it with a new database
  // of the same name.
  write_file(fs::path(other.string() + "-journal"), "stale");
  EXPECT_TRUE(kv.wipe_path(test_ctx(), other));
  EXPECT_TRUE(securekv::files_gone(other));
  EXPECT_TRUE(kv.db.lock(test_ctx())->get().has_value());
  EXPECT_TRUE(kv.wipe_path(test_ctx(), path));
  EXPECT_FALSE(kv.db.lock(test_ctx())->get().has_value());
  EXPECT_TRUE(securekv::files_gone(path));
}

TEST_F(SecureKvTest, RemoveDbFilesTriesEveryNameAndReportsFailures) {
  fs::create_directories(path.parent_path());
  // Only a companion exists, without its database: names that are missing do not count as
  // failures.
  const fs::path wal = path.string() + "-wal";
  write_file(wal, "w");
  EXPECT_TRUE(securekv::remove_db_files(path));
  EXPECT_FALSE(fs::exists(wal));

  // The database name is a non-empty directory: it cannot be removed, the companions still are.
  fs::create_directories(path / "inside");
  const fs::path shm = path.string() + "-shm";
  write_file(shm, "s");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(securekv::remove_db_files(path));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only the start of the message is compared, because the system's own words follow it and differ
  // between platforms.
  EXPECT_EQ(err.rfind(fmt::format("[secure-kv] не удалить {}: ", path.string()), 0), 0u) << err;
  // The removal went on past the first failure instead of stopping there.
  EXPECT_FALSE(fs::exists(shm));
  EXPECT_FALSE(securekv::files_gone(path));
}

TEST_F(SecureKvTest, DeleteBeforeTheFirstWriteCreatesNothing) {
  // A delete has nothing to do when there is no file, so it must not open the store, which would
  // create one.
  EXPECT_TRUE(kv.del(test_ctx(), path, "missing", kv.current_epoch()).ok());
  EXPECT_TRUE(securekv::files_gone(path));
  ASSERT_TRUE(set("a", "1").ok());
  EXPECT_TRUE(kv.del(test_ctx(), path, "missing", kv.current_epoch()).ok());
  EXPECT_TRUE(kv.del(test_ctx(), path, std::string(600, 'k'), kv.current_epoch()).ok());  // no length check
  EXPECT_TRUE(kv.del(test_ctx(), path, "a", kv.current_epoch()).ok());
  EXPECT_TRUE(all().empty());
}

TEST_F(SecureKvTest, LoadAllLeavesOutRowsThatAreNotText) {
  ASSERT_TRUE(set("a", "1").ok());
  // The first value is a BLOB, which a TEXT column keeps as it is. The second has the text type
  // but invalid UTF-8: c3 announces a two-byte character and 28 cannot continue it.
  exec_on_store("INSERT INTO kv (k, v, updated_at) VALUES ('blob', x'00ff', 0); "
                "INSERT INTO kv (k, v, updated_at) VALUES ('bad-utf8', CAST(x'c328' AS TEXT), 0)");
  ::testing::internal::CaptureStderr();
  auto rows = all();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rows, (std::map<std::string, std::string>{{"a", "1"}}));
  // Both rows are counted in one message, and the readable row is still returned instead of the
  // whole load failing.
  EXPECT_EQ(err, "[secure-kv] 🔴 2 строк(и) не прочитались — отданы как отсутствующие\n");
}

TEST_F(SecureKvTest, ExternallyRemovedFileIsOpenedAfresh) {
  ASSERT_TRUE(set("a", "1").ok());
  ASSERT_TRUE(securekv::remove_db_files(path));  // behind the open connection's back
  // Where an open file can be unlinked, the old connection would still accept this write and lose
  // it with the file, so the store must notice that its path is gone.
  ASSERT_TRUE(set("b", "2").ok());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(all(), (std::map<std::string, std::string>{{"b", "2"}}));
}

// ---- the legacy move ----

class LegacyMoveTest : public SecureKvTest {
 protected:
  // Can be called again on the same file: the table is created only if absent. A key that is
  // already in it makes the insert fail.
  void make_mail_db(const Pairs& rows) {
    fs::create_directories(mail.parent_path());
    auto d = db::Database::open(test_ctx(), mail, {.key = fixed_key()});
    ASSERT_TRUE(d.ok()) << d.error().message;
    ASSERT_TRUE(d->exec("CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT NOT NULL)").ok());
    auto st = d->prepare("INSERT INTO kv (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(st.ok());
    for (const auto& [k, v] : rows) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so this comes
      // before the binds of every row.
      st->reset();
      ASSERT_TRUE(st->bind(1, k).ok());
      ASSERT_TRUE(st->bind(2, v).ok());
      ASSERT_TRUE(st->execute().ok());
    }
  }
  // The legacy rows left in the mail cache database; nothing when the table is gone.
  std::optional<std::map<std::string, std::string>> mail_rows() {
    auto d = db::Database::open(test_ctx(), mail, {.key = fixed_key()});
    EXPECT_TRUE(d.ok());
    auto st = d->prepare("SELECT k, v FROM kv");
    // A failed prepare is read as a missing table. This keeps a dropped table (nothing) apart from
    // one that is still there without rows (an empty map).
    if (!st.ok()) return std::nullopt;
    std::map<std::string, std::string> out;
    while (*st->step() == db::Step::Row) out[st->column_text(0)] = st->column_text(1);
    return out;
  }
  void migrate() { kv.migrate_from_mail_cache(test_ctx(), path, mail); }

  fs::path mail = dir / "data" / "mail-cache-test.sqlite";
};

TEST_F(LegacyMoveTest, RowsThatFitAreCopiedOnceAndTheTableIsDropped) {
  ASSERT_TRUE(set("kept", "store value").ok());
  // "kept" exists on both sides. The value in the store wins and the key is not counted, hence 2
  // keys in the message for 3 legacy rows.
  make_mail_db({{"draft", "hello"}, {"kept", "legacy value"}, {"journal", "[]"}});
  ::testing::internal::CaptureStdout();
  migrate();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[secure-kv] перенесено из кэша почты: 2 ключ(ей)\n");
  EXPECT_EQ(all(), (std::map<std::string, std::string>{{"draft", "hello"}, {"journal", "[]"}, {"kept", "store value"}}));
  EXPECT_FALSE(mail_rows().has_value());
  // The memory is keyed by the path of the mail cache, so each user's database is settled
  // separately.
  EXPECT_TRUE(kv.migrated.lock()->contains(mail));

  // Remembered: a legacy table that reappears is not looked at again in this process.
  make_mail_db({{"late", "x"}});
  migrate();
  EXPECT_EQ(all().count("late"), 0u);
  EXPECT_EQ(mail_rows(), (std::map<std::string, std::string>{{"late", "x"}}));
}

TEST_F(LegacyMoveTest, AnOversizedRowStaysBehindAndIsTriedAgain) {
  // "huge" is one byte over the value limit, while the rows around it fit and must move regardless
  // of their place.
  make_mail_db({{"small", "1"}, {"huge", std::string(4194305, 'h')}, {"other", "2"}});
  ::testing::internal::CaptureStderr();
  migrate();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[secure-kv] 1 ключ(ей) не влезли в потолки — оставлены в кэше почты, перенесённые (2) оттуда убраны\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(all(), (std::map<std::string, std::string>{{"other", "2"}, {"small", "1"}}));
  auto left = mail_rows();
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->count("huge"), 1u);
  // A row is still waiting, so the path must not be remembered, or the row would never be tried
  // again.
  EXPECT_FALSE(kv.migrated.lock()->contains(mail));

  ::testing::internal::CaptureStderr();
  migrate();  // not remembered: the row is tried again (and refused again)
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("1 ключ(ей) не влезли"), std::string::npos);
}

TEST_F(LegacyMoveTest, AWipeSinceTheCallerReadTheEpochStopsTheMove) {
  make_mail_db({{"draft", "hello"}});
  const uint64_t captured = kv.current_epoch();
  ASSERT_TRUE(kv.wipe_path(test_ctx(), path));
  // Hands over the epoch read before the wipe. Without that check the move would bring old data
  // back into a store that was just wiped.
  kv.migrate_from_mail_cache(test_ctx(), path, mail, captured);
  EXPECT_EQ(mail_rows(), (std::map<std::string, std::string>{{"draft", "hello"}}));
  EXPECT_FALSE(kv.migrated.lock()->contains(mail));
  EXPECT_TRUE(securekv::files_gone(path));  // the wiped store was not recreated
  migrate();  // a later load moves it
  EXPECT_EQ(all(), (std::map<std::string, std::string>{{"draft", "hello"}}));
}

TEST_F(LegacyMoveTest, NothingToMoveIsRemembered) {
  // Not remembering this case matters: a mail cache that appears later is still looked at.
  migrate();  // no mail cache database: nothing, not remembered
  EXPECT_FALSE(kv.migrated.lock()->contains(mail));
  make_mail_db({});
  migrate();  // an empty legacy table is dropped and remembered
  EXPECT_FALSE(mail_rows().has_value());
  EXPECT_TRUE(kv.migrated.lock()->contains(mail));
  EXPECT_TRUE(securekv::files_gone(path));  // and no store was created for it
}

// ---- per-user names ----

TEST(PerUserFileNames, SanitizeAndHash) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  // Fixed values are checked because the hash is part of the file names; a different result would
  // leave existing stores under names nobody looks for.
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(sanitize_file_part("@alice:example.org"), "_alice_example_org");
  // The hyphen is replaced too: "@", two letters and "-" give four underscores, then "1", one for
  // ":" and "x".
  EXPECT_EQ(sanitize_file_part("@ян-1:x"), "____1_x");  // one "_" per character, not per byte
  EXPECT_EQ(secure_kv_path("/d", "@alice:example.org"),
            fs::path("/d") / fmt::format("secure-kv-_alice_example_org-{:016x}.sqlite", fnv1a_64("@alice:example.org")));
  EXPECT_EQ(mail_cache_path("/d", "@a:b").filename().string(),
            fmt::format("mail-cache-_a_b-{:016x}.sqlite", fnv1a_64("@a:b")));
  // The hash keeps apart ids that sanitize alike.
  EXPECT_NE(secure_kv_path("/d", "@a:b"), secure_kv_path("/d", "@a_b"));
}

TEST(PerUserFileNames, LongUserIdsStayWithinTheNameLimitAndApart) {
  // A user id may be 255 bytes; two that differ only at the end.
  const std::string server = ":" + std::string(240, 'x') + ".org";
  const std::string a = "@a" + server, b = "@b" + server;
  // These two have 253 bytes each and differ only in the last one. With prefix, hash and extension
  // the full name would pass 255 bytes, so the readable part is shortened and the hash has to tell
  // them apart.
  const std::string a2 = "@" + std::string(200, 'q') + "1:" + std::string(50, 'z');
  const std::string b2 = "@" + std::string(200, 'q') + "1:" + std::string(49, 'z') + "y";
  ASSERT_LE(a.size(), 255u);
  testutil::TempDir dir;
  for (const auto& id : {a, b, a2, b2}) {
    for (const fs::path& p : {secure_kv_path(dir.path(), id), mail_cache_path(dir.path(), id),
                              mail_attach_dir(dir.path(), id)}) {
      const std::string name = p.filename().string();
      EXPECT_LE(name.size(), kMaxPerUserName) << name;
      // The hash covers the whole id and must survive the shortening complete.
      EXPECT_NE(name.find(fmt::format("-{:016x}", fnv1a_64(id))), std::string::npos) << name;
      // The file and its longest companion can be made.
      testutil::write_file(fs::path(p.string() + "-journal"), "j");
      EXPECT_TRUE(fs::exists(p.string() + "-journal")) << name;
    }
  }
  EXPECT_NE(secure_kv_path(dir.path(), a2), secure_kv_path(dir.path(), b2));
  // Short ids keep the names they always had (existing stores stay where they are).
  EXPECT_EQ(mail_attach_dir("/d", "@a:b").filename().string(), fmt::format("mail-attach-_a_b-{:016x}", fnv1a_64("@a:b")));
}

}  // namespace
}  // namespace mvx::session
