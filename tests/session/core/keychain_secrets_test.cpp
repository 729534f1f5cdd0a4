// The keychain secrets: the canary probe, the store key, the stored session with its
// tombstones and the legacy file, persist_session, and the passcode commands.
#include <thread>

#include <gtest/gtest.h>

#include "core_support.h"
#include "session/base64.h"
#include "session/stored_session.h"

namespace mvx::session::coretest {
namespace {

using Mode = keychain::FakeKeychain::Mode;

// Runs the key, session and passcode storage against a fake keychain whose mode, read filter and
// write counts set up each failure. The common rule is to fail closed: a canary item is written,
// read back and deleted first, and if that goes wrong the caller gets an error instead of a write.
// A good probe and the store key are remembered until set_keychain is called, which is why tests
// install kc again in mid-course. Clearing writes an empty item, and the tests keep that state
// apart from a missing one.
class KeychainSecretsTest : public CoreTest {};

TEST_F(KeychainSecretsTest, CanaryProbeFailsClosed) {
  kc->set_mode(Mode::Locked);
  EXPECT_FALSE(storecrypto::keychain_healthy());
  EXPECT_TRUE(kc->untouched()) << "a locked keychain is not touched at all";
  // With no usable keychain the caller gets an error, not a fresh key that could not be kept.
  auto key = storecrypto::get_or_create_store_key();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message, storecrypto::kKeyUnavailable);

  // Writes accepted but something else read back: the probe fails; the item was deleted.
  kc->set_mode(Mode::Available);
  kc->set_read_filter([](std::string_view, std::optional<std::string>) { return std::optional<std::string>("x"); });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(storecrypto::keychain_healthy());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("keychain-канарейка НЕ прошла"), std::string::npos);
  // The mismatch was in the read, while the delete went through, so no name is left for the
  // sweeper.
  EXPECT_TRUE(storecrypto::unswept_names().empty());
  EXPECT_TRUE(kc->items().empty()) << "the canary item is deleted after the probe";

  // A probe that succeeds is remembered: no further canary writes.
  kc->set_read_filter({});
  // The failures above were not remembered: the probe runs again and passes as soon as reads are
  // true.
  EXPECT_TRUE(storecrypto::keychain_healthy());
  int writes = kc->total_writes();
  EXPECT_TRUE(storecrypto::keychain_healthy());
  EXPECT_EQ(kc->total_writes(), writes);
}

TEST_F(KeychainSecretsTest, CanaryNameHasVersionAndSixteenHexDigits) {
  std::string seen;
  // The hook sees each operation, so it filters for Set; otherwise the read or delete of the same
  // item would be recorded too.
  kc->set_hook([&](keychain::FakeKeychain::Op op, std::string_view account) {
    if (op == keychain::FakeKeychain::Op::Set) seen = std::string(account);
  });
  ASSERT_TRUE(storecrypto::keychain_healthy());
  ASSERT_TRUE(seen.starts_with("canary-"));
  // Takes what follows the last hyphen, so the digits are found whatever the middle part of the
  // name holds; that part is not checked here.
  std::string hex = seen.substr(seen.rfind('-') + 1);
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(KeychainSecretsTest, DeniedCanaryIsLeftForTheSweeper) {
  kc->set_mode(Mode::Denied);  // writes refused
  EXPECT_FALSE(storecrypto::keychain_healthy());
  // The name is kept although the write was refused, so that a later healthy probe can have it
  // deleted.
  EXPECT_EQ(storecrypto::unswept_names().size(), 1u);
  kc->set_mode(Mode::Available);
  EXPECT_TRUE(storecrypto::keychain_healthy());  // starts the sweeper, which deletes the name
  // The sweeper works in the background, so this polls for up to 100 x 10 ms, one second, and
  // stops as soon as the list is empty.
  for (int i = 0; i < 100 && !storecrypto::unswept_names().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(storecrypto::unswept_names().empty());
}

// Four threads ask for the key at once. They must agree on one value with a single keychain write,
// or some would hold a key that was overwritten.
TEST_F(KeychainSecretsTest, StoreKeyIsCreatedOnceAndNeverReplaced) {
  std::vector<std::thread> threads;
  std::vector<std::optional<storecrypto::StoreKey>> keys(4);
  // The vector has its full size before the threads start and each writes its own element, so no
  // lock is needed. The index is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] {
      auto k = storecrypto::get_or_create_store_key();
      if (k) keys[i] = *k;
    });
  for (auto& t : threads) t.join();
  for (auto& k : keys) ASSERT_TRUE(k.has_value());
  for (auto& k : keys) EXPECT_EQ(*k, *keys[0]);
  EXPECT_EQ(kc->writes(storecrypto::kStoreKeyAccount), 1);
  auto stored = kc->peek(storecrypto::kStoreKeyAccount);
  ASSERT_TRUE(stored);
  // Base64 turns 32 bytes into 11 groups of 4 characters, 44 in all, the last being padding.
  EXPECT_EQ(stored->size(), 44u);
  auto decoded = storecrypto::decode_key(*stored);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, *keys[0]);

  // A damaged item is an error and is left as it is.
  struct Case {
    std::string stored;
    std::string error_prefix;
  };
  // The first value is valid base64 for 3 bytes, so it fails on length. The second has the right
  // length, but its B leaves a 1 in the two unused low bits before the padding. The third has 43
  // characters, not a multiple of 4.
  for (const Case& c : {Case{"AAAA", "store-key: ожидалось 32 байта, получено 3"},
                        Case{std::string(42, 'A') + "B=", "store-key decode: "},  // non-canonical tail
                        Case{std::string(43, 'A'), "store-key decode: "}}) {
    storecrypto::set_keychain(kc);  // forget the cached key
    kc->seed(storecrypto::kStoreKeyAccount, c.stored);
    auto k = storecrypto::get_or_create_store_key();
    ASSERT_FALSE(k.ok()) << c.stored;
    EXPECT_TRUE(k.error().message.starts_with(c.error_prefix)) << k.error().message;
    // Overwriting a damaged item would lose for good the key that an existing store was encrypted
    // with.
    EXPECT_EQ(kc->peek(storecrypto::kStoreKeyAccount), c.stored);
  }
}

TEST_F(KeychainSecretsTest, Base64DecoderIsStrict) {
  EXPECT_EQ(*base64_decode_strict("aGk="), "hi");
  EXPECT_EQ(*base64_decode_strict(""), "");
  EXPECT_EQ(base64_encode("hi!?"), "aGkhPw==");
  // In order: missing padding, padding in the middle, set bits in the unused tail (l is 37, binary
  // 100101, while the k of the good form is 100100), too much padding, a character outside the
  // alphabet, and data after the padding.
  for (const char* bad : {"aGk", "aG=k", "aGl=", "a===", "aGk*", "aGk=aGk="}) EXPECT_FALSE(base64_decode_strict(bad).ok()) << bad;
}

// Walks through the item being blank, missing, unreadable and cleared. Only a missing item lets
// the legacy file count, so an old file cannot bring back a session that was cleared.
TEST_F(KeychainSecretsTest, StoredSessionTombstoneAndLegacyFile) {
  const auto legacy = session_path(data());
  testutil::write_file(legacy, R"({"native_user":{"user_id":"@a:hs","device_id":"D","access_token":"t"}})");
  // Tombstone wins over a leftover legacy file.
  kc->seed(storecrypto::kSessionAccount, "");
  EXPECT_EQ(storecrypto::load_session_json(legacy), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(legacy));

  // Missing item: the legacy file moves into the keychain.
  kc->erase(storecrypto::kSessionAccount);
  auto moved = storecrypto::load_session_json(legacy);
  ASSERT_TRUE(moved);
  EXPECT_EQ(kc->peek(storecrypto::kSessionAccount), *moved);
  EXPECT_FALSE(std::filesystem::exists(legacy));

  // Missing item and a blank legacy file: signed out, the file stays.
  kc->erase(storecrypto::kSessionAccount);
  testutil::write_file(legacy, " \n\t");
  EXPECT_EQ(storecrypto::load_session_json(legacy), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(legacy));

  // Not UTF-8: counts as no session.
  kc->seed(storecrypto::kSessionAccount, "\xff\xfe");
  EXPECT_EQ(storecrypto::load_session_json(legacy), std::nullopt);

  // Clearing writes the tombstone (the item stays) and removes the legacy file.
  ASSERT_TRUE(storecrypto::clear_session(legacy).ok());
  EXPECT_EQ(kc->peek(storecrypto::kSessionAccount), "");
  EXPECT_FALSE(std::filesystem::exists(legacy));

  // With the keychain unusable nothing is written.
  kc->set_mode(Mode::Locked);
  // The calls above found the keychain usable, and kc was not installed again; the remembered
  // probe does not hide a lock that came later.
  auto refused = storecrypto::clear_session(legacy);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, storecrypto::kSessionClearRefused);
}

TEST_F(KeychainSecretsTest, StoredSessionJsonForms) {
  StoredSession native{native_session("@a:hs", "DEV", "tok")};
  EXPECT_EQ(native.to_json(), R"({"native_user":{"user_id":"@a:hs","device_id":"DEV","access_token":"tok"}})");
  StoredSession oauth{native_session("@a:hs", "DEV", "tok", "ref")};
  oauth.session.oauth = matrix::OAuthSessionInfo{"cid", "https://auth", "https://auth/token"};
  const std::string oauth_json = oauth.to_json();
  // Only the start is compared here; the round trip below covers the remaining OAuth fields.
  EXPECT_TRUE(oauth_json.starts_with(
      R"({"client_id":"cid","user":{"user_id":"@a:hs","device_id":"DEV","access_token":"tok","refresh_token":"ref"})"));
  auto back = StoredSession::parse(oauth_json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->session, oauth.session);
  auto back_native = StoredSession::parse(native.to_json());
  ASSERT_TRUE(back_native.ok());
  EXPECT_FALSE(back_native->is_oauth());
  EXPECT_FALSE(back_native->session.refresh_token.has_value());
  // Neither known key is present here, and the next input is not an object; both must be errors
  // instead of an empty session.
  EXPECT_FALSE(StoredSession::parse(R"({"other":1})").ok());
  EXPECT_FALSE(StoredSession::parse("[]").ok());

  EXPECT_EQ(session_identity_from_json(native.to_json()), (std::pair<std::string, std::string>("@a:hs", "DEV")));
  // The identity is also read from a user object that nests the ids under meta. An id of the wrong
  // type gives nullopt, as the last case shows.
  EXPECT_EQ(session_identity_from_json(R"({"user":{"meta":{"user_id":"@m:hs","device_id":"M"}}})"),
            (std::pair<std::string, std::string>("@m:hs", "M")));
  EXPECT_EQ(session_identity_from_json(R"({"user":{"user_id":1,"device_id":"M"}})"), std::nullopt);
}

TEST_F(KeychainSecretsTest, PersistSessionWritesOnceAndReportsFailures) {
  auto client = offline_client(native_session("@a:hs", "DEV", "tok"));
  ASSERT_TRUE(client);
  const uint64_t epoch = bump_auth_epoch();
  ASSERT_TRUE(persist_session(app(), *client, epoch).ok());
  ASSERT_TRUE(persist_session(app(), *client, epoch).ok());
  EXPECT_EQ(kc->writes(storecrypto::kSessionAccount), 1) << "an unchanged session is not written again";
  EXPECT_EQ(kc->peek(storecrypto::kSessionAccount), StoredSession{*client->session()}.to_json());

  // A moved epoch: nothing written, the failure answered.
  bump_auth_epoch();
  testing::internal::CaptureStderr();
  // Passes the epoch from before the move, so the refusal stands even though the keychain works.
  auto stale = persist_session(app(), *client, epoch);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("стейл-эпоха"), std::string::npos);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, kSigninRestarted);

  // The keychain fails its probe: fail-closed, answered.
  storecrypto::set_keychain(kc);
  kc->set_mode(Mode::Locked);
  testing::internal::CaptureStderr();
  // Passes the current epoch, so this refusal can come only from the keychain.
  auto refused = persist_session(app(), *client, current_auth_epoch());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("persist session не удался"), std::string::npos);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, storecrypto::kSessionSaveRefused);
}

TEST_F(KeychainSecretsTest, PasscodeCommands) {
  struct Case {
    std::string set;
    nlohmann::ordered_json got;
  };
  // Empty and whitespace-only records read back as null, the same as no passcode. Other text comes
  // back unchanged, with its leading spaces.
  for (const Case& c : {Case{"", nullptr}, Case{" \n \t", nullptr}, Case{"  {\"h\":1}", "  {\"h\":1}"}}) {
    auto set = call("passcode_set", {{"json", c.set}});
    ASSERT_TRUE(set.ok) << set.error();
    EXPECT_TRUE(set.value.is_null());
    auto got = call("passcode_get");
    ASSERT_TRUE(got.ok) << got.error();
    EXPECT_EQ(got.value, c.got) << c.set;
  }
  ASSERT_TRUE(call("passcode_clear").ok);
  EXPECT_TRUE(call("passcode_get").value.is_null());
  EXPECT_EQ(kc->peek(storecrypto::kPasscodeAccount), "") << "cleared means an empty item (tombstone)";
  EXPECT_FALSE(call("passcode_set", {{"json", 5}}).ok) << "a non-string record is refused";

  kc->set_mode(Mode::Locked);
  // A locked keychain has its own error code; a null answer would look like no passcode being set.
  EXPECT_EQ(call("passcode_get").error(), "KEYCHAIN_LOCKED");
  // The calls above have already written the item, so the count starts again at zero to show that
  // the two refusals write nothing.
  kc->reset_counts();
  EXPECT_EQ(call("passcode_set", {{"json", "x"}}).error(), storecrypto::kPasscodeSaveRefused);
  EXPECT_EQ(call("passcode_clear").error(), storecrypto::kPasscodeClearRefused);
  EXPECT_EQ(kc->writes(storecrypto::kPasscodeAccount), 0);

  // Unlocked but the canary fails: unavailable.
  storecrypto::set_keychain(kc);
  kc->set_mode(Mode::Available);
  // Spoils the reads of canary items alone. The passcode item would still read correctly, so the
  // error must come from the probe.
  kc->set_read_filter([](std::string_view account, std::optional<std::string> v) {
    return account.starts_with("canary-") ? std::optional<std::string>("nope") : v;
  });
  EXPECT_EQ(call("passcode_get").error(), "KEYCHAIN_UNAVAILABLE");
}

}  // namespace
}  // namespace mvx::session::coretest
