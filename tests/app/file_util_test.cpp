/*
 * Exercises owner-only directories and files on a real temporary directory. The fixture pins the
 * process umask to 022, so the modes a test starts from are predictable, and the tests read the
 * permission bits back from disk after each step. Links get cases of their own: a refused write
 * must leave the target's text and its mode as they were.
 */
#include "app/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace mvx::app {
namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

unsigned mode_of(const fs::path& p) {
  // lstat describes a link itself, not its target. The mask 07777 keeps the setuid, setgid and
  // sticky bits, so a stray one fails the comparison.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The umask of a usual desktop session; restored at the end of each test.
class PrivateFiles : public testing::Test {
 protected:
  void SetUp() override { m_old = ::umask(022); }
  void TearDown() override { ::umask(m_old); }
  TempDir dir;
  mode_t m_old = 0;
};

TEST_F(PrivateFiles, DirectoriesAreMadeAndKept0700AndParentsThatExistAreLeftAlone) {
  // 0755 differs from the 0700 given to new directories, so the later check can tell an untouched
  // parent from a tightened one.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path deep = dir / "a" / "b" / "c";
  ASSERT_EQ(ensure_private_dir(deep), std::nullopt);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0755u) << "an existing parent is not ours to change";

  // A folder made by an older build (umask mode) becomes private.
  fs::create_directory(dir / "old");
  ASSERT_EQ(mode_of(dir / "old"), 0755u);
  ASSERT_EQ(ensure_private_dir(dir / "old"), std::nullopt);
  EXPECT_EQ(mode_of(dir / "old"), 0700u);

  write_file(dir / "file", "x");
  EXPECT_NE(ensure_private_dir(dir / "file"), std::nullopt);
  EXPECT_NE(ensure_private_dir(dir / "file" / "below"), std::nullopt);
}

TEST_F(PrivateFiles, FilesAre0600AndLinksAreNotFollowed) {
  ASSERT_TRUE(write_private_file(dir / "new", "one"));
  EXPECT_EQ(read_file(dir / "new"), "one");
  EXPECT_EQ(mode_of(dir / "new"), 0600u);

  // Longer than the text that replaces it, so a write that forgot to truncate would leave a
  // visible tail.
  write_file(dir / "old", "a longer old text");
  ASSERT_EQ(::chmod((dir / "old").c_str(), 0644), 0);
  ASSERT_TRUE(write_private_file(dir / "old", "two"));
  EXPECT_EQ(read_file(dir / "old"), "two");
  EXPECT_EQ(mode_of(dir / "old"), 0600u);

  TempDir elsewhere;
  write_file(elsewhere / "target", "kept");
  ASSERT_EQ(::chmod((elsewhere / "target").c_str(), 0644), 0);
  fs::create_symlink(elsewhere / "target", dir / "link");
  EXPECT_FALSE(write_private_file(dir / "link", "stolen"));
  const int fd = open_private(dir / "link", O_WRONLY | O_APPEND);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(read_file(elsewhere / "target"), "kept");
  EXPECT_EQ(mode_of(elsewhere / "target"), 0644u);
}

}  // namespace
}  // namespace mvx::app
