// The Megolm replay records: replays refused before and after the records are folded and
// across a restart, the same event still decrypting, a store that stops growing with the
// number of messages, and records of the earlier one-key-per-message form.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "megolm_fakes.h"
#include "platform/db/database.h"
#include "platform/matrix/crypto/base64.h"
#include "support/temp_dir.h"

namespace mvx::matrix::e2ee {
namespace {

using namespace testing;  // NOLINT

const std::string kAlice = "@alice:example.org";
const std::string kBob = "@bob:example.org";

RoomId room_id(const std::string& r) { return RoomId::parse(r).value(); }

Event encrypted_event(const std::string& room, const std::string& event_id, int64_t ts, const Json& content) {
  return Event::from_json(Json{{"type", "m.room.encrypted"},
                               {"event_id", event_id},
                               {"sender", kAlice},
                               {"origin_server_ts", ts},
                               {"room_id", room},
                               {"content", content}})
      .value();
}

std::string reason_of(const DecryptOutcome& o) {
  auto* s = std::get_if<StillEncrypted>(&o);
  return s ? s->reason : std::string("(decrypted)");
}

// One message Alice sent: where, which event, when (the server's stamp), what.
struct Sent {
  std::string room;
  std::string event_id;
  int64_t ts = 0;
  Json content;
};

class ReplayRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& r : kRooms) {
      rooms.settings[r] = RoomEncryptionSettings{};
      rooms.members[r] = {{kAlice, "join"}, {kBob, "join"}};
    }
    alice = make_engine(tmp.path() / "alice", kAlice, "ALICE1", directory, net, rooms);
    bob = make_engine(tmp.path() / "bob", kBob, "BOB1", directory, net, rooms);
  }

  ReplayLimits limits(size_t per_session, size_t total, std::chrono::milliseconds idle) {
    return ReplayLimits{per_session, total, idle, [this] { return ++clock; }};
  }
  // Over Bob's sessions, or (a restart) over the sessions as his store holds them.
  std::shared_ptr<RoomDecryptor> decryptor(ReplayLimits l, bool restart = false) {
    auto sessions = restart ? GroupSessions::open(ctx(), *bob->crypto_store).value() : bob->sessions;
    return RoomDecryptor::create(sessions, nullptr, directory, std::move(l));
  }

  // `n` more messages in `room`; the i-th of a room is stamped 1000 + 10 i.
  std::vector<Sent> send(const std::string& room, int n) {
    std::vector<Sent> out;
    for (int i = 0; i < n; ++i) {
      int k = sent_in[room]++;
      auto content = alice->encryptor->encrypt_room_event(ctx(), room_id(room), "m.room.message",
                                                           Json{{"msgtype", "m.text"}, {"body", "m"}});
      EXPECT_TRUE(content.ok());
      out.push_back(Sent{room, fmt::format("${}-{}", room.substr(1, 2), k), 1000 + 10 * int64_t{k},
                         content.ok() ? *content : Json::object()});
    }
    return out;
  }
  static DecryptOutcome decrypt(RoomDecryptor& d, const Sent& s, std::optional<std::string> id = std::nullopt,
                                std::optional<int64_t> ts = std::nullopt) {
    return d.decrypt_room_event(ctx(), room_id(s.room), encrypted_event(s.room, id.value_or(s.event_id),
                                                                        ts.value_or(s.ts), s.content));
  }

  // What the store holds: record keys, entries kept one by one, keys of the earlier form.
  struct Held {
    size_t records = 0, entries = 0, legacy = 0;
  };
  Held held() {
    Held h;
    auto& store = *bob->crypto_store;
    auto keys = store.keys(ctx(), kReplayRecordPrefix);
    EXPECT_TRUE(keys.ok());
    for (const auto& k : keys.ok() ? *keys : std::vector<std::string>{}) {
      ++h.records;
      h.entries += (*store.get_json(ctx(), k).value())["seen"].size();
    }
    auto legacy = store.keys(ctx(), kLegacyReplayPrefix);
    h.legacy = legacy.ok() ? legacy->size() : 999;
    return h;
  }

  // `s` sent again under another event id is refused, `s` itself decrypts. While its entry is
  // kept every other event at its index is refused; once folded, every one stamped outside
  // the time its session was in use (as new, or before the session).
  enum class Kept { Entry, Folded };
  void expect_replays_refused(RoomDecryptor& d, const Sent& s, Kept kept, const std::string& when) {
    SCOPED_TRACE(when + ": " + s.event_id);
    EXPECT_EQ(reason_of(decrypt(d, s, "$replay", 1'800'000'000'000)), kReasonReplay) << "stamped as new";
    EXPECT_EQ(reason_of(decrypt(d, s, "$replay", 1)), kReasonReplay) << "stamped before the session";
    if (kept == Kept::Entry) {
      EXPECT_EQ(reason_of(decrypt(d, s, "$replay")), kReasonReplay) << "same stamp";
      EXPECT_EQ(reason_of(decrypt(d, s, s.event_id, s.ts + 1)), kReasonReplay) << "same id, other stamp";
    }
    EXPECT_EQ(reason_of(decrypt(d, s)), "(decrypted)");
  }

  const std::vector<std::string> kRooms = {"!aa:example.org", "!bb:example.org", "!cc:example.org"};
  mvx::testutil::TempDir tmp;
  std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();
  FakeNetwork net;
  RoomSetup rooms;
  std::unique_ptr<Engine> alice, bob;
  std::map<std::string, int> sent_in;
  int64_t clock = 0;
};

TEST_F(ReplayRecords, StopGrowingWithMessagesAndStillRefuseReplays) {
  auto d = decryptor(limits(8, 20, std::chrono::hours(1)));
  std::vector<Sent> all;
  for (const auto& r : kRooms)
    for (auto& s : send(r, 12)) all.push_back(std::move(s));
  for (const auto& s : all) ASSERT_EQ(reason_of(decrypt(*d, s)), "(decrypted)") << s.event_id;
  // Per session at most 8 entries; the lower indexes are folded.
  Held h = held();
  EXPECT_EQ(h.records, 3u);
  EXPECT_EQ(h.entries, 24u);

  // Kept entries (index 11 of a room), folded ones (its index 0 and 3).
  for (size_t i : {0u, 3u, 12u}) expect_replays_refused(*d, all[i], Kept::Folded, "before pruning");
  for (size_t i : {11u, 35u}) expect_replays_refused(*d, all[i], Kept::Entry, "before pruning");

  // Past the total bound: the least recently used sessions are folded whole.
  ASSERT_TRUE(d->prune_replay_records(ctx()).ok());
  h = held();
  EXPECT_EQ(h.records, 3u);
  EXPECT_LE(h.entries, 20u);
  EXPECT_GT(h.entries, 0u);
  for (size_t i : {0u, 11u}) expect_replays_refused(*d, all[i], Kept::Folded, "after pruning to the total");
  for (size_t i : {23u, 35u}) expect_replays_refused(*d, all[i], Kept::Entry, "after pruning to the total");

  // Many more messages and the old ones fetched again: the store stays where it is.
  Sent latest;
  for (int round = 0; round < 3; ++round) {
    for (const auto& r : kRooms)
      for (const auto& s : send(r, 10)) {
        ASSERT_EQ(reason_of(decrypt(*d, s)), "(decrypted)");
        latest = s;
      }
    for (const auto& s : all) ASSERT_EQ(reason_of(decrypt(*d, s)), "(decrypted)");
    ASSERT_TRUE(d->prune_replay_records(ctx()).ok());
    h = held();
    EXPECT_EQ(h.records, 3u);
    EXPECT_LE(h.entries, 20u);
  }

  // After a restart, with the records as the store holds them.
  auto restarted = decryptor(limits(8, 20, std::chrono::hours(1)), true);
  for (size_t i : {0u, 11u, 23u, 35u}) expect_replays_refused(*restarted, all[i], Kept::Folded, "after a restart");
  expect_replays_refused(*restarted, latest, Kept::Entry, "after a restart");
}

TEST_F(ReplayRecords, IdleSessionsAreFoldedAndTheirReplaysStillRefused) {
  auto d = decryptor(limits(100, 1000, std::chrono::milliseconds(50)));
  auto old_ones = send(kRooms[0], 5);
  for (const auto& s : old_ones) ASSERT_EQ(reason_of(decrypt(*d, s)), "(decrypted)");
  clock += 100;  // the first room's session is idle from here
  auto recent = send(kRooms[1], 5);
  for (const auto& s : recent) ASSERT_EQ(reason_of(decrypt(*d, s)), "(decrypted)");
  ASSERT_TRUE(d->prune_replay_records(ctx()).ok());
  EXPECT_EQ(held().entries, 5u);  // only the recent session keeps its entries
  for (const auto& s : old_ones) expect_replays_refused(*d, s, Kept::Folded, "idle, folded");
  for (const auto& s : recent) expect_replays_refused(*d, s, Kept::Entry, "in use");
  // A later message of the folded session is new: it decrypts and is kept exactly.
  auto later = send(kRooms[0], 1);
  EXPECT_EQ(reason_of(decrypt(*d, later[0])), "(decrypted)");
  expect_replays_refused(*d, later[0], Kept::Entry, "new after the fold");
}

TEST_F(ReplayRecords, RecordsOfTheEarlierFormAreHonouredAndMovedIntoTheSessionRecord) {
  auto sent = send(kRooms[0], 3);
  const std::string session = *string_member(sent[0].content, "session_id");
  // Index 0 and 1 used before the upgrade (one key per message, as stored then).
  auto& store = *bob->crypto_store;
  for (int i : {0, 1}) {
    std::string key = fmt::format("{}{}:{}/{}/{}", kLegacyReplayPrefix, kRooms[0].size(), kRooms[0], session, i);
    ASSERT_TRUE(store.put_json(ctx(), key, Json{{"event_id", sent[i].event_id}, {"ts", sent[i].ts}}).ok());
  }
  auto d = decryptor({});
  expect_replays_refused(*d, sent[0], Kept::Entry, "read from the earlier form");
  EXPECT_EQ(held().legacy, 1u);  // index 0 moved on its first use

  ASSERT_TRUE(d->prune_replay_records(ctx()).ok());
  EXPECT_EQ(held().legacy, 0u);
  auto restarted = decryptor({}, true);
  expect_replays_refused(*restarted, sent[1], Kept::Entry, "moved by pruning");
  expect_replays_refused(*restarted, sent[0], Kept::Entry, "moved on first use");
  EXPECT_EQ(reason_of(decrypt(*restarted, sent[2])), "(decrypted)");
  EXPECT_EQ(held().entries, 3u);
}

// A record whose sealed value no longer opens is moved aside with its bytes as stored. A store
// that does not answer is something else: the record stays exactly as it is, nothing is moved
// aside, and the event waits (the decryptor refuses it for now); once the store answers, the
// session heals.
TEST(ReplayGuardStore, AStoreErrorKeepsTheRecordAndAnUnreadableOneIsMovedAsideWithItsBytes) {
  mvx::testutil::TempDir tmp;
  StoreKey store_key{};
  store_key.fill(7);
  auto store = Store::open(ctx(), tmp.path(), store_key).value();
  CryptoStore crypto(*store);
  const std::string room = "!r:example.org", session = "S";
  const std::string key = ReplayGuard::record_key(room, session);
  {
    ReplayGuard guard(crypto);
    ASSERT_TRUE(guard.first_use(ctx(), room, session, 0, "$a", 1).value());
  }
  // Another connection to the same file: a value the store key no longer opens, then a writer
  // that holds the database.
  auto other = db::Database::open(ctx(), tmp.path() / std::string(kStateDbFileName)).value();
  const std::string garbage("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  {
    auto put = other.prepare("UPDATE kv SET value = ?2 WHERE key = ?1").value();
    ASSERT_TRUE(put.bind(1, key).ok());
    ASSERT_TRUE(put.bind(2, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size())).ok());
    ASSERT_TRUE(put.execute().ok());
  }
  ASSERT_EQ(crypto.get_json(ctx(), key).error().kind, ErrorKind::Parse);
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE").ok());
  ReplayGuard guard(crypto);
  auto waiting = guard.first_use(Context::background().with_timeout(std::chrono::milliseconds(300)), room, session,
                                 1, "$b", 2);
  ASSERT_FALSE(waiting.ok());
  EXPECT_TRUE(waiting.error().kind == ErrorKind::Timeout || waiting.error().kind == ErrorKind::Busy)
      << waiting.error().message;
  ASSERT_TRUE(other.exec("ROLLBACK").ok());
  EXPECT_EQ(store->get_stored(ctx(), key).value(), garbage);
  EXPECT_TRUE(crypto.keys(ctx(), kReplayAsidePrefix).value().empty());

  auto healed = guard.first_use(ctx(), room, session, 1, "$b", 2);
  ASSERT_TRUE(healed.ok()) << healed.error().message;
  EXPECT_TRUE(*healed);
  auto aside = crypto.keys(ctx(), kReplayAsidePrefix).value();
  ASSERT_EQ(aside.size(), 1u);
  auto moved = crypto.get_json(ctx(), aside[0]).value();
  ASSERT_TRUE(moved && moved->contains("value_b64"));
  auto bytes = crypto::base64_decode((*moved)["value_b64"].get<std::string>()).value();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), garbage);
}

}  // namespace
}  // namespace mvx::matrix::e2ee
