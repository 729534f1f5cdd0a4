// The drift heal's decision and its durable claim, without a server.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "crypto/drift_heal.h"
#include "support/temp_dir.h"

namespace mvx::crypto {
namespace {

// Checks the heal's decisions that need no service: which recovery failures count as transient,
// how texts are cut and keys stripped, and how the marker file claims one device. The
// classification table mixes errors with structured fields, built by http_error, with errors that
// carry only a text, because either form must be enough to hold the heal back. The marker tests
// write through mark_volq_drift_healed and read back through volq_drift_already_healed, then put
// damaged content or a directory in the file's place.
Error http_error(int status, std::string errcode, std::string text) {
  Error e(ErrorKind::Http, std::move(text));
  e.http_status = status;
  e.errcode = std::move(errcode);
  return e;
}

// true: transient (no heal). When in doubt the heal does not run, so only a plain local
// rejection of the key heals.
TEST(DriftRules, HealsOnlyAPlainRejectionOfTheKey) {
  struct Case {
    const char* what;
    Error failure;
    bool transient;
  };
  // Only the first two rows may heal. The next rows are decided by the error kind, then come
  // errors with a status or errcode, and the last ones are plain errors whose text or cause has to
  // give them away. In the cause row the outer message is neutral, so the chain must be followed.
  const Case cases[] = {
      {"key does not match", make_error("the recovery key does not match this account's secret storage"), false},
      {"key malformed", make_error("the recovery key is not valid: bad parity"), false},
      {"transport", Error(ErrorKind::Transport, "connection refused"), true},
      {"timeout kind", Error(ErrorKind::Timeout, "timeout: deadline passed"), true},
      {"cancelled", Error(ErrorKind::Cancelled, "cancelled: stop"), true},
      {"store", Error(ErrorKind::Db, "disk I/O"), true},
      {"parse", Error(ErrorKind::Parse, "unexpected token"), true},
      {"keychain", Error(ErrorKind::Keychain, "KEYCHAIN_LOCKED"), true},
      {"our layer's 503", http_error(503, "", "M_UNKNOWN: busy (HTTP 503)"), true},
      {"our layer's 429", http_error(429, "M_LIMIT_EXCEEDED", "M_LIMIT_EXCEEDED: slow down (HTTP 429)"), true},
      {"our layer's 401", http_error(401, "M_UNKNOWN_TOKEN", "M_UNKNOWN_TOKEN: gone (HTTP 401)"), true},
      {"our layer's 404", http_error(404, "M_NOT_FOUND", "M_NOT_FOUND: no account data (HTTP 404)"), true},
      {"errcode without status", [] { Error e = make_error("refused"); e.errcode = "M_FORBIDDEN"; return e; }(), true},
      {"status text only", make_error("secret storage: read failed (HTTP 502)"), true},
      {"transient cause", make_error("recovery failed").caused_by(Error(ErrorKind::Transport, "reset by peer")), true},
      {"list, upper case", make_error("Error Sending Request for url"), true},
      {"list [503", make_error("server said [503 Service Unavailable]"), true},
      {"list [500", make_error("server said [500]"), true},
      {"list json", make_error("secret storage: JSON malformed"), true},
      {"list sqlite", make_error("SQLite busy"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient_recover_error(c.failure), c.transient) << c.what;
}

TEST(DriftRules, TextsAndKeys) {
  std::string long_text;
  // Gives 150 two-byte and 150 one-byte characters, 450 bytes in all. Cutting at 120 characters
  // must yield 180 bytes; a cut at 120 bytes would keep only 80 characters.
  for (int i = 0; i < 300; ++i) long_text += (i % 2 == 0) ? "я" : "a";
  auto head = first_chars(long_text, 120);
  EXPECT_EQ(head, long_text.substr(0, 60 * 2 + 60));  // 60 two-byte and 60 one-byte characters
  EXPECT_EQ(first_chars("short", 120), "short");
  EXPECT_EQ(strip_white_space(" EsTc 1234\n5678\t\u00a0abcd\u3000"), "EsTc12345678abcd");
}

TEST(DriftRules, MarkerClaimsOnceAndOnlyForItsDevice) {
  testutil::TempDir dir;
  // A missing file reads as not healed, which is the state of a fresh data directory.
  EXPECT_FALSE(volq_drift_already_healed(dir.path(), "DEV1"));
  ASSERT_TRUE(mark_volq_drift_healed(dir.path(), "DEV1"));
  EXPECT_TRUE(volq_drift_already_healed(dir.path(), "DEV1"));
  EXPECT_FALSE(volq_drift_already_healed(dir.path(), "DEV2"));
  // The claim is written under a temporary name and then renamed; the leftover would show that the
  // last step did not happen.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "volq-drift-healed.json.tmp"));
  std::ifstream in(dir.path() / "volq-drift-healed.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the start is compared because the time stamp differs from run to run.
  EXPECT_TRUE(text.starts_with(R"({"device_id":"DEV1","ts":)")) << text;

  // Not JSON, or no text device id: claims nothing.
  std::ofstream(dir.path() / "volq-drift-healed.json") << "{not json";
  EXPECT_FALSE(volq_drift_already_healed(dir.path(), "DEV1"));
  // Valid JSON whose device id is a number: it must read as no claim, and not throw out of the
  // check.
  std::ofstream(dir.path() / "volq-drift-healed.json") << R"({"device_id":7})";
  EXPECT_FALSE(volq_drift_already_healed(dir.path(), "DEV1"));
}

TEST(DriftRules, MarkerThatCannotBeWrittenLeavesNoTemporaryFile) {
  testutil::TempDir dir;
  // A directory where the marker's name should go: the rename fails even for root.
  std::filesystem::create_directory(dir.path() / "volq-drift-healed.json");
  std::ofstream(dir.path() / "volq-drift-healed.json" / "keep") << "x";
  EXPECT_FALSE(mark_volq_drift_healed(dir.path(), "DEV1"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "volq-drift-healed.json.tmp"));
  // A missing parent directory is a failed claim as well; the caller gets false and must not
  // rotate.
  EXPECT_FALSE(mark_volq_drift_healed(dir.path() / "missing-dir", "DEV1"));
}

}  // namespace
}  // namespace mvx::crypto
