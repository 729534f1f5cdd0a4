// Opening, keying and schema versioning.
#include "platform/db/database.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/db/db_test_util.h"
#include "platform/db/transaction.h"
#include "support/temp_dir.h"

namespace mvx::db {
namespace {

using testing::keyed;
using testing::kPlainMagic;
using testing::make_key;
using testing::read_file;

// Checks how a database file is opened, keyed, versioned and moved, mostly on real files in a
// temporary directory. A typical test writes through one connection, lets it go out of scope so
// that the file is closed, then looks at the raw bytes or opens the file again with the same or
// another key. The fixture shares one path between these steps, and create_encrypted() puts a
// known row there, so later reads can tell decrypted data from noise. A key is first put to the
// test when a page is read, so the tests separate open, keying and validate().
class DatabaseTest : public ::testing::Test {
 protected:
  Context ctx = Context::background();
  mvx::testutil::TempDir dir;
  std::filesystem::path path = dir.path() / "store.sqlite";

  // Creates the encrypted file with one row in it.
  void create_encrypted(const Key& key) {
    auto db = Database::open(ctx, path, keyed(key));
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                         "INSERT INTO kv VALUES ('greeting', 'привет');")
                    .ok());
  }
};

TEST_F(DatabaseTest, ANewDatabaseAndItsJournalArePrivateAndLinksAreNotOpened) {
  // With mask 022 a file created as 0644 would stay 0644, so the 0600 expected below has to come
  // from open() itself and not from a strict umask. The mask belongs to the whole process, which
  // is why the old value is kept and put back.
  const mode_t old = ::umask(022);
  {
    auto db = Database::open(ctx, path, keyed(make_key(3)));
    ASSERT_TRUE(db.ok()) << db.error().message;
    // The transaction is left open on purpose: in DELETE mode the journal exists only between the
    // first write and the commit, so its mode has to be read before COMMIT.
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=DELETE; BEGIN; CREATE TABLE t (x); INSERT INTO t VALUES (1);").ok());
    struct stat st {};
    ASSERT_EQ(::stat((path.string() + "-journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the journal takes the database's mode";
    ASSERT_TRUE(db->exec("COMMIT;").ok());
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto link = dir.path() / "link.sqlite";
  // The link points to a good database and the right key is given, so the link is the only reason
  // left for open() to fail.
  std::filesystem::create_symlink(path, link);
  EXPECT_FALSE(Database::open(ctx, link, keyed(make_key(3))).ok());
}

TEST_F(DatabaseTest, KeyedRoundTripIsEncryptedOnDisk) {
  const Key key = make_key(1);
  create_encrypted(key);

  const std::string bytes = read_file(path);
  // The default cipher page is 1024 bytes, so even the smallest written file has one full page;
  // this also rules out the empty string read_file() gives for a file it can't read.
  ASSERT_GE(bytes.size(), 1024u);
  EXPECT_NE(bytes.substr(0, kPlainMagic.size()), kPlainMagic);
  // The value, the key column's text and the header are searched for separately, since a file with
  // only its header hidden would still show the row.
  EXPECT_EQ(bytes.find("привет"), std::string::npos);
  EXPECT_EQ(bytes.find("greeting"), std::string::npos);

  // A second connection with the same key must give the row back, which shows that the bytes above
  // are encrypted and not merely damaged.
  auto db = Database::open(ctx, path, keyed(key));
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto st = db->prepare("SELECT v FROM kv WHERE k = ?1");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->bind(1, "greeting").ok());
  ASSERT_EQ(st->step().value(), Step::Row);
  EXPECT_EQ(st->column_text(0), "привет");
  EXPECT_EQ(st->step().value(), Step::Done);
}

TEST_F(DatabaseTest, CipherVersionAndEngine) {
  auto db = Database::open(ctx, path, keyed(make_key(1)));
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto v = db->cipher_version();
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->empty());
  EXPECT_EQ(v->rfind("3.", 0), 0u) << *v;
  EXPECT_EQ(engine_version().rfind("3.15.", 0), 0u) << engine_version();
}

TEST_F(DatabaseTest, WrongKeyFailsAtOpenAndLeavesFileUntouched) {
  create_encrypted(make_key(1));
  // The whole file is kept for a byte comparison after the failed open, because a wrong key must
  // not lead to the file being initialised again or rewritten.
  const std::string before = read_file(path);

  auto db = Database::open(ctx, path, keyed(make_key(2)));
  ASSERT_FALSE(db.ok());
  // A wrong key has its own recognisable error: kind Db, the fixed text kNotADatabase, and
  // distinct from the error for a missing cipher, so a caller can tell the two cases apart.
  EXPECT_TRUE(is_not_a_database(db.error())) << db.error().message;
  EXPECT_EQ(db.error().kind, ErrorKind::Db);
  EXPECT_EQ(db.error().message, kNotADatabase);
  EXPECT_FALSE(is_cipher_unavailable(db.error()));
  EXPECT_EQ(read_file(path), before);
}

TEST_F(DatabaseTest, NoKeyOnEncryptedFileFailsAtFirstRead) {
  create_encrypted(make_key(1));
  auto db = Database::open(ctx, path);  // plain open does not read
  ASSERT_TRUE(db.ok()) << db.error().message;
  // Reading the version needs the first page of the file, so this is where the missing key shows
  // up, although open() succeeded.
  auto v = db->user_version();
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(is_not_a_database(v.error())) << v.error().message;
  EXPECT_TRUE(is_not_a_database(db->validate().error()));
  EXPECT_FALSE(db->exec("SELECT * FROM kv").ok());
}

TEST_F(DatabaseTest, KeyingAnOpenConnectionStepByStep) {
  const Key key = make_key(9);
  create_encrypted(key);
  auto db = Database::open(ctx, path);
  ASSERT_TRUE(db.ok());
  // The key has to be set before anything reads a page. apply_raw_key() succeeding says nothing
  // about whether the key fits; validate() does the first read and settles that.
  ASSERT_TRUE(db->apply_raw_key(key).ok());
  EXPECT_FALSE(db->cipher_version().value().empty());
  ASSERT_TRUE(db->validate().ok());
  auto st = db->prepare("SELECT count(*) FROM kv");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->step().value(), Step::Row);
  EXPECT_EQ(st->column_int64(0), 1);
}

TEST_F(DatabaseTest, RawKeyIsUsedWithoutDerivation) {
  // The same 32 bytes given as a passphrase would be run through PBKDF2 and give another key:
  // a file made with the raw key must open with the raw x'..' literal only.
  const Key key = make_key(3);
  create_encrypted(key);
  std::string hex;
  // Two digits for each byte keep the leading zero: seed 3 gives the bytes 3, 10, 17 and so the
  // text "030a11". Without the padding the literal would have the wrong length and not stand for
  // the same key.
  for (auto b : key) hex += fmt::format("{:02x}", b);
  auto db = Database::open(ctx, path);
  ASSERT_TRUE(db.ok());
  // The x'..' form inside double quotes hands SQLCipher the key bytes themselves, matching what
  // open() did with the same key when the file was made.
  ASSERT_TRUE(db->exec("PRAGMA key = \"x'" + hex + "'\";").ok());
  EXPECT_TRUE(db->validate().ok());
  auto other = Database::open(ctx, path);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->exec("PRAGMA key = '" + hex + "';").ok());  // passphrase form
  EXPECT_TRUE(is_not_a_database(other->validate().error()));
}

TEST_F(DatabaseTest, PlainDatabaseHasPlainHeader) {
  {
    // The inner scope closes the connection before the file is read back and opened again with a
    // key.
    auto db = Database::open(ctx, path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE t (x)").ok());
  }
  EXPECT_EQ(read_file(path).substr(0, kPlainMagic.size()), kPlainMagic);
  // A key on a plaintext file does not decrypt it.
  auto db = Database::open(ctx, path, keyed(make_key(1)));
  ASSERT_FALSE(db.ok());
  EXPECT_TRUE(is_not_a_database(db.error()));
}

TEST_F(DatabaseTest, OpenFlagsAndErrors) {
  OpenOptions no_create;
  // Without create a missing file is an error, and the failed attempt must not leave an empty file
  // behind, which the exists() check below confirms.
  no_create.create = false;
  auto missing = Database::open(ctx, path, no_create);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Db);
  EXPECT_FALSE(missing.error().message.empty());
  EXPECT_FALSE(std::filesystem::exists(path));

  create_encrypted(make_key(4));
  OpenOptions ro = keyed(make_key(4));
  // Reading with the right key works, so open() succeeds; the INSERT is what the read-only flag
  // has to stop.
  ro.read_only = true;
  auto db = Database::open(ctx, path, ro);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_FALSE(db->exec("INSERT INTO kv VALUES ('a', 'b')").ok());

  // SQLite can create a database file but not its parent directories, so this fails even though
  // creation is allowed by default.
  auto dir_as_db = Database::open(ctx, dir.path() / "no" / "such" / "dir.sqlite");
  EXPECT_FALSE(dir_as_db.ok());

  Context cancelled = ctx.with_cancel();
  // Path and key are both valid here, so the Cancelled kind can come only from the context, which
  // is already cancelled before open() is called.
  cancelled.cancel();
  auto c = Database::open(cancelled, path, keyed(make_key(4)));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, ErrorKind::Cancelled);
}

// A file is read only with the cipher page size it was made with; a read under another size
// is a wrong key's failure and leaves the file and its log as they were.
TEST_F(DatabaseTest, CipherPageSizeIsTheFilesOwn) {
  OpenOptions big = keyed(make_key(3));
  big.cipher_page_size = 4096;
  {
    auto db = Database::open(ctx, path, big);
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(db->page_size().value(), 4096);
    // In WAL mode new pages go to the -wal file and are copied into the main file by a checkpoint,
    // which the last connection to close also runs. Keeping db open therefore holds the rows in
    // the log.
    ASSERT_TRUE(db->journal_mode_wal().ok());
    ASSERT_TRUE(db->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)").ok());
    // Still open: the rows are in the log only, and the others below must not fold it in.
    const std::string file = read_file(path), log = read_file(path.string() + "-wal");
    // The empty optional falls back to the default of 1024, as the page_size() check further down
    // shows, so the three tries cover the default, a smaller size and a larger size than the
    // file's 4096.
    for (std::optional<int> other : {std::optional<int>(), std::optional<int>(1024), std::optional<int>(8192)}) {
      OpenOptions o = keyed(make_key(3));
      o.cipher_page_size = other;
      auto wrong = Database::open(ctx, path, o);
      ASSERT_FALSE(wrong.ok());
      EXPECT_TRUE(is_not_a_database(wrong.error())) << wrong.error().message;
    }
    // Closing a failed connection could also run a checkpoint or drop the log. Equal bytes in both
    // files show that none of the three attempts did so.
    EXPECT_EQ(read_file(path), file);
    EXPECT_EQ(read_file(path.string() + "-wal"), log);
  }
  auto again = Database::open(ctx, path, big);
  ASSERT_TRUE(again.ok());
  // Both rows committed through the log are still there once the first connection has closed and
  // the right page size is used.
  auto st = again->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->step().value(), Step::Row);
  EXPECT_EQ(st->column_int64(0), 2);

  auto plain = Database::open(ctx, dir.path() / "default.db", keyed(make_key(3)));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->page_size().value(), 1024);
  // SQLite page sizes are powers of two from 512 to 65536: 0 and 256 are too small, 1000 is no
  // power of two, and 131072 is twice the maximum. Each must be refused and not replaced by a
  // default.
  for (int bad : {0, 1000, 256, 131072}) {
    OpenOptions o = keyed(make_key(3));
    o.cipher_page_size = bad;
    EXPECT_FALSE(Database::open(ctx, dir.path() / "bad.db", o).ok()) << bad;
  }
}

TEST_F(DatabaseTest, UserVersionAndWal) {
  auto db = Database::open(ctx, path, keyed(make_key(5)));
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db->user_version().value(), 0);
  ASSERT_TRUE(db->set_user_version(1).ok());
  EXPECT_EQ(db->user_version().value(), 1);
  // The user version is a signed 32-bit field in the database header, so 2^40 doesn't fit; it must
  // be reported as an error and not cut down to its low bits, which are 0.
  EXPECT_FALSE(db->set_user_version(std::int64_t{1} << 40).ok());
  ASSERT_TRUE(db->journal_mode_wal().ok());
  ASSERT_TRUE(db->exec("CREATE TABLE t (x)").ok());
  EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));

  auto mem = Database::open(ctx, ":memory:");
  ASSERT_TRUE(mem.ok());
  EXPECT_FALSE(mem->journal_mode_wal().ok());

  // Closing first means the version 1 read below comes from the stored database and not from this
  // connection's state.
  db->close();
  auto again = Database::open(ctx, path, keyed(make_key(5)));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->user_version().value(), 1);
}

TEST_F(DatabaseTest, PrepareTakesExactlyOneStatement) {
  auto db = Database::open(ctx, ":memory:");
  ASSERT_TRUE(db.ok());
  // Comments, blanks and a lone semicolon after the statement don't count as a second statement.
  EXPECT_TRUE(db->prepare("SELECT 1;  -- trailing comment\n ;").ok());
  auto two = db->prepare("SELECT 1; DROP TABLE x");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().kind, ErrorKind::Db);
  // SQLite itself compiles blank text to no statement and reports success, so prepare() has to
  // turn that into an error.
  EXPECT_FALSE(db->prepare("   ").ok());
  auto bad = db->prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;
  // The dialect has no UPSERT: the engine's text comes through.
  ASSERT_TRUE(db->exec("CREATE TABLE t (k PRIMARY KEY, v)").ok());
  // k is a real primary key, so the conflict target is valid and only the grammar of this engine
  // refuses the statement.
  EXPECT_FALSE(db->prepare("INSERT INTO t VALUES (1, 2) ON CONFLICT(k) DO UPDATE SET v = 3").ok());
}

TEST_F(DatabaseTest, StatementOutlivingItsDatabase) {
  Statement st;
  {
    auto db = Database::open(ctx, ":memory:");
    ASSERT_TRUE(db.ok());
    // The statement is moved out to the outer scope, so it is still alive when the connection is
    // destroyed at the end of this block.
    st = db->prepare("SELECT 1").value();
  }
  auto r = st.step();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "database is closed");
  // Column access has no way to report an error, so on a closed database it falls back to 0.
  EXPECT_EQ(st.column_int64(0), 0);
}

TEST_F(DatabaseTest, MovedDatabaseKeepsWorking) {
  auto opened = Database::open(ctx, ":memory:");
  ASSERT_TRUE(opened.ok());
  Database a = std::move(opened).value();
  ASSERT_TRUE(a.exec("CREATE TABLE t (x)").ok());
  Database b = std::move(a);
  // The moved-from object counts as closed: using it gives an error and doesn't reach the
  // connection that b now owns.
  EXPECT_FALSE(a.is_open());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(a.exec("SELECT 1").ok());
  ASSERT_TRUE(b.exec("INSERT INTO t VALUES (1)").ok());
  // The handlers registered at open still reach the connection state after the move.
  auto r = b.exec(ctx.with_timeout(Millis(20)),
                  "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000)"
                  " SELECT count(*) FROM c");
  // Counting to two billion takes far longer than 20 ms, so the call can end this soon only if the
  // interruption still works on b.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
}

}  // namespace
}  // namespace mvx::db
