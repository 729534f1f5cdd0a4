#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/db/database.h"
#include "platform/db/statement.h"
#include "platform/matrix/store.h"
#include "support/temp_dir.h"

namespace mvx::matrix {
namespace {

namespace fs = std::filesystem;

Context ctx() { return Context::background().with_timeout(std::chrono::seconds(10)); }

StoreKey key_of(uint8_t fill) {
  StoreKey k;
  k.fill(fill);
  return k;
}

// Runs the lock probe helper on `dir`; answers its exit code.
int run_probe(const fs::path& dir, const char* mode = "store") {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(MVX_STORE_LOCK_PROBE, MVX_STORE_LOCK_PROBE, dir.c_str(), mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// All raw values of the kv table.
std::vector<std::pair<std::string, db::Blob>> raw_rows(const fs::path& dir) {
  auto conn = db::Database::open(ctx(), dir / kStateDbFileName);
  EXPECT_TRUE(conn.ok());
  auto st = conn->prepare("SELECT key, value FROM kv ORDER BY key");
  std::vector<std::pair<std::string, db::Blob>> out;
  while (*st->step() == db::Step::Row) out.emplace_back(st->column_text(0), st->column_blob(1));
  return out;
}

TEST(StoreTest, CipherStateIsReadableWithoutOpening) {
  mvx::testutil::TempDir tmp;
  EXPECT_EQ(probe_store_cipher(tmp / "missing"), StoreCipherState::Undetermined);
  {
    auto keyed = Store::open(ctx(), tmp / "keyed", key_of(1));
    ASSERT_TRUE(keyed.ok()) << keyed.error().message;
    EXPECT_TRUE((*keyed)->encrypted());
    auto plain = Store::open(ctx(), tmp / "plain", std::nullopt);
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE((*plain)->encrypted());
    // Readable while the stores are open and locked.
    EXPECT_EQ(probe_store_cipher(tmp / "keyed"), StoreCipherState::Encrypted);
    EXPECT_EQ(probe_store_cipher(tmp / "plain"), StoreCipherState::Plain);
  }
  EXPECT_EQ(probe_store_cipher(tmp / "keyed"), StoreCipherState::Encrypted);
  // A state database without a kv table, and a file that is not a database at all.
  fs::create_directories(tmp / "nokv");
  { auto c = db::Database::open(ctx(), tmp / "nokv" / kStateDbFileName); ASSERT_TRUE(c->exec("CREATE TABLE t(x)").ok()); }
  EXPECT_EQ(probe_store_cipher(tmp / "nokv"), StoreCipherState::Undetermined);
  fs::create_directories(tmp / "junk");
  mvx::testutil::write_file(tmp / "junk" / kStateDbFileName, std::string(4096, 'j'));
  EXPECT_EQ(probe_store_cipher(tmp / "junk"), StoreCipherState::Undetermined);
}

TEST(StoreTest, KeyedStoreRefusesMissingOrWrongKeyAndPlainStoreRefusesAKey) {
  mvx::testutil::TempDir tmp;
  {
    auto s = Store::open(ctx(), tmp / "k", key_of(7));
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->save_sync_token(ctx(), "s72594_4483_1934").ok());
  }
  auto no_key = Store::open(ctx(), tmp / "k", std::nullopt);
  ASSERT_FALSE(no_key.ok());
  EXPECT_NE(no_key.error().message.find("created with a store key"), std::string::npos);
  auto wrong = Store::open(ctx(), tmp / "k", key_of(8));
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message.find("does not match"), std::string::npos);
  auto right = Store::open(ctx(), tmp / "k", key_of(7));
  ASSERT_TRUE(right.ok());
  EXPECT_EQ((*right)->sync_token(ctx()).value(), "s72594_4483_1934");
  right = Error("closed");

  {
    auto p = Store::open(ctx(), tmp / "p", std::nullopt);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE((*p)->save_sync_token(ctx(), "tok").ok());
  }
  auto keyed_plain = Store::open(ctx(), tmp / "p", key_of(1));
  ASSERT_FALSE(keyed_plain.ok());
  EXPECT_NE(keyed_plain.error().message.find("without a store key"), std::string::npos);
  auto plain = Store::open(ctx(), tmp / "p", std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->sync_token(ctx()).value(), "tok");
}

TEST(StoreTest, ValuesAreSealedAndBoundToTheirRow) {
  mvx::testutil::TempDir tmp;
  const std::string secret = "very-recognisable-plaintext-value";
  {
    auto s = Store::open(ctx(), tmp.path(), key_of(3));
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->put(ctx(), "a", secret).ok());
    ASSERT_TRUE((*s)->put(ctx(), "b", "other").ok());
    ASSERT_TRUE((*s)->put(ctx(), "empty", "").ok());
    EXPECT_FALSE((*s)->put(ctx(), "cipher", "x").ok());
  }
  auto rows = raw_rows(tmp.path());
  ASSERT_EQ(rows.size(), 4u);  // a, b, cipher, empty
  for (const auto& [k, v] : rows) {
    std::string raw(v.begin(), v.end());
    EXPECT_EQ(raw.find(secret), std::string::npos) << k;
  }
  // Two seals of the same value differ (fresh nonce): write it again and compare.
  {
    auto s = Store::open(ctx(), tmp.path(), key_of(3));
    ASSERT_TRUE((*s)->put(ctx(), "a", secret).ok());
  }
  EXPECT_NE(raw_rows(tmp.path())[0].second, rows[0].second);

  // Copy the sealed value of "a" over "b": it must not open under the other row key.
  {
    auto conn = db::Database::open(ctx(), tmp.path() / kStateDbFileName);
    ASSERT_TRUE(conn->exec("UPDATE kv SET value=(SELECT value FROM kv WHERE key='a') WHERE key='b'").ok());
  }
  auto s = Store::open(ctx(), tmp.path(), key_of(3));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->get(ctx(), "a").value(), secret);
  EXPECT_EQ((*s)->get(ctx(), "empty").value(), "");
  EXPECT_FALSE((*s)->get(ctx(), "b").ok());
  EXPECT_EQ((*s)->get(ctx(), "missing").value(), std::nullopt);
  ASSERT_TRUE((*s)->remove(ctx(), "a").ok());
  EXPECT_EQ((*s)->get(ctx(), "a").value(), std::nullopt);
}

TEST(StoreTest, AccountRecordRoundTrips) {
  mvx::testutil::TempDir tmp;
  auto s = Store::open(ctx(), tmp.path(), key_of(4));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->account(ctx()).value(), std::nullopt);
  ASSERT_TRUE((*s)->save_account(ctx(), {"@a:hs", "DEV"}).ok());
  EXPECT_EQ((*s)->account(ctx()).value(), (StoreAccount{"@a:hs", "DEV"}));
}

TEST(StoreTest, LockIsExclusiveWithinAndAcrossProcesses) {
  mvx::testutil::TempDir tmp;
  {
    auto first = Store::open(ctx(), tmp.path(), std::nullopt);
    ASSERT_TRUE(first.ok());
    auto second = Store::open(ctx(), tmp.path(), std::nullopt);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, ErrorKind::Busy);
    EXPECT_NE(second.error().message.find("lock"), std::string::npos);
    EXPECT_EQ(run_probe(tmp.path()), 3);
    EXPECT_EQ(run_probe(tmp.path(), "client"), 3);
  }
  // Released with the store.
  EXPECT_EQ(run_probe(tmp.path()), 0);
  EXPECT_TRUE(Store::open(ctx(), tmp.path(), std::nullopt).ok());
}

// A lock file planted as a symlink is not followed: the store refuses to open and the link's
// target is neither created nor written.
TEST(StoreTest, LockFileSymlinkIsNotFollowed) {
  mvx::testutil::TempDir tmp;
  fs::create_directories(tmp / "store");
  fs::create_symlink(tmp / "elsewhere", tmp / "store" / std::string(kLockFileName));
  auto s = Store::open(ctx(), tmp / "store", std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Io);
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

TEST(StoreTest, CancelledContextOpensNothing) {
  mvx::testutil::TempDir tmp;
  Context c = Context::background().with_cancel();
  c.cancel();
  auto s = Store::open(c, tmp / "x", std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Cancelled);
}

}  // namespace
}  // namespace mvx::matrix
