/*
 * Follows timestamped marks from append to acknowledgement in a temporary directory. Marks are
 * appended as lines to one file; a drain renames that file to a batch name, parses it, and returns
 * the batch names with their marks. The batch stays on disk until ack deletes it, and one left
 * unacknowledged is handed out again once it is a minute old. Most drains get their time as an
 * argument, so ages are exact to the millisecond without waiting. The once flags outlive a single
 * test, so the fixture clears them before and after each one.
 */
#include "app/instance_marks.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "app/file_util.h"
#include "support/temp_dir.h"
#include "app/store_flags.h"

namespace mvx::app::instancemarks {
namespace {

namespace fs = std::filesystem;
using mvx::testutil::read_file;
using mvx::testutil::TempDir;
using mvx::testutil::write_file;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr uint64_t kNow = 1750000000000;  // a fixed "now" for drains

// Times rise by one per line, so a mark's time also gives its position in the file: with the
// defaults, line i carries kNow - 1000 + i.
std::string lines(size_t n, uint64_t t0 = kNow - 1000, Kind kind = Kind::Forwarded) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += format_line(kind, t0 + i);
  return out;
}

// The fields are process id, drain time and sequence number. The middle one decides whether a
// batch is stale.
std::string batch_name(uint64_t pid, uint64_t t, uint32_t seq) {
  return fmt::format("instance-marks.draining.{}.{}.{}", pid, t, seq);
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting makes exact list comparisons possible.
  std::sort(names.begin(), names.end());
  return names;
}

class InstanceMarks : public testing::Test {
 protected:
  void SetUp() override {
    BUSY_ONCE = false;
    DEMOTED_ONCE = false;
    FAIL_OPEN_ONCE = false;
    STORE_YIELDED = false;
    STORE_WATCH_STARTED = false;
  }
  // Resetting here as well keeps a flag set by the last test from leaking into other suites in the
  // same process.
  void TearDown() override { SetUp(); }

  fs::path marks() const { return m_dir / "instance-marks.ndjson"; }
  size_t line_count() const {
    // A refused or suppressed record may never have created the file, so a missing file counts as
    // no lines.
    if (!fs::exists(marks())) return 0;
    const std::string s = read_file(marks());
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }

  TempDir m_dir;
};

TEST_F(InstanceMarks, LineFormat) {
  EXPECT_EQ(format_line(Kind::Demoted, 1704067200000), "{\"k\":\"demoted\",\"t\":1704067200000}\n");
  // Formatting does no range check: time 0 is written as given, although parse_line rejects times
  // below 1704067200000.
  EXPECT_EQ(format_line(Kind::FailOpen, 0), "{\"k\":\"fail-open\",\"t\":0}\n");
  ASSERT_TRUE(append_line(m_dir.path(), Kind::StoreBusy, 1704067200001));
  EXPECT_EQ(read_file(marks()), "{\"k\":\"store-busy\",\"t\":1704067200001}\n");
}

TEST_F(InstanceMarks, TheMarksFileIsPrivateAndNeverWrittenThroughALink) {
  // With a umask of 0 nothing is masked away, so the 0600 checked below has to come from the
  // append itself.
  const mode_t old = ::umask(0);
  ASSERT_TRUE(append_line(m_dir.path(), Kind::Demoted, kNow));
  ::umask(old);
  EXPECT_EQ(fs::status(marks()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  TempDir other;
  write_file(other / "target", "kept");
  fs::remove(marks());
  fs::create_symlink(other / "target", marks());
  EXPECT_FALSE(append_line(m_dir.path(), Kind::Demoted, kNow));
  EXPECT_EQ(read_file(other / "target"), "kept");
}

TEST_F(InstanceMarks, AppendStopsAt4096Bytes) {
  // The limit looks at the size before the write. At 4095 bytes a whole line still goes in and
  // carries the file past 4096; at exactly 4096 the append is refused and the size stays.
  write_file(marks(), std::string(4095, ' '));
  EXPECT_TRUE(append_line(m_dir.path(), Kind::Forwarded, kNow));
  EXPECT_GT(fs::file_size(marks()), 4096u);

  write_file(marks(), std::string(4096, ' '));
  EXPECT_FALSE(append_line(m_dir.path(), Kind::Forwarded, kNow));
  EXPECT_EQ(fs::file_size(marks()), 4096u);
}

TEST_F(InstanceMarks, OnceFlagsAndRearmOnFailedWrite) {
  const fs::path missing = m_dir / "missing";
  EXPECT_FALSE(append_line(missing, Kind::Demoted, kNow));
  EXPECT_FALSE(fs::exists(missing));  // the directory is not created

  // The missing directory forces the write to fail. Were the flag left set, the next record, into
  // a good directory, would be suppressed.
  record(missing, Kind::StoreBusy);
  EXPECT_FALSE(BUSY_ONCE.load());  // failed write re-arms the flag
  record(m_dir.path(), Kind::StoreBusy);
  record(m_dir.path(), Kind::StoreBusy);
  EXPECT_TRUE(BUSY_ONCE.load());
  EXPECT_EQ(line_count(), 1u);

  record(m_dir.path(), Kind::Demoted);
  record(m_dir.path(), Kind::Demoted);
  record(m_dir.path(), Kind::FailOpen);
  record(m_dir.path(), Kind::FailOpen);
  // Forwarded has no once flag, so both calls write. The total is 1 store-busy + 1 demoted + 1
  // fail-open + 2 forwarded = 5.
  record(m_dir.path(), Kind::Forwarded);
  record(m_dir.path(), Kind::Forwarded);
  EXPECT_EQ(line_count(), 5u);

  // record takes no time argument, so this drain uses the real clock rather than kNow; the line
  // rule rejects marks more than a day ahead of the time it is given.
  const Taken t = take_with(m_dir.path(), unix_millis_now(), 1, 0);
  ASSERT_EQ(t.marks.size(), 5u);
  EXPECT_EQ(t.marks[0].kind, Kind::StoreBusy);
  EXPECT_EQ(t.marks[1].kind, Kind::Demoted);
  EXPECT_EQ(t.marks[2].kind, Kind::FailOpen);
  EXPECT_EQ(t.marks[3].kind, Kind::Forwarded);
  EXPECT_EQ(t.marks[4].kind, Kind::Forwarded);
}

TEST_F(InstanceMarks, OnceFlagHoldsAcrossThreads) {
  std::vector<std::thread> threads;
  // Eight threads race for one flag. Testing and setting it must be a single atomic step, or two
  // threads could both see it clear and write a line each.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { record(m_dir.path(), Kind::Demoted); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(line_count(), 1u);
}

TEST_F(InstanceMarks, NoteStoreBusyOnlyForExactTextAndNoWatch) {
  // Each text is a near miss: trailing or leading space, other case, a longer text, nothing. The
  // match neither trims nor folds case nor accepts a prefix.
  for (const char* text : {"STORE_BUSY ", "store_busy", " STORE_BUSY", "STORE_BUSY: x", ""})
    note_store_busy(m_dir.path(), text);
  EXPECT_EQ(line_count(), 0u);

  // Each store flag is raised alone, to show that either one is enough to silence the note.
  STORE_WATCH_STARTED = true;
  note_store_busy(m_dir.path(), "STORE_BUSY");
  STORE_WATCH_STARTED = false;
  STORE_YIELDED = true;
  note_store_busy(m_dir.path(), "STORE_BUSY");
  STORE_YIELDED = false;
  EXPECT_EQ(line_count(), 0u);
  // A silenced note must not use up the once flag, or the genuine one below would go unrecorded.
  EXPECT_FALSE(BUSY_ONCE.load());

  note_store_busy(m_dir.path(), "STORE_BUSY");
  note_store_busy(m_dir.path(), "STORE_BUSY");
  EXPECT_EQ(line_count(), 1u);
  EXPECT_THAT(read_file(marks()), testing::StartsWith("{\"k\":\"store-busy\",\"t\":"));
}

TEST_F(InstanceMarks, LineRule) {
  const uint64_t now = kNow;
  // One day in milliseconds. The bound is inclusive: max_ok is accepted in the table and max_ok +
  // 1 is not.
  const auto max_ok = now + 86400000;
  struct Case {
    std::string line;
    std::optional<Mark> expected;
  };
  // The time must be written as a non-negative integer: 1.7040672e12 has an accepted value but
  // parses as a float, and twenty nines overflow 64 bits. The lower bound 1704067200000 is
  // inclusive. Kind names are case-sensitive, while key order, extra keys and surrounding JSON
  // whitespace, including a trailing carriage return, make no difference.
  const Case cases[] = {
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"not json", std::nullopt},
      {R"({"k":"demoted","t":1704067200000)", std::nullopt},
      {R"({"k":"unknown","t":1704067200000})", std::nullopt},
      {R"({"k":"Demoted","t":1704067200000})", std::nullopt},
      {R"({"k":"demoted","t":"1704067200000"})", std::nullopt},
      {R"({"k":"demoted","t":1704067200000.5})", std::nullopt},
      {R"({"k":"demoted","t":1.7040672e12})", std::nullopt},
      {R"({"k":"demoted","t":-1704067200000})", std::nullopt},
      {R"({"k":"demoted","t":1704067199999})", std::nullopt},
      {fmt::format(R"({{"k":"demoted","t":{}}})", max_ok + 1), std::nullopt},
      {R"({"k":"demoted","t":99999999999999999999})", std::nullopt},
      {R"({"k":"demoted"})", std::nullopt},
      {R"({"t":1704067200000})", std::nullopt},
      {R"(["demoted",1704067200000])", std::nullopt},
      {R"({"k":5,"t":1704067200000})", std::nullopt},
      {R"({"k":"demoted","t":1704067200000})", Mark{Kind::Demoted, 1704067200000}},
      {fmt::format(R"({{"k":"fail-open","t":{}}})", max_ok), Mark{Kind::FailOpen, max_ok}},
      {R"(  {"t":1704067200000,"k":"forwarded","x":[1,2],"y":null}  )",
       Mark{Kind::Forwarded, 1704067200000}},
      {"{\"k\":\"store-busy\",\"t\":1704067200000}\r", Mark{Kind::StoreBusy, 1704067200000}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_line(c.line, now), c.expected) << c.line;
  // "now + one day" saturates instead of wrapping.
  EXPECT_EQ(parse_line(R"({"k":"demoted","t":1704067200000})", UINT64_MAX),
            (Mark{Kind::Demoted, 1704067200000}));
}

TEST_F(InstanceMarks, EmptyDrain) {
  // With nothing to rename, the drain must not leave an empty batch file behind.
  const Taken t = take_with(m_dir.path(), kNow, 1, 0);
  EXPECT_EQ(to_json(t).dump(), R"({"batch":[],"marks":[]})");
  EXPECT_THAT(files_in(m_dir.path()), IsEmpty());
  // A missing directory is an empty drain too.
  EXPECT_EQ(to_json(take_with(m_dir / "missing", kNow, 1, 1)).dump(), R"({"batch":[],"marks":[]})");
}

TEST_F(InstanceMarks, DrainRenamesAndReportsJson) {
  append_line(m_dir.path(), Kind::Demoted, 1704067200000);
  // Puts a junk line and a blank line between two good ones; the drain has to skip both and carry
  // on to the mark after them.
  write_file(marks(), read_file(marks()) + "garbage\n\n");
  append_line(m_dir.path(), Kind::StoreBusy, 1704067200001);

  const Taken t = take_with(m_dir.path(), kNow, 4242, 7);
  const std::string name = batch_name(4242, kNow, 7);
  // The names differ between the two forms: the file's "k" and "t" become "kind" and "ts" in the
  // report.
  EXPECT_EQ(to_json(t).dump(),
            fmt::format(R"({{"batch":["{}"],"marks":[{{"kind":"demoted","ts":1704067200000}},)"
                        R"({{"kind":"store-busy","ts":1704067200001}}]}})",
                        name));
  // The marks file itself is gone, because the drain moved it instead of copying it.
  EXPECT_THAT(files_in(m_dir.path()), ElementsAre(name));

  EXPECT_EQ(ack(m_dir.path(), t.batch), 1u);
  EXPECT_THAT(files_in(m_dir.path()), IsEmpty());
}

TEST_F(InstanceMarks, InvalidUtf8IsReplacedNotFatal) {
  // The bad bytes in the first line sit inside the string of an ignored key, so once replaced the
  // line is valid JSON and its mark counts. The second line is junk either way and is dropped
  // without stopping the third.
  write_file(marks(), "{\"k\":\"demoted\",\"t\":1704067200000,\"x\":\"\xFF\xC3\"}\n\xFE\xFE\n" +
                          format_line(Kind::Forwarded, 1704067200002));
  const Taken t = take_with(m_dir.path(), kNow, 1, 0);
  EXPECT_THAT(t.marks, ElementsAre(Mark{Kind::Demoted, 1704067200000},
                                   Mark{Kind::Forwarded, 1704067200002}));
}

TEST_F(InstanceMarks, ThreeHundredMarksGiveTwoHundredFiftyAndAckDeletesAll) {
  write_file(marks(), lines(300));
  const Taken t = take_with(m_dir.path(), kNow, 9, 0);
  EXPECT_EQ(t.marks.size(), 250u);
  // The first 250 marks in file order are kept, so the last one returned is number 249 counting
  // from 0. The other 50 are lost when the ack deletes the whole batch.
  EXPECT_EQ(t.marks.back().ts, kNow - 1000 + 249);
  ASSERT_THAT(t.batch, ElementsAre(batch_name(9, kNow, 0)));
  EXPECT_EQ(ack(m_dir.path(), t.batch), 1u);
  EXPECT_THAT(files_in(m_dir.path()), IsEmpty());
}

TEST_F(InstanceMarks, StaleBatchFirstFreshBatchWaits) {
  const std::string stale = batch_name(77, kNow - 60000, 0);
  write_file(m_dir / stale, lines(200, kNow - 120000, Kind::Demoted));
  write_file(marks(), lines(100));

  // The stale batch is exactly 60000 ms old. Its 200 marks plus the 100 fresh ones would pass the
  // cap of 250, so the fresh file is renamed but neither reported nor split.
  const Taken first = take_with(m_dir.path(), kNow, 5, 0);
  EXPECT_EQ(first.marks.size(), 200u);
  EXPECT_EQ(first.marks.front().kind, Kind::Demoted);
  EXPECT_THAT(first.batch, ElementsAre(stale));
  const std::string fresh = batch_name(5, kNow, 0);
  EXPECT_TRUE(fs::exists(m_dir / fresh));
  EXPECT_EQ(ack(m_dir.path(), first.batch), 1u);

  // Not stale yet: nothing comes back.
  const Taken early = take_with(m_dir.path(), kNow + 59999, 5, 1);
  EXPECT_THAT(early.batch, IsEmpty());
  EXPECT_THAT(early.marks, IsEmpty());

  // The fresh batch carries kNow in its name, so this is the first millisecond at which it counts
  // as stale.
  const Taken later = take_with(m_dir.path(), kNow + 60000, 5, 2);
  EXPECT_THAT(later.batch, ElementsAre(fresh));
  EXPECT_EQ(later.marks.size(), 100u);
  EXPECT_EQ(later.marks.front().kind, Kind::Forwarded);
}

TEST_F(InstanceMarks, StalenessBoundaries) {
  struct Case {
    uint64_t batch_time;
    bool taken;
  };
  // A batch is taken from an age of 60000 ms on, or when its time is more than a day ahead.
  // Exactly one day ahead still waits, as does a batch from this very moment.
  const Case cases[] = {
      {kNow - 59999, false},
      {kNow - 60000, true},
      {kNow, false},
      {kNow + 86400000, false},
      {kNow + 86400001, true},  // a clock far ahead: taken over at once
      {0, true},
  };
  for (const auto& c : cases) {
    // A directory for each case keeps a batch that was left waiting from showing up in the next
    // case.
    TempDir dir;
    const std::string name = batch_name(31, c.batch_time, 3);
    write_file(dir / name, format_line(Kind::Demoted, 1704067200000));
    const Taken t = take_with(dir.path(), kNow, 1, 0);
    EXPECT_EQ(t.batch.size(), c.taken ? 1u : 0u) << c.batch_time;
    EXPECT_EQ(t.marks.size(), c.taken ? 1u : 0u) << c.batch_time;
  }
}

TEST_F(InstanceMarks, StaleBatchesSortByNameBytesAndRespectTheCap) {
  const uint64_t old = kNow - 100000;
  // Names compare as text, not as numbers: 123 comes before 45, then 6, then 7.
  const std::string a = batch_name(123, old, 0);
  const std::string b = batch_name(45, old, 0);
  const std::string c = batch_name(6, old, 0);
  write_file(m_dir / a, lines(1, 1704067200000, Kind::StoreBusy));
  write_file(m_dir / b, lines(240, 1704067200000, Kind::Demoted));  // 1 + 240 fits
  write_file(m_dir / c, lines(20, 1704067200000, Kind::FailOpen));  // 241 + 20 does not
  write_file(m_dir / batch_name(7, old, 0), "");                     // empty batch: reported
  // A batch is taken whole or not at all. After 1 + 240 = 241 marks, the 20 of the third would
  // make 261, so it is passed over, but the scan goes on and still takes the empty batch after it.
  const Taken t = take_with(m_dir.path(), kNow, 1, 0);
  EXPECT_THAT(t.batch, ElementsAre(a, b, batch_name(7, old, 0)));
  EXPECT_EQ(t.marks.size(), 241u);
  EXPECT_EQ(t.marks.front().kind, Kind::StoreBusy);
  EXPECT_TRUE(fs::exists(m_dir / c));

  EXPECT_EQ(ack(m_dir.path(), t.batch), 3u);
  const Taken rest = take_with(m_dir.path(), kNow, 1, 1);
  EXPECT_THAT(rest.batch, ElementsAre(c));
  EXPECT_EQ(rest.marks.size(), 20u);
}

TEST_F(InstanceMarks, RepeatedDrainDoesNotReturnUnackedMarksUntilStale) {
  write_file(marks(), lines(3));
  const Taken first = take_with(m_dir.path(), kNow, 8, 0);
  ASSERT_EQ(first.marks.size(), 3u);

  append_line(m_dir.path(), Kind::Demoted, kNow);
  // The first batch is only 1000 ms old here, so just the newly appended mark comes back, under a
  // new name.
  const Taken second = take_with(m_dir.path(), kNow + 1000, 8, 1);
  EXPECT_THAT(second.batch, ElementsAre(batch_name(8, kNow + 1000, 1)));
  EXPECT_THAT(second.marks, ElementsAre(Mark{Kind::Demoted, kNow}));

  // Ages are now 60000 ms for the first batch and 59000 for the second, so only the first returns,
  // with the same marks as before.
  const Taken third = take_with(m_dir.path(), kNow + 60000, 8, 2);
  EXPECT_THAT(third.batch, ElementsAre(first.batch[0]));
  EXPECT_EQ(third.marks, first.marks);
}

TEST_F(InstanceMarks, DigitsOnlyNameIsNeverTakenButCanBeAcked) {
  // Without a time field the name has no age, so no clock value makes it stale, not even the
  // largest. The ack accepts a single run of digits all the same.
  const std::string name = "instance-marks.draining.12345";
  write_file(m_dir / name, format_line(Kind::Demoted, 1704067200000));
  EXPECT_THAT(take_with(m_dir.path(), kNow, 1, 0).batch, IsEmpty());
  EXPECT_THAT(take_with(m_dir.path(), UINT64_MAX, 1, 1).batch, IsEmpty());
  EXPECT_EQ(ack(m_dir.path(), {name}), 1u);
  EXPECT_FALSE(fs::exists(m_dir / name));
}

TEST_F(InstanceMarks, AckIgnoresNamesNotOfTheBatchForm) {
  write_file(marks(), lines(1));
  // The directory and its file really exist, so a name with a slash that slipped through would
  // delete something the checks below can see.
  fs::create_directory(m_dir / "instance-marks.draining.1");
  write_file(m_dir / "instance-marks.draining.1" / "x", "keep");
  write_file(m_dir / "instance-marks.draining.2.3.4x", "keep");
  write_file(m_dir / "instance-marks.draining.", "keep");
  const std::vector<std::string> names = {
      "instance-marks.ndjson",
      "instance-marks.draining.1/x",
      "instance-marks.draining.2.3.4x",
      "instance-marks.draining.",
      "../instance-marks.draining.1",
      "instance-marks.draining.1.2.3/",
      "/tmp/instance-marks.draining.1.2.3",
  };
  EXPECT_EQ(ack(m_dir.path(), names), 0u);
  EXPECT_TRUE(fs::exists(marks()));
  EXPECT_TRUE(fs::exists(m_dir / "instance-marks.draining.1" / "x"));
  EXPECT_TRUE(fs::exists(m_dir / "instance-marks.draining.2.3.4x"));
  EXPECT_TRUE(fs::exists(m_dir / "instance-marks.draining."));
  // Rejected names must not be queued for a later removal either.
  EXPECT_THAT(acked_unremoved(), IsEmpty());
}

TEST_F(InstanceMarks, UndeletableAckIsRememberedAndRetried) {
  // A directory of the batch form cannot be unlinked as a file.
  const std::string name = batch_name(3, kNow - 100000, 0);
  fs::create_directory(m_dir / name);
  // Giving the name twice leaves just one remembered entry, and the count covers real deletions
  // only.
  EXPECT_EQ(ack(m_dir.path(), {name, name}), 0u);
  EXPECT_THAT(acked_unremoved(), ElementsAre(m_dir / name));
  // The batch is stale by age, yet an acknowledged name is not handed out again. It stays
  // remembered because it is still on disk.
  EXPECT_THAT(take_with(m_dir.path(), kNow, 1, 0).batch, IsEmpty());
  EXPECT_THAT(acked_unremoved(), ElementsAre(m_dir / name));

  fs::remove(m_dir / name);  // gone: the next drain forgets it
  // Called only for its effect on the remembered names; the result is not needed.
  take_with(m_dir.path(), kNow, 1, 1);
  EXPECT_THAT(acked_unremoved(), IsEmpty());
  // Acknowledging a file that is already gone is not remembered.
  EXPECT_EQ(ack(m_dir.path(), {name}), 0u);
  EXPECT_THAT(acked_unremoved(), IsEmpty());
}

TEST_F(InstanceMarks, TakeUsesProcessIdAndConcurrentDrainsShareNothing) {
  write_file(marks(), lines(1));
  // Unlike take_with, take gets no time, process id or sequence number from the caller, so only
  // the start of the name can be predicted.
  const Taken t = take(m_dir.path());
  ASSERT_EQ(t.batch.size(), 1u);
  EXPECT_THAT(t.batch[0],
              testing::StartsWith(fmt::format("instance-marks.draining.{}.", ::getpid())));
  ack(m_dir.path(), t.batch);

  write_file(marks(), lines(100));
  std::atomic<size_t> total{0};
  std::atomic<size_t> batches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Twenty drains compete for one file. Only one rename can succeed, so one call gets all 100
      // marks and the rest get nothing; a sum above 100 would mean that a batch was handed out
      // twice.
      for (int k = 0; k < 5; ++k) {
        const Taken got = take(m_dir.path());
        total += got.marks.size();
        batches += got.batch.size();
        ack(m_dir.path(), got.batch);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total.load(), 100u);
  EXPECT_EQ(batches.load(), 1u);
  EXPECT_THAT(files_in(m_dir.path()), IsEmpty());
}

}  // namespace
}  // namespace mvx::app::instancemarks
