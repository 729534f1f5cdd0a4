// A small mail cache for the byte-cap tests: one keyed database named as the app names it,
// its attachment folder beside it, and helpers that add bodies and attachment files of a
// given keep rank and size.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mail/mail_cache.h"
#include "mail/mail_db.h"
#include "mail_test_support.h"
#include "support/temp_dir.h"

namespace mvx::mail::testing_support {

class CapCache {
 public:
  CapCache() {
    cache.set_key(key_of(3));
    db_path = dir.path() / "mail-cache-u-0123456789abcdef.sqlite";
    attach_dir = dir.path() / "mail-attach-u-0123456789abcdef";
    std::filesystem::create_directories(attach_dir);
  }

  // Runs `fn(conn)` under the Write lane on the open database.
  template <class F>
  void with_conn(F&& fn) {
    auto access = DbAccess::take(test_ctx(), cache, Lane::Write);
    ASSERT_TRUE(access.ok());
    auto conn = access->ensure(test_ctx(), db_path);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    fn(**conn);
  }
  void exec(const std::string& sql) {
    with_conn([&](db::Database& c) { exec_ok(c, sql); });
  }
  int64_t scalar(const std::string& sql) {
    int64_t v = -1;
    with_conn([&](db::Database& c) { v = query_int(c, sql); });
    return v;
  }

  // A list row with a cached body of `bytes` bytes (sized by the schema's trigger).
  void body(const std::string& id, int64_t sort_key, int64_t bytes, std::optional<int64_t> opened = {}) {
    exec(fmt::format(
        "INSERT INTO messages (account_id, id, folder, sort_key, full_json, fetched_full, opened_at) "
        "VALUES ('a', '{}', 'inbox', {}, substr(hex(zeroblob({})), 1, {}), 1, {})",
        id, sort_key, (bytes + 1) / 2 + 1, bytes, opened ? std::to_string(*opened) : "NULL"));
  }
  // A list row without a body.
  void row(const std::string& id, int64_t sort_key) {
    exec(fmt::format("INSERT INTO messages (account_id, id, folder, sort_key) VALUES ('a', '{}', 'inbox', {})", id, sort_key));
  }
  // An attachment row of `size` bytes whose file exists in the attachment folder.
  std::string file(const std::string& name, int64_t mail_ord, int64_t size, std::optional<int64_t> opened = {}) {
    const std::string path = (attach_dir / name).string();
    std::ofstream(path) << "ciphertext";
    exec(fmt::format(
        "INSERT INTO attachments (account_id, mail_id, idx, path, size, mail_ord, opened_at) VALUES ('a', '{}', 0, '{}', {}, {}, {})",
        name, path, size, mail_ord, opened ? std::to_string(*opened) : "NULL"));
    return path;
  }
  bool has_body(const std::string& id) {
    return scalar(fmt::format("SELECT COUNT(*) FROM messages WHERE id = '{}' AND full_json IS NOT NULL", id)) == 1;
  }
  bool has_file(const std::string& path) {
    return std::filesystem::exists(path) &&
           scalar(fmt::format("SELECT COUNT(*) FROM attachments WHERE path = '{}'", path)) == 1;
  }

  testutil::TempDir dir;
  MailCache cache;
  std::filesystem::path db_path;
  std::filesystem::path attach_dir;
};

}  // namespace mvx::mail::testing_support
