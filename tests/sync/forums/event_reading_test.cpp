// Reading single events: decryption with the once-per-room backup pull, and the receipt-time
// cache with its Missing expiry and size limit.
#include "sync/event_reading.h"

#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "forum_test_support.h"

namespace mvx::sync {
namespace {

using testing::J;

// Decrypts an event when its ciphertext is "open", or once its room's keys were "imported".
class FakeDecryptor : public matrix::Decryptor {
 public:
  // Only "sealed" can fail here, and only while its room is absent from keyed_rooms; any other
  // ciphertext, such as "open" or "own-relation", gives cleartext at once. Every attempt is
  // counted first, so a test can check that the reader did not even try.
  matrix::DecryptOutcome decrypt_room_event(const Context&, const matrix::RoomId& room,
                                            const matrix::Event& encrypted) override {
    calls.fetch_add(1);
    const auto cipher = matrix::string_member(encrypted.content(), "ciphertext").value_or("");
    bool have_keys;
    {
      // Guards keyed_rooms against add_keys and is released before the JSON work, which needs no
      // shared state.
      std::lock_guard g(mu);
      have_keys = keyed_rooms.count(room.str()) > 0;
    }
    if (cipher == "sealed" && !have_keys) return matrix::StillEncrypted{"no key"};
    // The copy keeps event_id, sender and timestamp. Replacing content as a whole also drops any
    // m.relates_to that stood beside the ciphertext, so a relation in the final result must have
    // been put back by the reader.
    J clear = encrypted.json();
    clear["type"] = "m.room.message";
    clear["content"] = J{{"msgtype", "m.text"}, {"body", "clear text"}};
    if (cipher == "own-relation") clear["content"]["m.relates_to"] = J{{"rel_type", "m.thread"}, {"event_id", "$t"}};
    return *matrix::Event::from_json(clear);
  }
  void add_keys(const std::string& room) {
    std::lock_guard g(mu);
    keyed_rooms.insert(room);
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu;
  std::set<std::string> keyed_rooms;
};

// A successful download works by adding the room to the decryptor's keyed_rooms, so the next
// attempt on a "sealed" event of that room succeeds. The decryptor is only borrowed and must live
// as long as downloads can run.
class FakeBackup : public RoomKeyBackup {
 public:
  explicit FakeBackup(FakeDecryptor& d) : m_dec(d) {}
  bool enabled() const override { return is_enabled; }
  Status download_room_keys(const Context&, const matrix::RoomId& room) override {
    downloads.fetch_add(1);
    // exchange makes the failure one-shot: the first download returns the error and clears the
    // flag, the next one gets past it. The count was raised before this, so failed downloads are
    // included.
    if (fail_next.exchange(false)) return make_error("backup unreachable");
    // With grant_keys false the download still reports success but brings nothing, which is the
    // case of a backup that lacks the session.
    if (grant_keys) m_dec.add_keys(room.str());
    return ok_status();
  }
  bool is_enabled = true;
  bool grant_keys = false;
  std::atomic<bool> fail_next{false};
  std::atomic<int> downloads{0};

 private:
  FakeDecryptor& m_dec;
};

class DecryptedEventJson : public ::testing::Test {
 protected:
  void SetUp() override {
    // One decryptor serves both the client and the backup; with two, pulled keys would never reach
    // the decryption attempt.
    decryptor = std::make_shared<FakeDecryptor>();
    backup = std::make_shared<FakeBackup>(*decryptor);
    store.client->set_decryptor(decryptor);
    set_room_key_backup(store.client, backup);
  }
  std::optional<Json> read(const J& raw, bool allow = true) {
    return decrypted_event_json_opt(testing::ctx(), *store.client, room, raw.dump(), allow);
  }
  // The relation goes into the readable content next to the ciphertext, where a client can see it
  // without keys.
  static J encrypted(const std::string& cipher, std::optional<J> relation = std::nullopt) {
    J content{{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", cipher}};
    if (relation) content["m.relates_to"] = *relation;
    return testing::ev("m.room.encrypted", content, testing::kBob, 5);
  }

  testing::StoreFixture store;
  std::shared_ptr<FakeDecryptor> decryptor;
  std::shared_ptr<FakeBackup> backup;
  // The record of pulled rooms is looked up by room id alone and outlives the fixture. A fresh id
  // for each test ("!reading1:hs.test", then "!reading2:hs.test") keeps a pull in one test from
  // blocking the pull in another.
  matrix::RoomId room = *matrix::RoomId::parse("!reading" + std::to_string(++s_rooms) + ":hs.test");
  static inline std::atomic<int> s_rooms{0};
};

TEST_F(DecryptedEventJson, PlainEventsPassAndNonJsonGivesNothing) {
  J plain = testing::text_msg(testing::kBob, "hello", 5);
  auto out = read(plain);
  ASSERT_TRUE(out);
  // Parsing the dumped text as Json brings both sides to the same type before their text is
  // compared.
  EXPECT_EQ(out->dump(), Json::parse(plain.dump()).dump());
  EXPECT_EQ(decryptor->calls, 0);
  EXPECT_FALSE(decrypted_event_json_opt(testing::ctx(), *store.client, room, "{not json", true));
}

TEST_F(DecryptedEventJson, ClearRelationIsRestoredOnlyWhenTheCleartextLacksOne) {
  const J reply{{"m.in_reply_to", {{"event_id", "$parent"}}}};
  auto out = read(encrypted("open", reply));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["type"], "m.room.message");
  EXPECT_EQ((*out)["content"]["body"], "clear text");
  EXPECT_EQ((*out)["content"]["m.relates_to"].dump(), Json::parse(reply.dump()).dump());

  // This cleartext has a thread relation while the outer content has a reply. The thread must win,
  // so the outer relation may only fill a gap and never overwrite.
  auto own = read(encrypted("own-relation", reply));
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["content"]["m.relates_to"]["rel_type"], "m.thread");
  EXPECT_EQ(backup->downloads, 0);
}

TEST_F(DecryptedEventJson, NoPullWhenNotAllowedOrBackupNotEnabled) {
  ::testing::internal::CaptureStderr();
  // Each condition is tested alone: first the caller forbids the pull while the backup is enabled,
  // then the caller allows it while the backup is off.
  auto out = read(encrypted("sealed"), /*allow=*/false);
  backup->is_enabled = false;
  auto out2 = read(encrypted("sealed"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out && out2);
  EXPECT_EQ((*out)["type"], "m.room.encrypted");
  EXPECT_EQ((*out2)["type"], "m.room.encrypted");
  EXPECT_EQ(backup->downloads, 0);
  EXPECT_EQ(err.find("[decrypt]"), std::string::npos);
  // A pull that was not made must leave the room unmarked, or a later permitted read would find
  // the room already pulled and skip its download.
  EXPECT_FALSE(keys_pulled_contains(room.str()));
}

// A deleted encrypted message (redacted: no ciphertext left) comes back as it is, without a
// decryption attempt or a room-key download.
TEST_F(DecryptedEventJson, ADeletedEncryptedMessageIsReturnedUnchanged) {
  // The type is still m.room.encrypted, so the type alone does not justify an attempt; the empty
  // content has no ciphertext to try.
  J deleted = testing::ev("m.room.encrypted", J::object(), testing::kBob, 5);
  deleted["unsigned"] = {{"redacted_because", {{"type", "m.room.redaction"}, {"sender", testing::kBob}}}};
  auto out = read(deleted);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->dump(), Json::parse(deleted.dump()).dump());
  EXPECT_EQ(decryptor->calls, 0);
  EXPECT_EQ(backup->downloads, 0);
  EXPECT_FALSE(keys_pulled_contains(room.str()));
}

TEST_F(DecryptedEventJson, OnePullPerRoomAndAFailedPullIsRetried) {
  ::testing::internal::CaptureStderr();
  backup->fail_next = true;
  auto first = read(encrypted("sealed"));
  EXPECT_FALSE(keys_pulled_contains(room.str()));  // freed for a retry
  auto second = read(encrypted("sealed"));           // pulls again: still no key in the backup
  auto third = read(encrypted("sealed"));            // room already pulled: no download
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ((*third)["type"], "m.room.encrypted");
  // Two downloads for three reads: the failed one and its retry. The third read finds the room
  // marked and adds none.
  EXPECT_EQ(backup->downloads, 2);
  EXPECT_TRUE(keys_pulled_contains(room.str()));
  // The log lines are matched word for word, so a change of wording in the reader has to be made
  // here too.
  EXPECT_NE(err.find("[decrypt] " + room.str() + " backup-pull FAILED — слот снят для ретрая"), std::string::npos);
  EXPECT_NE(err.find("[decrypt] " + room.str() + " всё ещё UTD после backup-pull (этой сессии нет в backup)"),
            std::string::npos);
  keys_pulled_remove(room.str());
}

TEST_F(DecryptedEventJson, PulledKeysDecryptTheEvent) {
  // The path is: first attempt StillEncrypted, download adds the room's keys, second attempt
  // returns the cleartext.
  backup->grant_keys = true;
  ::testing::internal::CaptureStderr();
  auto out = read(encrypted("sealed"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["content"]["body"], "clear text");
  EXPECT_NE(err.find("[decrypt] UTD " + room.str() + " → тяну room-keys из backup (Enabled)"), std::string::npos);
  EXPECT_NE(err.find("расшифровано после backup-pull ✓"), std::string::npos);
  keys_pulled_remove(room.str());
}

TEST(ReceiptEventTs, KnownTimesStayAndMissingOnesExpireAfterTenMinutes) {
  receipt_ts_clear();
  int64_t now = 1'000'000;
  // The clock reads a local variable by reference, so the test moves past the expiry by raising
  // now instead of waiting.
  auto clock = [&] { return now; };
  int loads = 0;
  EventLoader known = [&](const Context&) -> Result<Json> {
    ++loads;
    return Json{{"origin_server_ts", 1234}, {"type", "m.room.message"}};
  };
  EventLoader refused = [&](const Context&) -> Result<Json> {
    ++loads;
    return make_error("M_FORBIDDEN: no (HTTP 403)");
  };
  EventLoader no_ts = [&](const Context&) -> Result<Json> {
    ++loads;
    return Json{{"type", "m.room.message"}};
  };

  EXPECT_EQ(receipt_event_origin_ts_with(testing::ctx(), "$k", known, clock), 1234u);
  // The loader passed here could only fail, so the value 1234 shows that it was not called.
  EXPECT_EQ(receipt_event_origin_ts_with(testing::ctx(), "$k", refused, clock), 1234u);  // from memory
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(receipt_ts_cached("$k"), 1234u);

  EXPECT_FALSE(receipt_event_origin_ts_with(testing::ctx(), "$r", refused, clock));
  // The entry holds an absolute expiry, the time of the refusal plus the lifetime, not a duration.
  EXPECT_EQ(receipt_ts_entry("$r"), (ReceiptTsEntry{ReceiptTsMissing{now + kReceiptMissingTtlMs}}));
  now += kReceiptMissingTtlMs - 1;
  EXPECT_FALSE(receipt_event_origin_ts_with(testing::ctx(), "$r", known, clock));  // still Missing
  EXPECT_EQ(loads, 2);
  // Now the clock equals the stored expiry exactly. One millisecond earlier the entry still
  // answered; at the expiry itself it no longer counts, so the loader runs and loads goes from 2
  // to 3.
  now += 1;
  EXPECT_EQ(receipt_event_origin_ts_with(testing::ctx(), "$r", known, clock), 1234u);  // loads again
  EXPECT_EQ(loads, 3);

  // An event that loads but has no origin_server_ts gives no time, the same answer as a refusal.
  EXPECT_FALSE(receipt_event_origin_ts_with(testing::ctx(), "$n", no_ts, clock));
  EXPECT_FALSE(receipt_ts_cached("$n"));

  // A load that its caller's deadline or cancellation cuts records nothing.
  Context cut = testing::ctx().with_cancel();
  // The loader cancels the caller's own context and returns that context's error, which imitates a
  // cancellation in the middle of a load.
  EventLoader cancelled = [&](const Context& c) -> Result<Json> {
    cut.cancel();
    return c.check().error();
  };
  EXPECT_FALSE(receipt_event_origin_ts_with(cut, "$c", cancelled, clock));
  // A Missing entry here would hold back later readers for the whole lifetime, although the server
  // never refused the event.
  EXPECT_FALSE(receipt_ts_entry("$c").has_value());
  // So does one whose own time-out ended it while the caller's context is still live (the
  // transfer's bound, in whole milliseconds, may pass just before the caller's deadline).
  EventLoader timed_out = [&](const Context&) -> Result<Json> { return Error(ErrorKind::Timeout, "timeout: deadline"); };
  // This context is fresh and still valid, so only the Timeout kind of the error tells the cut
  // load from a real refusal.
  EXPECT_FALSE(receipt_event_origin_ts_with(testing::ctx(), "$t", timed_out, clock));
  EXPECT_FALSE(receipt_ts_entry("$t").has_value());
  receipt_ts_clear();
}

TEST(ReceiptEventTs, MapPastTheLimitIsEmptiedBeforeTheNextStore) {
  receipt_ts_clear();
  for (size_t i = 0; i < kReceiptTsLimit; ++i) receipt_ts_store("$f" + std::to_string(i), ReceiptTsKnown{i});
  receipt_ts_store("$at-limit", ReceiptTsKnown{1});
  // The limit is compared before storing. With 50,000 held, 50,000 > 50,000 is false, so the entry
  // is added and makes 50,001. The next store sees 50,001 > 50,000, empties the map and then adds
  // its own entry, which leaves 1.
  EXPECT_EQ(receipt_ts_size(), kReceiptTsLimit + 1);  // 50,000 held: not above the limit yet
  EventLoader load = [](const Context&) -> Result<Json> { return Json{{"origin_server_ts", 7}}; };
  EXPECT_EQ(receipt_event_origin_ts_with(testing::ctx(), "$new", load, [] { return int64_t{0}; }), 7u);
  EXPECT_EQ(receipt_ts_size(), 1u);
  EXPECT_EQ(receipt_ts_cached("$new"), 7u);
  receipt_ts_clear();
}

}  // namespace
}  // namespace mvx::sync
