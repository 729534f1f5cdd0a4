// The keychain secrets on the real Secret Service (a private gnome-keyring, run through
// tests/support/with-keyring.sh): the canary probe, the store key, the session tombstone and
// the passcode commands.
#include <gtest/gtest.h>

#include "platform/keychain/keychain.h"
#include "session/storecrypto.h"
#include "support/dispatch_harness.h"

namespace mvx::session {
namespace {

// Takes the process-wide keychain through the canary probe, the making and rereading of the store
// key, the saving and clearing of a session, and the passcode commands. The steps share that one
// keychain, so their order counts: the probe has to pass before the others mean anything, and the
// check for leftover canary items comes last to cover the whole run.
TEST(SecretServiceSecretsTest, SecretsRoundTripThroughTheRealKeychain) {
  storecrypto::set_keychain(
      std::shared_ptr<keychain::Keychain>(keychain::make_secret_service_keychain(std::string(storecrypto::kKeychainService))));
  ASSERT_TRUE(storecrypto::keychain_healthy());
  auto key = storecrypto::get_or_create_store_key();
  ASSERT_TRUE(key.ok()) << key.error().message;
  // A new keychain object drops the cached key, so the second call has to fetch the item that the
  // first call stored.
  storecrypto::set_keychain(
      std::shared_ptr<keychain::Keychain>(keychain::make_secret_service_keychain(std::string(storecrypto::kKeychainService))));
  auto again = storecrypto::get_or_create_store_key();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *key) << "the key is read back, not made anew";

  testutil::DispatchHarness h(true);
  const auto legacy = h.data_dir() / "session.json";
  ASSERT_TRUE(storecrypto::save_session_json(R"({"native_user":{"user_id":"@a:hs","device_id":"D","access_token":"t"}})").ok());
  // The test writes no file at the legacy path, so the session found here comes from the keychain.
  EXPECT_TRUE(storecrypto::load_session_json(legacy).has_value());
  ASSERT_TRUE(storecrypto::clear_session(legacy).ok());
  EXPECT_EQ(storecrypto::load_session_json(legacy), std::nullopt);
  auto ctx = Context::background().with_timeout(std::chrono::seconds(10));
  auto tomb = storecrypto::keychain().get(ctx, storecrypto::kSessionAccount);
  ASSERT_TRUE(tomb.ok());
  EXPECT_EQ(*tomb, std::optional<std::string>("")) << "the item stays as an empty tombstone";

  ASSERT_TRUE(h.call("passcode_set", {{"json", "{\"pin\":\"x\"}"}}).ok);
  EXPECT_EQ(h.call("passcode_get").value, "{\"pin\":\"x\"}");
  ASSERT_TRUE(h.call("passcode_clear").ok);
  EXPECT_TRUE(h.call("passcode_get").value.is_null());
  EXPECT_TRUE(storecrypto::unswept_names().empty()) << "no canary item was left behind";
}

}  // namespace
}  // namespace mvx::session
