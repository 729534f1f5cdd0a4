// A file with 4 KiB pages (made by an earlier build) whose writer was killed with its commits
// still in the log, as a crash leaves it: nothing else has the file open, so the cache's open
// sequence (the failed try with 1 KiB pages first, which closes again) is the only reader.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/mail_db.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace mvx::mail {
namespace {

namespace fs = std::filesystem;

// The crash writer's key (tests/mail/crash_writer.cpp).
MailCache::Key crash_key() {
  MailCache::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA5 ^ (i * 31));
  return k;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

TEST(MailCrashLeftLog, AFourKibFileKilledDuringItsWritesKeepsEveryCommittedRow) {
  testutil::TempDir dir;
  const fs::path db = dir.path() / "mail-cache-crash-0000000000000000.sqlite";
  const fs::path log = dir.path() / "committed.log";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(MVX_MAIL_CRASH_WRITER, "mail_crash_writer", "write-wide", db.c_str(), log.c_str(), "1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const bool wrote = testutil::wait_until([&] { return lines_of(log).size() >= 40; }, std::chrono::seconds(60),
                                          std::chrono::milliseconds(10));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(wrote) << "the writer committed too little";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
  std::error_code ec;
  ASSERT_GT(fs::file_size(db.string() + "-wal", ec), 0u) << "the commits are to be in the log only";
  const auto committed = lines_of(log);

  auto conn = open_and_migrate(Context::background().with_timeout(std::chrono::seconds(30)), db, crash_key());
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(conn->page_size().value_or(0), kWidePageSize);
  auto integrity = conn->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(integrity.ok());
  ASSERT_TRUE(integrity->step().ok());
  EXPECT_EQ(integrity->column_text(0), "ok");
  auto find = conn->prepare("SELECT count(*) FROM messages WHERE account_id = 'crash' AND id = ?1");
  ASSERT_TRUE(find.ok());
  size_t missing = 0;
  for (const auto& id : committed) {
    find->reset();
    ASSERT_TRUE(find->bind(1, id).ok());
    ASSERT_TRUE(find->step().ok());
    if (find->column_int64(0) != 1) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << committed.size() << " committed rows";
}

}  // namespace
}  // namespace mvx::mail
