// The unable-to-decrypt causes: the queue's rules, the hook's install, back-off, quiesce and
// re-arm through the session's client slot, with an installer that needs no engine.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/crypto_test_support.h"
#include "crypto/utd_causes.h"
#include "platform/matrix/e2ee/crypto_store.h"
#include "platform/matrix/e2ee/room_decryptor.h"
#include "platform/matrix/store.h"
#include "platform/runtime/wall_clock.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "support/dispatch_harness.h"
#include "support/temp_dir.h"

namespace mvx::crypto {
namespace {

namespace e2ee = matrix::e2ee;
namespace nb = session::neighbours;
using testing::eventually;

// Leaves time_to_decrypt_ms unset, so the report counts as an event that is still unreadable. The
// fixed age and homeserver reappear in the JSON that QueueRules compares.
e2ee::UtdReport report(std::string id, e2ee::UtdCause cause = e2ee::UtdCause::Unknown) {
  e2ee::UtdReport r;
  r.event_id = std::move(id);
  r.cause = cause;
  r.local_age_ms = 42;
  r.sender_homeserver = "example.org";
  return r;
}

// The queue and the set of seen ids are shared by the whole process, so a test has to empty both.
// Draining empties only the queue, and an id used by an earlier test would then be ignored.
void clear_causes() {
  auto c = nb::UTD_CAUSES().lock();
  c->causes.clear();
  c->seen.clear();
}

TEST(UtdCauses, QueueRules) {
  clear_causes();
  auto late = report("$late");
  // A report that carries a decryption time is about an event that was read in the end. It is not
  // queued, which is why the first drain finds one entry and not two.
  late.time_to_decrypt_ms = 300;
  record_utd(late, "@a:x");
  record_utd(report("$one", e2ee::UtdCause::WithheldBySender), "@a:x");
  record_utd(report("$one"), "@a:x");  // already seen
  auto drained = drain_utd_causes();
  ASSERT_EQ(drained.size(), 1u);
  // The owner is the second argument of record_utd and not a field of the report.
  EXPECT_EQ(drained[0].dump(),
            R"({"eventId":"$one","cause":"withheldBySender","senderHomeserver":"example.org","localAgeMs":42,"owner":"@a:x"})");
  EXPECT_TRUE(drain_utd_causes().empty());
  record_utd(report("$one"), "@a:x");  // still seen after the drain
  EXPECT_TRUE(drain_utd_causes().empty());

  // The queue holds 200 entries and drops the oldest: of $e0 to $e200, $e0 is lost and the drain
  // runs from $e1 to $e200.
  for (int i = 0; i < 201; ++i) record_utd(report("$e" + std::to_string(i)), "@a:x");
  drained = drain_utd_causes();
  ASSERT_EQ(drained.size(), 200u);
  EXPECT_EQ(drained[0]["eventId"], "$e1");
  EXPECT_EQ(drained[199]["eventId"], "$e200");

  // The seen set has to start empty here, because the ids recorded above would otherwise count
  // towards its limit and the set would be emptied before the 4001st report.
  clear_causes();
  // The seen set is emptied as a whole when it grows past 4000 ids, and the id that tipped it over
  // goes as well. The price is that an old event can be queued again, as $s0 is below.
  for (int i = 0; i < 4001; ++i) record_utd(report("$s" + std::to_string(i)), "@a:x");
  EXPECT_TRUE(nb::UTD_CAUSES().lock()->seen.empty());
  (void)drain_utd_causes();
  record_utd(report("$s0"), "@a:x");  // queued a second time
  EXPECT_EQ(drain_utd_causes().size(), 1u);
}

TEST(UtdCauses, CauseNames) {
  using C = e2ee::UtdCause;
  // The last row casts a bare number to the enum and gets "other", so a cause without a row of its
  // own still comes out as text.
  const std::pair<C, const char*> names[] = {
      {C::Unknown, "unknown"},
      {C::UnknownDevice, "unknownDevice"},
      {C::UnsignedDevice, "unsignedDevice"},
      {C::WithheldBySender, "withheldBySender"},
      {C::SentBeforeWeJoined, "sentBeforeWeJoined"},
      {C::VerificationViolation, "verificationViolation"},
      {C::HistoricalBackupOff, "historicalBackupOff"},
      {C::WithheldUnverified, "withheldUnverified"},
      {C::HistoricalDeviceUnverified, "historicalDeviceUnverified"},
      {static_cast<C>(99), "other"},
  };
  for (auto [cause, name] : names) EXPECT_EQ(utd_cause_name(cause), name);
}

// Each cause told from what the client knows of the event, its sender and this device.
TEST(UtdCauses, CausesToldFromWhatTheClientKnows) {
  using C = e2ee::UtdCause;
  // A plain case: the event after our join and after this device began, the backup on, this
  // device verified, the sender's device known and signed, the sender's identity unchanged.
  const UtdFacts plain{.event_ts = 500,
                       .own_join_ts = 100,
                       .own_device_since = 200,
                       .backup_enabled = true,
                       .own_device_verified = true,
                       .sender_identity_changed = false,
                       .sender_device_known = true,
                       .sender_has_identity = true,
                       .sender_device_signed = true};
  // A case starts from the plain facts, applies its change and passes the engine's own cause
  // along. The facts refine only an Unknown engine cause here; the two withheld causes come back
  // as they went in.
  struct Case {
    const char* what;
    std::function<void(UtdFacts&)> change;
    C engine = C::Unknown;
    C want;
  };
  // The times are read against the plain facts, with our join at 100 and this device's start at
  // 200. An event at 99 precedes the join, while one at 150 falls between the two and is
  // historical. Where several causes fit, the rows fix the order: backup off wins over an
  // unverified device, and a changed identity wins over an unknown device.
  const Case cases[] = {
      {"nothing to tell", [](UtdFacts&) {}, C::Unknown, C::Unknown},
      {"a withheld key stays", [](UtdFacts& f) { f.event_ts = 50; }, C::WithheldBySender, C::WithheldBySender},
      {"withheld for this unverified device stays", [](UtdFacts& f) { f.sender_device_known = false; },
       C::WithheldUnverified, C::WithheldUnverified},
      {"before our join", [](UtdFacts& f) { f.event_ts = 99; }, C::Unknown, C::SentBeforeWeJoined},
      {"at our join is not before it", [](UtdFacts& f) { f.event_ts = 100; f.own_device_since = 50; }, C::Unknown,
       C::Unknown},
      {"no join known", [](UtdFacts& f) { f.event_ts = 99; f.own_join_ts.reset(); f.own_device_since.reset(); },
       C::Unknown, C::Unknown},
      {"older than this device, backup off",
       [](UtdFacts& f) { f.event_ts = 150; f.backup_enabled = false; }, C::Unknown, C::HistoricalBackupOff},
      {"older than this device, backup off and unverified",
       [](UtdFacts& f) { f.event_ts = 150; f.backup_enabled = false; f.own_device_verified = false; }, C::Unknown,
       C::HistoricalBackupOff},
      {"older than this device, unverified",
       [](UtdFacts& f) { f.event_ts = 150; f.own_device_verified = false; }, C::Unknown,
       C::HistoricalDeviceUnverified},
      {"older than this device, backup on and verified", [](UtdFacts& f) { f.event_ts = 150; }, C::Unknown,
       C::Unknown},
      {"newer than this device, backup off", [](UtdFacts& f) { f.backup_enabled = false; }, C::Unknown, C::Unknown},
      {"no event time", [](UtdFacts& f) { f.event_ts.reset(); f.backup_enabled = false; }, C::Unknown, C::Unknown},
      {"the sender's verified identity changed", [](UtdFacts& f) { f.sender_identity_changed = true; }, C::Unknown,
       C::VerificationViolation},
      {"a changed identity and an unknown device",
       [](UtdFacts& f) { f.sender_identity_changed = true; f.sender_device_known = false; }, C::Unknown,
       C::VerificationViolation},
      {"the sending device unknown", [](UtdFacts& f) { f.sender_device_known = false; }, C::Unknown,
       C::UnknownDevice},
      {"the sending device not signed by its owner", [](UtdFacts& f) { f.sender_device_signed = false; },
       C::Unknown, C::UnsignedDevice},
      {"an owner without a cross-signing identity",
       [](UtdFacts& f) { f.sender_has_identity = false; f.sender_device_signed = false; }, C::Unknown, C::Unknown},
      {"no device named by the event",
       [](UtdFacts& f) { f.sender_device_known.reset(); f.sender_device_signed = false; }, C::Unknown, C::Unknown},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    UtdFacts f = plain;
    c.change(f);
    EXPECT_EQ(derive_utd_cause(c.engine, f), c.want) << c.what;
    // Compares the names too, so that a failure prints readable words instead of enum numbers.
    EXPECT_EQ(utd_cause_name(derive_utd_cause(c.engine, f)), utd_cause_name(c.want)) << c.what;
  }
}

// Our join is dated by our member event only when that event is the join: a display-name or
// avatar change after it (join over join) leaves the join time unknown, so the messages before
// the change are not "sent before we joined".
TEST(UtdCauses, OwnJoinTimeComesFromTheJoinNotFromAProfileChange) {
  struct Case {
    const char* what;
    matrix::Json unsigned_data;
    const char* membership;
    std::optional<int64_t> want;
  };
  // The earlier membership decides: none, "invite" or "leave" makes the event the join itself,
  // dated 1000 by its origin_server_ts, while "join" makes it a profile change with no date. A
  // prev_content of the wrong type is treated as absent and must not fail.
  const Case cases[] = {
      {"a join with no earlier membership", matrix::Json::object(), "join", 1000},
      {"a join after an invite", {{"prev_content", {{"membership", "invite"}}}}, "join", 1000},
      {"a join after leaving", {{"prev_content", {{"membership", "leave"}, {"displayname", "Old"}}}}, "join", 1000},
      {"a display-name change", {{"prev_content", {{"membership", "join"}, {"displayname", "Old"}}}}, "join",
       std::nullopt},
      {"a mistyped earlier content", {{"prev_content", "join"}}, "join", 1000},
      {"not joined", matrix::Json::object(), "leave", std::nullopt},
  };
  for (const auto& c : cases) {
    matrix::Json raw = {{"type", "m.room.member"},
                {"state_key", "@me:hs"},
                {"sender", "@me:hs"},
                {"event_id", "$m"},
                {"origin_server_ts", 1000},
                {"content", {{"membership", c.membership}, {"displayname", "New"}}},
                {"unsigned", c.unsigned_data}};
    auto event = matrix::Event::from_json(std::move(raw));
    ASSERT_TRUE(event.ok()) << c.what;
    EXPECT_EQ(own_join_time(*event), c.want) << c.what;
  }
}

// Local copies of device lists for the cause refiner; counts the requests it is asked to make.
class CountingDirectory final : public e2ee::DeviceDirectory {
 public:
  std::map<std::string, std::vector<e2ee::DeviceInfo>> lists;
  int requests = 0;
  // Uses find, so a user without a list gets an empty answer and no entry is added.
  Result<std::vector<e2ee::DeviceInfo>> devices(const Context&, const std::string& user) override {
    auto it = lists.find(user);
    return it == lists.end() ? std::vector<e2ee::DeviceInfo>{} : it->second;
  }
  // Indexing the map adds an empty list for an unknown user. That changes no later answer, since
  // devices() returns the same for an empty list as for a missing one.
  Result<std::optional<e2ee::DeviceInfo>> device(const Context&, const std::string& user,
                                                 const std::string& id) override {
    for (const auto& d : lists[user])
      if (d.device_id == id) return std::optional<e2ee::DeviceInfo>(d);
    return std::optional<e2ee::DeviceInfo>{};
  }
  Result<std::optional<e2ee::DeviceInfo>> device_by_curve25519(const Context&, const std::string& user,
                                                               const std::string& curve) override {
    for (const auto& d : lists[user])
      if (d.curve25519 == curve) return std::optional<e2ee::DeviceInfo>(d);
    return std::optional<e2ee::DeviceInfo>{};
  }
  // Hands over the devices of every listed user and passes the sender separately, so the binding
  // sees more than the sender's own list.
  Result<e2ee::SessionDevice> session_device(const Context&, const std::string& sender, const std::string& curve,
                                             const std::string& ed25519) override {
    std::vector<e2ee::DeviceInfo> all;
    for (const auto& [u, ds] : lists) all.insert(all.end(), ds.begin(), ds.end());
    return e2ee::bind_session_device(sender, curve, ed25519, all);
  }
  // Nobody has a cross-signing identity here. That is the state in which derive_utd_cause gives
  // Unknown, not UnsignedDevice, for a device its owner has not signed.
  Result<std::optional<e2ee::CrossSigningKeys>> cross_signing_keys(const Context&, const std::string&) override {
    return std::optional<e2ee::CrossSigningKeys>{};
  }
  // The only method that counts. The check for zero requests at the end of the hook test rests on
  // it.
  Status ensure_fresh(const Context&, const std::vector<std::string>&) override {
    ++requests;
    return ok_status();
  }
  Status set_local_trust(const Context&, const std::string&, const std::string&, e2ee::LocalTrust) override {
    return ok_status();
  }
  void on_keys_changed(std::function<void(const std::string&)>) override {}
};

struct Reports final : e2ee::UtdReporter {
  // Keeps the last cause for an event id; a second report for the same id would overwrite the
  // first.
  void on_utd(const e2ee::UtdReport& r) override { got[r.event_id] = r.cause; }
  std::map<std::string, e2ee::UtdCause> got;
};

// With over_join the event says that we were already joined before it, so its timestamp dates a
// profile change and gives no join time.
matrix::Event member_event(int64_t ts, bool over_join) {
  matrix::Json raw = {{"type", "m.room.member"},    {"state_key", "@me:hs"}, {"sender", "@me:hs"},
                      {"event_id", "$m"},           {"origin_server_ts", ts},
                      {"content", {{"membership", "join"}, {"displayname", "New"}}},
                      {"unsigned", over_join ? matrix::Json{{"prev_content", {{"membership", "join"}}}}
                                             : matrix::Json::object()}};
  return matrix::Event::from_json(std::move(raw)).value();
}

// The causes as the hook reports them, refined only for a report the hook starts (timelines
// only here: ten failures of sync start none and refine none), from local copies only (no
// device-list request), only for a missing or too-late key, with the backup counted as on
// while it resumes or downloads, our join kept across a later profile change (and a restart),
// and the sending device named by the keys of the session we hold, not by the event's own
// device_id.
TEST(UtdCauses, TheHookRefinesOnlyQueuedReportsFromLocalCopies) {
  using C = e2ee::UtdCause;
  // Declared before the store so that it is destroyed after it, once the files are no longer in
  // use.
  const testutil::TempDir dir;
  auto store = matrix::Store::open(Context::background(), dir / "s", std::nullopt).value();
  e2ee::CryptoStore crypto(*store);
  auto reports = std::make_shared<Reports>();
  // A hand-driven clock in milliseconds. The hook reads it through the reference, so time passes
  // only where the test adds to it.
  int64_t now = 0;
  e2ee::UtdHookManager hook(reports, crypto, [&] { return now; });
  hook.set_max_delay(std::chrono::seconds(1));
  // In this mode on_undecryptable alone starts no report; on_undecryptable_shown, the timeline's
  // call, does.
  hook.set_timelines_start_reports(true);

  CountingDirectory directory;
  auto device = [](std::string user, std::string id, std::string curve, std::string ed) {
    e2ee::DeviceInfo d;
    d.user_id = std::move(user);
    d.device_id = std::move(id);
    d.curve25519 = std::move(curve);
    d.ed25519 = std::move(ed);
    return d;
  };
  directory.lists["@s:hs"] = {device("@s:hs", "LISTED", "curve-listed", "ed-listed")};
  directory.lists["@me:hs"] = {device("@me:hs", "MINE", "curve-mine", "ed-mine")};
  // The view below captures this by reference and copies it on each call, so assigning a case's
  // state here is enough to reach the refiner.
  e2ee::BackupState backup = e2ee::BackupState::Unknown;
  std::map<std::string, e2ee::SessionOrigin> sessions;  // session id → its keys
  auto origin = [](std::string curve, std::string ed) {
    e2ee::SessionOrigin o;
    o.sender_key = std::move(curve);
    o.claimed_ed25519 = std::move(ed);
    o.source = matrix::RoomKeyOrigin::Backup;
    return o;
  };
  // Two sessions that we hold: the keys of "of-gone" match no listed device, and those of
  // "of-listed" match LISTED. The id "none" used in the cases is deliberately not in the map.
  sessions["of-gone"] = origin("curve-gone", "ed-gone");
  sessions["of-listed"] = origin("curve-listed", "ed-listed");
  auto view = [&]() -> std::optional<UtdEngineView> {
    UtdEngineView v;
    v.backup_state = backup;
    v.own_user_id = "@me:hs";
    v.own_device_id = "MINE";
    v.directory = &directory;
    // This device is never cross-signed here, so a historical event with the backup on ends as
    // HistoricalDeviceUnverified.
    v.device_cross_signed = [](const Context&, const e2ee::DeviceInfo&) -> Result<bool> { return false; };
    v.verified_identity_changed = [](const Context&, const std::string&) -> Result<bool> { return false; };
    v.session_origin = [&](const std::string&, const std::string& id) -> std::optional<e2ee::SessionOrigin> {
      auto it = sessions.find(id);
      if (it == sessions.end()) return std::nullopt;
      return it->second;
    };
    return v;
  };
  std::optional<matrix::Event> member = member_event(1000, false);
  // Shared by all the cases, because a join time learnt from one member event has to serve later
  // cases whose member event no longer tells it.
  auto joins = std::make_shared<UtdJoinTimes>(store.get());
  int refined = 0;
  // 5000 is the start of this device: the cases at 4000 are older than it and those at 6000 newer.
  // The member event is read through the reference at each call, so a case can swap it.
  auto refiner = make_utd_cause_refiner([&](std::string_view) { return member; }, view, 5000, joins);
  // Counts before passing the call on, so that a refinement which changes nothing is noticed too.
  hook.set_cause_refiner([&](std::string_view room, const matrix::Event& e, C c) {
    ++refined;
    return refiner(room, e, c);
  });
  // The event's own sender_key is "curve-listed" whatever the session. A refiner that believed the
  // event would find LISTED for "of-gone" as well, and the expected UnknownDevice would not come
  // out.
  auto encrypted = [](const std::string& id, int64_t ts, const std::string& session, const std::string& device_id) {
    return matrix::Event::from_json(matrix::Json{{"type", "m.room.encrypted"},
                                                 {"event_id", id},
                                                 {"sender", "@s:hs"},
                                                 {"origin_server_ts", ts},
                                                 {"content",
                                                  {{"algorithm", "m.megolm.v1.aes-sha2"},
                                                   {"session_id", session},
                                                   {"sender_key", "curve-listed"},
                                                   {"device_id", device_id},
                                                   {"ciphertext", "AwgA"}}}})
        .value();
  };

  // Sync's failures in timelines-only mode: nothing is queued, nothing refined or asked.
  for (int i = 0; i < 10; ++i)
    hook.on_undecryptable(encrypted("$sync" + std::to_string(i), 6000, "none", ""),
                          e2ee::utd_cause_for_reason(e2ee::kReasonMissingSession), "!r:hs");
  // Refining costs lookups, so it has to wait until a report is really started; ten failures from
  // sync alone must leave the count at zero.
  EXPECT_EQ(refined, 0);

  struct Case {
    const char* what;
    std::string_view reason;
    int64_t ts;
    std::string session;
    std::string device_id;  // the event's own (deprecated) claim
    e2ee::BackupState backup;
    std::optional<matrix::Event> member;
    C want;
  };
  // The same membership seen at two moments: the join at 1000, and a profile change at 3000 that
  // hides it.
  const auto dated = member_event(1000, false), over_join = member_event(3000, true);
  // The order of the rows matters. The earlier ones carry the dated join, which lets joins
  // remember 1000; the later ones carry only the profile change. The event at 500 is then still
  // before our join. Without the remembered time it would count as historical and, with the backup
  // on, give HistoricalDeviceUnverified.
  const Case cases[] = {
      {"a replay is no missing key", e2ee::kReasonReplay, 4000, "of-gone", "", e2ee::BackupState::Unknown, dated,
       C::Other},
      {"another sender's key is no missing key", e2ee::kReasonWrongSender, 4000, "of-gone", "",
       e2ee::BackupState::Unknown, dated, C::Other},
      {"historical, backup off", e2ee::kReasonMissingSession, 4000, "none", "", e2ee::BackupState::Unknown, dated,
       C::HistoricalBackupOff},
      {"historical, backup resuming", e2ee::kReasonMissingSession, 4000, "none", "", e2ee::BackupState::Resuming,
       dated, C::HistoricalDeviceUnverified},
      {"historical, backup downloading", e2ee::kReasonUnknownIndex, 4000, "none", "",
       e2ee::BackupState::Downloading, dated, C::HistoricalDeviceUnverified},
      {"before our join, after a profile change", e2ee::kReasonMissingSession, 500, "none", "",
       e2ee::BackupState::Enabled, over_join, C::SentBeforeWeJoined},
      {"the session's device is unknown, whatever the event says", e2ee::kReasonUnknownIndex, 6000, "of-gone",
       "LISTED", e2ee::BackupState::Enabled, over_join, C::UnknownDevice},
      {"the session's device is known, whatever the event says", e2ee::kReasonUnknownIndex, 6000, "of-listed",
       "GONE", e2ee::BackupState::Enabled, over_join, C::Unknown},
      {"no session: nothing names the device", e2ee::kReasonMissingSession, 6000, "none", "GONE",
       e2ee::BackupState::Enabled, over_join, C::Unknown},
  };
  int n = 0;
  for (const auto& c : cases) {
    backup = c.backup;
    member = c.member;
    // A new id for each case, since the reports are kept and looked up by event id.
    const std::string id = "$case" + std::to_string(++n);
    hook.on_undecryptable_shown(encrypted(id, c.ts, c.session, c.device_id), e2ee::utd_cause_for_reason(c.reason),
                                "!r:hs");
    // Two seconds pass the one-second maximum delay set above, so the poll that follows has to
    // deliver the report.
    now += 2000;
    hook.poll();
    // Checked first because reading got[id] for a missing id would create an entry with a default
    // cause.
    ASSERT_TRUE(reports->got.count(id)) << c.what;
    EXPECT_EQ(utd_cause_name(reports->got[id]), utd_cause_name(c.want)) << c.what;
  }
  EXPECT_EQ(directory.requests, 0);
  // Our join time outlives a restart after the profile change.
  UtdJoinTimes reopened(store.get());
  // The event passed in cannot date the join, so 1000 can only come from what the first
  // UtdJoinTimes wrote to the store.
  EXPECT_EQ(reopened.join_time("!r:hs", over_join), 1000);
}

// The device's age for the historical causes: a store that an earlier build made (its folder
// older than this build's first start) is dated by its folder, not by that start; the value,
// once written, stays; a folder born "after" the clock's now (a clock set back) takes now.
TEST(UtdCauses, DeviceSinceIsTheStoreFoldersBirthAndStaysOnceWritten) {
  const testutil::TempDir dir;  // outlives the stores below
  const Context ctx = Context::background();
  // Taken before the store exists, so the folder cannot have been born earlier, apart from the
  // coarse file clock allowed for below.
  const int64_t before = rt::unix_now_ms();
  auto store = matrix::Store::open(ctx, dir / "a", std::nullopt);
  ASSERT_TRUE(store.ok()) << store.error().message;
  struct statx sx {};
  if (::statx(AT_FDCWD, (dir / "a").c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
    GTEST_SKIP() << "this file system keeps no birth times";
  const int64_t first_start = before + 3600 * 1000;  // a newer build's first start, an hour on
  const auto since = own_device_since(ctx, **store, first_start);
  ASSERT_TRUE(since);
  EXPECT_GE(*since, before - 1000);  // file times come from the coarse clock
  // The given start lies an hour ahead, so staying at or below the present shows that the folder's
  // birth was used and not that start.
  EXPECT_LE(*since, rt::unix_now_ms());
  // A later start changes nothing once a value has been written.
  EXPECT_EQ(own_device_since(ctx, **store, first_start + 5000), since);

  auto other = matrix::Store::open(ctx, dir / "b", std::nullopt);
  ASSERT_TRUE(other.ok());
  // The start given here is ten seconds before the folder was born, so the birth lies in its
  // future and the start itself is returned.
  EXPECT_EQ(own_device_since(ctx, **other, before - 10000), before - 10000);
}

// A manager over the client's own store, made by a scripted installer.
struct ScriptedInstaller {
  std::mutex mu;
  std::condition_variable cv;
  // Raised on the install's thread and polled from the test's thread, hence atomic.
  std::atomic<int> calls{0};
  bool fail = false;
  bool block = false;  // waits until released (or cancelled)
  bool released = false;
  // How long a cancelled install takes to end (what an engine's store work may take).
  std::chrono::milliseconds linger{0};
  // Weak pointers, so that this record does not itself keep alive the collectors whose release a
  // test checks.
  std::vector<std::weak_ptr<UtdCauseCollector>> collectors;

  UtdInstaller installer() {
    // The lambda points back at this object, so the object has to outlive every install started
    // through it.
    return [this](const Context& ctx, app::AppState*, uint64_t, const std::shared_ptr<matrix::Client>& client,
                  std::shared_ptr<UtdCauseCollector> collector) -> Result<UtdInstall> {
      // Counted before any waiting, so a test that sees 1 knows that an install has begun, even
      // one that is blocked.
      calls++;
      {
        std::unique_lock lk(mu);
        collectors.push_back(collector);
        // Wakes on release() or on cancellation. The result can be ignored because ctx.done() is
        // asked again below, outside the lock.
        if (block) (void)ctx.wait(lk, cv, [&] { return released; });
        if (fail) return make_error("store broken");
      }
      if (ctx.done()) {
        // Keeps a cancelled install running for a while, so a caller that does not wait for its
        // end would be caught returning too early.
        std::this_thread::sleep_for(linger);
        return make_error("cancelled");
      }
      // The manager is built on the crypto store, and that on the client's store, so the members
      // stand in this order and are destroyed in reverse.
      struct Holder {
        Holder(std::shared_ptr<matrix::Client> c, std::shared_ptr<UtdCauseCollector> r)
            : client(std::move(c)), store(client->store()), manager(std::move(r), store) {}
        std::shared_ptr<matrix::Client> client;
        e2ee::CryptoStore store;
        e2ee::UtdHookManager manager;
      };
      auto holder = std::make_shared<Holder>(client, std::move(collector));
      UtdInstall out;
      // The returned pointer shares ownership of the whole holder while pointing at its manager.
      // Whoever keeps the manager thereby keeps the client and its store, which is what the
      // release tests depend on.
      out.manager = std::shared_ptr<e2ee::UtdHookManager>(holder, &holder->manager);
      return out;
    };
  }
  // Sets the flag under the mutex that the waiting install holds while it checks, so the wake-up
  // cannot be missed.
  void release() {
    std::lock_guard g(mu);
    released = true;
    cv.notify_all();
  }
};

class UtdHookTest : public ::testing::Test {
 protected:
  // The scripted installer has to be in place before a test fills the client slot, because filling
  // it already starts an install.
  void SetUp() override {
    install_utd_hooks();
    set_utd_installer_for_tests(scripted.installer());
    clear_causes();
  }
  // Releases a blocked install first so that it can finish, then empties the slot, and only then
  // puts the default installer back.
  void TearDown() override {
    scripted.release();
    session::set_client(h.state, nullptr);
    set_utd_installer_for_tests({});
  }
  std::shared_ptr<matrix::Client> client(const std::string& user, const std::string& dir) {
    return testing::offline_client(h.dir.path() / dir, user);
  }
  // Read anew at each use, since a re-arm issues another nonce and an old one finds no hook.
  uint64_t nonce() { return nb::UTD_SLOT_NONCE.load(); }

  // Declared before the harness and therefore destroyed after it, because installs started through
  // the harness call into this object.
  ScriptedInstaller scripted;
  testutil::DispatchHarness h{false};
};

TEST_F(UtdHookTest, OneInstallPerNonceThenTheSameManager) {
  auto alice = client("@alice:x", "a");
  session::set_client(h.state, alice);  // the re-arm starts the install
  // The install runs in the background, so the hook is null at first and has to be polled for.
  ASSERT_TRUE(eventually([&] { return nb::utd_hook_for(nonce(), alice) != nullptr; }));
  EXPECT_EQ(scripted.calls.load(), 1);
  auto first = nb::utd_hook_for(nonce(), alice);
  EXPECT_EQ(first, nb::utd_hook_for(nonce(), alice));
  EXPECT_EQ(nb::utd_hook_for(0, alice), nullptr);
  EXPECT_EQ(nb::utd_hook_for(nonce() + 1, alice), nullptr);
  EXPECT_EQ(scripted.calls.load(), 1) << "a foreign nonce starts nothing";
}

TEST_F(UtdHookTest, SecondCallWhileInstallingStartsNothing) {
  scripted.block = true;
  auto alice = client("@alice:x", "a");
  session::set_client(h.state, alice);
  // Waits until the install has been entered, so that the two lookups below really meet one in
  // progress.
  ASSERT_TRUE(eventually([&] { return scripted.calls.load() == 1; }));
  EXPECT_EQ(nb::utd_hook_for(nonce(), alice), nullptr);
  EXPECT_EQ(nb::utd_hook_for(nonce(), alice), nullptr);
  scripted.release();
  ASSERT_TRUE(eventually([&] { return nb::utd_hook_for(nonce(), alice) != nullptr; }));
  EXPECT_EQ(scripted.calls.load(), 1);
}

TEST_F(UtdHookTest, FailedInstallBacksOffUntilRearm) {
  scripted.fail = true;
  auto alice = client("@alice:x", "a");
  session::set_client(h.state, alice);
  ASSERT_TRUE(eventually([&] { return scripted.calls.load() == 1; }));
  // The call is counted when the install begins, so this pause gives the failure time to be
  // recorded before the lookups.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nb::utd_hook_for(nonce(), alice), nullptr);
  EXPECT_EQ(scripted.calls.load(), 1) << "no new install within 600 s of a failure";
  scripted.fail = false;
  session::reissue_client_nonce(h.state);  // a re-arm clears the failure
  ASSERT_TRUE(eventually([&] { return nb::utd_hook_for(nonce(), alice) != nullptr; }));
  // Two calls in all: the one that failed and the one after the re-arm. The lookups in between
  // added none.
  EXPECT_EQ(scripted.calls.load(), 2);
}

TEST_F(UtdHookTest, QuiesceAbortsAnInstallAndHoldsUntilRearm) {
  scripted.block = true;
  auto alice = client("@alice:x", "a");
  session::set_client(h.state, alice);
  ASSERT_TRUE(eventually([&] { return scripted.calls.load() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  // Nothing releases the install in this test, so it can end only by cancellation; the two-second
  // bound shows that the quiesce does not just wait it out.
  nb::utd_hook_quiesce(Context::background(), h.state);  // aborts the blocked install
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(nb::utd_hook_for(nonce(), alice), nullptr) << "held for 15 s";
  EXPECT_EQ(scripted.calls.load(), 1);
  // The next install must not block again. The re-arm that follows lifts the hold at once, without
  // waiting out the 15 s.
  scripted.block = false;
  session::reissue_client_nonce(h.state);
  ASSERT_TRUE(eventually([&] { return nb::utd_hook_for(nonce(), alice) != nullptr; }));
}

TEST_F(UtdHookTest, QuiesceLetsGoOfTheCollectors) {
  auto alice = client("@alice:x", "a");
  session::set_client(h.state, alice);
  ASSERT_TRUE(eventually([&] { return nb::utd_hook_for(nonce(), alice) != nullptr; }));
  nb::utd_hook_quiesce(Context::background(), h.state);
  // The lookups above kept no manager, so after the quiesce nothing is left to own a collector.
  for (auto& w : scripted.collectors) EXPECT_TRUE(w.expired());
}

// A client leaving the slot while its install still runs is let go by the time set_client
// returns, and its store opens again at once.
TEST_F(UtdHookTest, AnInstallInFlightLetsGoOfALeavingClient) {
  scripted.block = true;
  // Long enough that the client would still be held if set_client returned without waiting for the
  // aborted install.
  scripted.linger = std::chrono::milliseconds(300);
  auto alice = client("@alice:x", "a");
  std::weak_ptr<matrix::Client> weak = alice;
  session::set_client(h.state, alice);
  ASSERT_TRUE(eventually([&] { return scripted.calls.load() == 1; }));
  // Drops the test's own reference, which leaves the slot and the running install as the owners to
  // be checked.
  alice.reset();
  session::set_client(h.state, nullptr);
  EXPECT_TRUE(weak.expired()) << "the aborted install still holds the client";
  EXPECT_NE(client("@alice:x", "a"), nullptr);
}

TEST_F(UtdHookTest, CausesSurviveTheSameUserAndGoWithAnother) {
  auto alice = client("@alice:x", "a");
  session::set_client(h.state, alice);
  record_utd(report("$kept"), "@alice:x");
  // Another client object over another store but with the same user id. The id decides whether the
  // queue is kept, not the client.
  session::set_client(h.state, client("@alice:x", "a2"));
  EXPECT_EQ(nb::UTD_CAUSES().lock()->causes.size(), 1u) << "same user: the queue stays";
  session::set_client(h.state, client("@bob:x", "b"));
  EXPECT_TRUE(nb::UTD_CAUSES().lock()->causes.empty());
  record_utd(report("$bob"), "@bob:x");
  session::set_client(h.state, nullptr);
  EXPECT_TRUE(nb::UTD_CAUSES().lock()->causes.empty()) << "no client counts as another user";
}

// The real install: the client's engine and room store are made for the hook. Once the client
// leaves the slot nothing of them keeps it (or its store's lock) alive.
TEST(UtdHookRelease, TheEngineAndTheRoomStoreLetGoOfALeavingClient) {
  testutil::DispatchHarness h;  // every subsystem's hooks, the default installer
  // An empty installer selects the default one, so this test runs the real engine setup and not
  // the script.
  set_utd_installer_for_tests({});
  const auto dir = h.dir.path() / "store";
  auto alice = testing::offline_client(dir, "@alice:x");
  ASSERT_NE(alice, nullptr);
  std::weak_ptr<matrix::Client> weak = alice;
  session::set_client(h.state, alice);
  const uint64_t nonce = nb::UTD_SLOT_NONCE.load();
  ASSERT_TRUE(eventually([&] { return nb::utd_hook_for(nonce, alice) != nullptr; }));
  // Without this the test itself would keep the client alive and the weak pointer could not
  // expire.
  alice.reset();
  session::set_client(h.state, nullptr);
  EXPECT_TRUE(weak.expired()) << "something of the install still holds the client";
  // Opening the same folder again succeeds only when the lock of the first store is gone, which
  // the expired pointer alone would not show.
  EXPECT_NE(testing::offline_client(dir, "@alice:x"), nullptr) << "the store is still locked";
}

}  // namespace
}  // namespace mvx::crypto
