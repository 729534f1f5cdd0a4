// Shared pieces of the mail cache tests: fixed keys, a context, and small database helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "mail/mail_cache.h"
#include "mail/mail_db.h"
#include "platform/db/database.h"

namespace mvx::mail::testing_support {

// Byte i is seed + 7·i modulo 256, so seed 3 gives 3, 10, 17 and so on; two different seeds differ
// in every byte.
inline MailCache::Key key_of(uint8_t seed) {
  MailCache::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

// The 20 seconds start at each call, so every step given a fresh context has its own deadline.
inline Context test_ctx() { return Context::background().with_timeout(std::chrono::seconds(20)); }

// Reads only the first column of the first row: -999 stands for SQL NULL, -1 for a failure or no
// row.
inline int64_t query_int(db::Database& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().message);
  if (!st.ok()) return -1;
  auto step = st->step();
  EXPECT_TRUE(step.ok() && *step == db::Step::Row) << sql;
  if (!step.ok() || *step != db::Step::Row) return -1;
  return st->column_is_null(0) ? -999 : st->column_int64(0);
}

// A failed ASSERT returns from this helper only; the calling test runs on.
inline void exec_ok(db::Database& conn, const std::string& sql) {
  auto s = conn.exec(sql);
  ASSERT_TRUE(s.ok()) << sql << ": " << (s.ok() ? "" : s.error().message);
}

// Replaces existing content; the temporary stream closes within the statement, so the text is
// written out before returning.
inline void touch(const std::filesystem::path& p, const std::string& text = "x") {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A file that cannot be opened reads as an empty string, just like an empty one.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace mvx::mail::testing_support
