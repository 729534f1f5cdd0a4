// Typed binding and column access.
#include "platform/db/statement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "platform/db/database.h"
#include "platform/db/db_test_util.h"
#include "support/temp_dir.h"

namespace mvx::db {
namespace {

// Binds C++ values into an encrypted table and checks what type and bytes SQLite stored for them.
// Most tests go through store(), which inserts one value with the binder it is given and leaves
// sel standing on the new row, where column 0 is the value, column 1 its typeof() and column 2 its
// length in bytes. The remaining tests prepare their own statements to cover parameter names,
// errors and reset. SetUp() has to succeed first, since everything here uses the one connection in
// db.
class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(Context::background(), dir.path() / "s.sqlite",
                                 testing::keyed(testing::make_key(7)));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = std::move(opened).value();
    // v has no declared type and so no affinity: SQLite keeps each value in the type it was bound
    // with, and typeof() reports the binding and not a conversion by the column.
    ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)").ok());
  }

  // Stores one value through `bind_fn` and reads it back.
  template <class F>
  void store(F&& bind_fn) {
    auto ins = db.prepare("INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(ins.ok());
    ASSERT_TRUE(bind_fn(*ins).ok());
    ASSERT_TRUE(ins->execute().ok());
    // length() of a text counts characters and stops at the first NUL. The cast to BLOB makes it
    // count all stored bytes.
    sel = db.prepare("SELECT v, typeof(v), length(CAST(v AS BLOB)) FROM t WHERE id = ?1").value();
    // id is an alias of the rowid, so this picks the row just inserted, and store() can be called
    // several times in one test.
    ASSERT_TRUE(sel.bind(1, db.last_insert_rowid()).ok());
    ASSERT_EQ(sel.step().value(), Step::Row);
  }

  // Members are destroyed in reverse order: sel goes first, then db, and dir last, so the
  // directory object outlives the connection that uses a file in it.
  mvx::testutil::TempDir dir;
  Database db;
  Statement sel;
};

TEST_F(StatementTest, TextKeepsCyrillicAndEmbeddedNul) {
  const std::string text = std::string("Привет, мир") + '\0' + "ёЁ";
  store([&](Statement& s) { return s.bind(1, text); });
  EXPECT_EQ(sel.column_type(0), ColumnType::Text);
  EXPECT_EQ(sel.column_text(0), text);
  // In UTF-8 the nine letters and ", " take 20 bytes, the NUL one and the last two letters four:
  // 25 in all. A binding that stopped at the NUL would store 20.
  EXPECT_EQ(sel.column_int64(2), static_cast<std::int64_t>(text.size()));
}

TEST_F(StatementTest, BlobKeepsEveryByte) {
  Blob bytes;
  // The cast wraps at 256, so each byte value occurs exactly twice.
  for (int i = 0; i < 512; ++i) bytes.push_back(static_cast<std::uint8_t>(i));  // NULs included
  store([&](Statement& s) { return s.bind(1, bytes); });
  EXPECT_EQ(sel.column_text(1), "blob");
  EXPECT_EQ(sel.column_type(0), ColumnType::Blob);
  EXPECT_EQ(sel.column_blob(0), bytes);
}

TEST_F(StatementTest, EmptyTextAndBlobAreNotNull) {
  // A default string_view has a null data pointer, and SQLite binds a null text pointer as NULL.
  // bind() must handle this case to store '' instead; the empty blob below has the same problem.
  store([](Statement& s) { return s.bind(1, std::string_view{}); });
  EXPECT_EQ(sel.column_text(1), "text");
  EXPECT_FALSE(sel.column_is_null(0));
  store([](Statement& s) { return s.bind(1, Blob{}); });
  EXPECT_EQ(sel.column_text(1), "blob");
  EXPECT_FALSE(sel.column_is_null(0));
  EXPECT_TRUE(sel.column_blob(0).empty());
}

// Text bound without a copy stores the same bytes, an empty view included ('' and not NULL).
TEST_F(StatementTest, UnownedTextStoresTheSameBytes) {
  const std::string text = std::string("Привет") + '\0' + "x";
  // The statement only refers to the caller's bytes, so they must stay valid until it has run.
  // text lives to the end of the test, past the execute() inside store().
  store([&](Statement& s) { return s.bind_text_unowned(1, text); });
  EXPECT_EQ(sel.column_type(0), ColumnType::Text);
  EXPECT_EQ(sel.column_text(0), text);
  store([](Statement& s) { return s.bind_text_unowned(1, std::string_view{}); });
  EXPECT_EQ(sel.column_text(1), "text");
  EXPECT_FALSE(sel.column_is_null(0));
}

TEST_F(StatementTest, NumbersNullsAndOptionals) {
  struct Case {
    const char* name;
    std::function<Status(Statement&)> bind;
    const char* type;
  };
  // The type column is the name typeof() gives. SQLite has no boolean type, so true becomes an
  // integer, and an optional is stored as its value or as NULL.
  const std::vector<Case> cases = {
      {"int64 max", [](Statement& s) { return s.bind(1, std::numeric_limits<std::int64_t>::max()); }, "integer"},
      {"int min", [](Statement& s) { return s.bind(1, std::numeric_limits<int>::min()); }, "integer"},
      {"bool", [](Statement& s) { return s.bind(1, true); }, "integer"},
      {"double", [](Statement& s) { return s.bind(1, 2.5); }, "real"},
      {"nullptr", [](Statement& s) { return s.bind(1, nullptr); }, "null"},
      {"nullopt", [](Statement& s) { return s.bind(1, std::nullopt); }, "null"},
      {"empty optional", [](Statement& s) { return s.bind(1, std::optional<std::int64_t>{}); }, "null"},
      {"set optional", [](Statement& s) { return s.bind(1, std::optional<std::int64_t>{42}); }, "integer"},
      {"optional text", [](Statement& s) { return s.bind(1, std::optional<std::string>{"x"}); }, "text"},
      {"literal", [](Statement& s) { return s.bind(1, "literal"); }, "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.bind);
    EXPECT_EQ(sel.column_text(1), c.type);
  }
  store([](Statement& s) { return s.bind(1, std::numeric_limits<std::int64_t>::min()); });
  EXPECT_EQ(sel.column_int64(0), std::numeric_limits<std::int64_t>::min());
  store([](Statement& s) { return s.bind(1, -0.125); });
  // -0.125 is -1/8 and exact in binary, so comparing with == is sound here.
  EXPECT_EQ(sel.column_double(0), -0.125);
  EXPECT_EQ(sel.column_type(0), ColumnType::Float);
}

TEST_F(StatementTest, ValuesAreNeverSql) {
  // A value that looks like SQL stays a value.
  const std::string evil = "x'); DROP TABLE t; --";
  store([&](Statement& s) { return s.bind(1, evil); });
  EXPECT_EQ(sel.column_text(0), evil);
  // Compiling the query looks up t in the schema, so this fails if the table has been dropped; the
  // statement needn't be run.
  EXPECT_TRUE(db.prepare("SELECT count(*) FROM t").ok());
}

TEST_F(StatementTest, NamedParametersAndErrors) {
  auto st = db.prepare("INSERT INTO t (id, v) VALUES (:id, @v)");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->parameter_count(), 2);
  // Parameters are numbered in order of first appearance, so :id is 1 and @v is 2. The prefix
  // character is part of the name.
  EXPECT_EQ(st->parameter_index("@v").value(), 2);
  ASSERT_TRUE(st->bind(":id", 10).ok());
  ASSERT_TRUE(st->bind("@v", std::string("десять")).ok());
  auto unknown = st->bind(":nope", 1);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "no such parameter: :nope");
  EXPECT_FALSE(st->bind(3, 1).ok());  // out of range
  // The largest uint64 value is outside SQLite's signed 64-bit range; it must be refused, as a
  // plain cast would store -1.
  EXPECT_FALSE(st->bind(1, std::numeric_limits<std::uint64_t>::max()).ok());
  // The failed binds above leave the good ones in place, so this still inserts row 10.
  ASSERT_TRUE(st->execute().ok());
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 10);

  // Running the same insert again violates the key: the engine's text, ErrorKind::Db.
  st->reset();
  // reset() kept both bindings, so the statement tries id 10 a second time.
  auto dup = st->execute();
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind, ErrorKind::Db);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos) << dup.error().message;
}

TEST_F(StatementTest, ResetKeepsBindingsAndRowsStepInOrder) {
  auto ins = db.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(ins.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ins->bind(1, i * 10).ok());
    ASSERT_TRUE(ins->execute().ok());
    // SQLite refuses to bind to a statement that has been stepped since its last reset, so the
    // next round's bind() depends on this.
    ins->reset();
  }
  ASSERT_TRUE(ins->execute().ok());  // the last binding is kept: 20 again
  ins->reset();
  // reset() alone keeps the values; clearing is what turns the parameter into NULL.
  ins->clear_bindings();
  ASSERT_TRUE(ins->execute().ok());  // NULL

  auto sel2 = db.prepare("SELECT v FROM t ORDER BY id");
  ASSERT_TRUE(sel2.ok());
  EXPECT_EQ(sel2->column_count(), 1);
  EXPECT_EQ(sel2->column_name(0), "v");
  std::vector<std::string> seen;
  while (true) {
    auto s = sel2->step();
    ASSERT_TRUE(s.ok());
    if (*s == Step::Done) break;
    // The marker separates a stored NULL from an empty text, and column_text() converts the
    // integers to their decimal form.
    seen.push_back(sel2->column_is_null(0) ? "null" : sel2->column_text(0));
  }
  // Five inserts: 0, 10 and 20 from the loop, 20 again from the kept binding, and NULL after
  // clearing.
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "10", "20", "20", "null"}));
}

}  // namespace
}  // namespace mvx::db
