// Our SQLCipher engine next to the system libsqlite3 in one process (as in the UI process,
// where WebKit and libsoup load libsqlite3). This binary links libsqlite3 after mvx_db.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/db/database.h"
#include "platform/db/db_test_util.h"
#include "support/temp_dir.h"

namespace mvx::db {
namespace {

using VersionFn = const char* (*)();

TEST(SqliteCoexistence, SystemSqliteLoadedButOursStillEncrypts) {
  void* sys = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(sys, nullptr) << "libsqlite3 is not loaded in this process";
  auto sys_version = reinterpret_cast<VersionFn>(dlsym(sys, "sqlite3_libversion"));
  ASSERT_NE(sys_version, nullptr);

  // Two engines: the system one reports its own version, ours is SQLCipher's SQLite.
  EXPECT_NE(std::string(sys_version()), engine_version());
  EXPECT_EQ(engine_version().rfind("3.15.", 0), 0u) << engine_version();
  // The executable exports no sqlite3_* of its own, so the system library (and WebKit) bind
  // to the system engine rather than to ours.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "sqlite3_libversion"), reinterpret_cast<void*>(sys_version));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "sqlite3_key"), nullptr);
  dlclose(sys);

  mvx::testutil::TempDir dir;
  const auto path = dir.path() / "c.sqlite";
  const Context ctx = Context::background();
  {
    auto db = Database::open(ctx, path, testing::keyed(testing::make_key(11)));
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_FALSE(db->cipher_version().value().empty());
    ASSERT_TRUE(db->exec("CREATE TABLE t (v); INSERT INTO t VALUES ('secret value');").ok());
  }
  const std::string bytes = testing::read_file(path);
  ASSERT_FALSE(bytes.empty());
  EXPECT_NE(bytes.substr(0, testing::kPlainMagic.size()), testing::kPlainMagic);
  EXPECT_EQ(bytes.find("secret value"), std::string::npos);
  EXPECT_FALSE(Database::open(ctx, path, testing::keyed(testing::make_key(12))).ok());
}

}  // namespace
}  // namespace mvx::db
