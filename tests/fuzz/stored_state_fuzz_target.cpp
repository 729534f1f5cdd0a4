// Fuzz target: what a start reads back from the previous run. The first byte picks the reader,
// the rest is the text:
//   0  the stored session ("session-v1"), and the session identity read from it;
//   1  the instance marks file ("instance-marks.ndjson"), drained from a data directory after
//      one more mark was appended to it (the second byte picks the mark's kind).
// Checks: nothing crashes or throws; a stored session that reads writes back to a text that
// reads as the same session, with that session's identity; a drained mark is one that parses
// as written and within its time bounds; the mark appended after a complete line is drained
// (unless the batch was full), the drained batch is acknowledged and leaves nothing behind.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/instance_marks.h"
#include "fuzz/fuzz_reached.h"
#include "session/stored_session.h"

namespace {

namespace fs = std::filesystem;
namespace marks = mvx::app::instancemarks;
using mvx::session::StoredSession;

const mvx::testutil::fuzz::MustReach kSession("a stored session read and written back");
const mvx::testutil::fuzz::MustReach kOAuthSession("a stored OAuth session read and written back");
const mvx::testutil::fuzz::MustReach kMarkAppended("an appended mark drained");
const mvx::testutil::fuzz::MustReach kMarksKept("a mark of the file drained");

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "stored state fuzz: %s\n", what);
  std::abort();
}

void stored_session(const std::string& text) {
  auto read = StoredSession::parse(text);
  (void)mvx::session::session_identity_from_json(text);
  if (!read.ok()) return;
  const std::string written = read->to_json();
  auto again = StoredSession::parse(written);
  if (!again.ok() || !(again->session == read->session)) fail("a stored session writes back as another");
  auto identity = mvx::session::session_identity_from_json(written);
  if (!identity || identity->first != read->session.user_id.str() || identity->second != read->session.device_id)
    fail("a written session names another identity");
  kSession.hit();
  if (read->is_oauth()) kOAuthSession.hit();
}

// A data directory of its own for the process, removed at its end.
const fs::path& data_dir() {
  static const fs::path* dir = [] {
    char pattern[] = "/tmp/mvx-stored-state-fuzz-XXXXXX";
    auto* d = new fs::path(::mkdtemp(pattern));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(data_dir(), ec);
    });
    return d;
  }();
  return *dir;
}

void marks_file(uint8_t pick, const std::string& text) {
  constexpr uint64_t kNow = 1767225600000;  // 2026-01-01
  static uint32_t seq = 0;
  const fs::path& dir = data_dir();
  {
    std::ofstream out(dir / marks::kMarksFile, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const auto kind = static_cast<marks::Kind>(pick % 4);
  const uint64_t ts = kNow - 1000 - pick;
  const bool appended = marks::append_line(dir, kind, ts);
  if (appended != (text.size() < marks::kAppendLimit)) fail("a mark appended to a full file, or refused by a short one");
  const auto taken = marks::take_with(dir, kNow, static_cast<uint64_t>(::getpid()), ++seq);
  (void)marks::to_json(taken).dump();
  for (const auto& m : taken.marks) {
    if (m.ts < marks::kEarliestMarkMs || m.ts > kNow + marks::kFutureSlackMs) fail("a mark drained out of its time bounds");
    if (marks::parse_line(marks::format_line(m.kind, m.ts), kNow) != m) fail("a drained mark does not read as written");
  }
  const bool complete_lines = text.empty() || text.back() == '\n';
  if (appended && complete_lines && taken.marks.size() < marks::kMaxMarksPerTake) {
    if (taken.marks.empty() || !(taken.marks.back() == marks::Mark{kind, ts})) fail("the appended mark was not drained");
    kMarkAppended.hit();
  }
  if (taken.marks.size() > marks::kMaxMarksPerTake) fail("a drain took more than its cap");
  if (taken.marks.size() > 1) kMarksKept.hit();
  if (taken.batch.size() != 1 || !marks::is_batch_name(taken.batch[0])) fail("the drain names other batches than its own");
  if (marks::ack(dir, taken.batch) != 1) fail("the drained batch was not acknowledged");
  if (!fs::is_empty(dir)) fail("a drain and its acknowledgement left files behind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  try {
    if (data[0] % 2 == 0) {
      stored_session(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    } else if (size >= 2) {
      marks_file(data[1], std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stored state fuzz: threw %s\n", e.what());
    std::abort();
  }
  return 0;
}
