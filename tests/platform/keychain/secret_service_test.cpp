// The Secret Service keychain against a real gnome-keyring (run under with-keyring.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bus_squatter.h"
#include "keyring_control.h"
#include "platform/keychain/keychain.h"

namespace mvx::keychain {
namespace {

using testing::default_collection_path;
using testing::lock_default_collection;
using testing::set_default_alias;
using testing::unlock_default_collection;

// Part of what identifies an item, next to the account. The keychain sees just the items stored
// under its own service.
constexpr const char* kService = "raveda.quorvel.call.desktop.test";

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  // gnome-keyring shows its password windows through this name. Holding it makes every
  // prompt visible (a call that reached it) and blocking (it never answers), as a prompt
  // on a desktop would be.
  static void SetUpTestSuite() { s_prompter = new testing::BusSquatter("org.gnome.keyring.SystemPrompter"); }
  // Destroying it closes its connection, and the bus then gives up the name.
  static void TearDownTestSuite() {
    delete s_prompter;
    s_prompter = nullptr;
  }

  void SetUp() override {
    // If something else held the prompter name, prompts would go there and the count in TearDown
    // would prove nothing.
    ASSERT_EQ(s_prompter->error(), "");
    // The counter runs for the whole suite, so each test compares against its value at the start.
    m_prompts_before = s_prompter->calls();
    ASSERT_NE(std::getenv("MVX_TEST_KEYRING_PASSWORD"), nullptr) << "run under tests/support/with-keyring.sh";
    kc = make_secret_service_keychain(kService);
  }
  // Also runs when SetUp stopped at an ASSERT, in which case kc is still null; hence the check
  // before it is used. The prompt count is compared before the unlock, so it covers the test
  // itself and not the cleanup.
  void TearDown() override {
    EXPECT_EQ(s_prompter->calls(), m_prompts_before) << "a password prompt was asked for";
    // Leave the keyring usable for the next test whatever happened.
    if (kc && kc->status(ctx()) == KeychainStatus::Locked) {
      EXPECT_EQ(unlock_default_collection(), "");
    }
  }

  // Every call is bounded: a call that waited for a prompt would fail here instead of hanging.
  static Context ctx() { return Context::background().with_timeout(Millis(10'000)); }

  // Folds error, value and absence into one string. The prefixes keep them apart: a stored text
  // "none" would read as "value: none".
  std::string get_text(std::string_view account) {
    auto r = kc->get(ctx(), account);
    if (!r.ok()) return "error: " + r.error().message;
    return r->has_value() ? "value: " + **r : "none";
  }

  std::unique_ptr<Keychain> kc;
  int m_prompts_before = 0;
  static testing::BusSquatter* s_prompter;
};

testing::BusSquatter* SecretServiceKeychainTest::s_prompter = nullptr;

TEST_F(SecretServiceKeychainTest, StoresReplacesAndRemovesItems) {
  EXPECT_EQ(kc->status(ctx()), KeychainStatus::Available);
  EXPECT_EQ(get_text("rw-item"), "none");

  ASSERT_TRUE(kc->set(ctx(), "rw-item", "first").ok());
  EXPECT_EQ(get_text("rw-item"), "value: first");
  // The second set must replace the item. If it added another one under the same account, the old
  // value could still be found, and one remove might not clear both.
  ASSERT_TRUE(kc->set(ctx(), "rw-item", "second").ok());
  EXPECT_EQ(get_text("rw-item"), "value: second");

  ASSERT_TRUE(kc->remove(ctx(), "rw-item").ok());
  EXPECT_EQ(get_text("rw-item"), "none");
  // Removing what is not there is not an error.
  EXPECT_TRUE(kc->remove(ctx(), "rw-item").ok());
  EXPECT_TRUE(kc->remove(ctx(), "never-written").ok());
}

TEST_F(SecretServiceKeychainTest, ValuesComeBackByteForByte) {
  // The binary value gives its length because it starts with a NUL, where a plain C string would
  // end. The count is four escaped bytes plus the five characters of " zero", so 9.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},  // the tombstone: an item that exists with an empty value
      {"json", R"({"user":{"user_id":"@a:b","access_token":"t"}})"},
      {"utf8", "пароль — ключ\n\tс табуляцией"},
      {"binary", std::string("\x00\xff\x01\x80 zero", 9)},
  };
  for (const auto& [account, value] : cases) {
    ASSERT_TRUE(kc->set(ctx(), account, value).ok()) << account;
    auto r = kc->get(ctx(), account);
    ASSERT_TRUE(r.ok()) << account << ": " << r.error().message;
    // Tells an item with an empty value from no item at all; comparing values alone would not show
    // which one it was.
    ASSERT_TRUE(r->has_value()) << account;
    EXPECT_EQ(**r, value) << account;
  }
}

TEST_F(SecretServiceKeychainTest, ItemsAreSeparatedByServiceAndAccount) {
  auto other = make_secret_service_keychain(std::string(kService) + ".other");
  ASSERT_TRUE(kc->set(ctx(), "shared-name", "mine").ok());
  ASSERT_TRUE(kc->set(ctx(), "shared-name-2", "second account").ok());
  EXPECT_EQ(get_text("shared-name"), "value: mine");

  auto theirs = other->get(ctx(), "shared-name");
  ASSERT_TRUE(theirs.ok());
  EXPECT_FALSE(theirs->has_value());
  // Writing and then removing the same account name under the other service must leave this
  // service's item alone, which the two reads below confirm.
  ASSERT_TRUE(other->set(ctx(), "shared-name", "theirs").ok());
  ASSERT_TRUE(other->remove(ctx(), "shared-name").ok());
  EXPECT_EQ(get_text("shared-name"), "value: mine");
  EXPECT_EQ(get_text("shared-name-2"), "value: second account");
}

TEST_F(SecretServiceKeychainTest, LockedCollectionFailsClosedUntilUnlocked) {
  ASSERT_TRUE(kc->set(ctx(), "locked-item", "kept").ok());
  // The collection stays locked until the unlock further down. If an ASSERT ends the test before
  // that, TearDown unlocks it for the next test.
  ASSERT_EQ(lock_default_collection(), "");

  EXPECT_EQ(kc->status(ctx()), KeychainStatus::Locked);
  // An existing item is reported locked, not missing.
  EXPECT_EQ(get_text("locked-item"), "error: KEYCHAIN_LOCKED");
  auto set = kc->set(ctx(), "locked-item", "overwritten");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message, kLocked);
  EXPECT_EQ(set.error().kind, ErrorKind::Keychain);
  auto set_new = kc->set(ctx(), "locked-new-item", "x");
  ASSERT_FALSE(set_new.ok());
  EXPECT_EQ(set_new.error().message, kLocked);
  // Deleting would need an unlock; it must not report a success that did not happen.
  auto removed = kc->remove(ctx(), "locked-item");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message, kLocked);
  // A locked collection still lists its items, so a name that is not there reads as missing.
  EXPECT_EQ(get_text("locked-absent-item"), "none");

  // The reads after the unlock show that the refusals were real: the value is still "kept",
  // neither overwritten nor deleted, and the new item was not stored late.
  ASSERT_EQ(unlock_default_collection(), "");
  EXPECT_EQ(kc->status(ctx()), KeychainStatus::Available);
  EXPECT_EQ(get_text("locked-item"), "value: kept");
  EXPECT_EQ(get_text("locked-new-item"), "none");
  EXPECT_TRUE(kc->remove(ctx(), "locked-item").ok());
}

TEST_F(SecretServiceKeychainTest, NoDefaultCollectionIsUnavailableWithoutPrompting) {
  ASSERT_TRUE(kc->set(ctx(), "alias-item", "v").ok());
  std::string login = default_collection_path();
  // rfind with position 0 is a prefix test. It rejects an error text and the bare "/", neither of
  // which could be used to restore the alias at the end.
  ASSERT_EQ(login.rfind("/org/freedesktop/secrets/collection/", 0), 0u) << login;
  ASSERT_EQ(set_default_alias("/"), "");

  EXPECT_EQ(kc->status(ctx()), KeychainStatus::Unavailable);
  // Storing would have libsecret create a new default collection, which needs a prompt.
  auto set = kc->set(ctx(), "alias-new-item", "v");
  // EXPECT and not ASSERT while the alias is gone: leaving the test here would skip the line that
  // restores it, and the following tests would have no default collection.
  EXPECT_FALSE(set.ok());
  if (!set.ok()) {
    EXPECT_EQ(set.error().message, kUnavailable);
  }

  ASSERT_EQ(set_default_alias(login), "");
  EXPECT_EQ(kc->status(ctx()), KeychainStatus::Available);
  EXPECT_EQ(get_text("alias-item"), "value: v");
  // The refused write must not have landed in a collection that the restored alias makes visible
  // again.
  EXPECT_EQ(get_text("alias-new-item"), "none");
}

TEST_F(SecretServiceKeychainTest, StoppedContextDoesNotReachTheService) {
  auto cancelled = Context::background().with_cancel();
  cancelled.cancel();
  auto expired = Context::background().with_timeout(Millis(0));
  // Runs the same calls with a cancelled and with an expired context. The error must name the
  // reason for stopping, while status() can just say Unavailable for both.
  for (const auto& [c, kind] : {std::pair{cancelled, ErrorKind::Cancelled}, std::pair{expired, ErrorKind::Timeout}}) {
    auto g = kc->get(c, "stopped-item");
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().kind, kind);
    auto s = kc->set(c, "stopped-item", "v");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, kind);
    auto r = kc->remove(c, "stopped-item");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(kc->status(c), KeychainStatus::Unavailable);
  }
  // Read with a live context: if either stopped set had got through, its value would show up here.
  EXPECT_EQ(get_text("stopped-item"), "none");
}

// Failures are counted in an atomic and checked after the join, so a failed call does not cut the
// other threads short. Each of the 6 threads makes 8 rounds of two sets, two gets and a status
// query.
TEST_F(SecretServiceKeychainTest, CallsFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string own = "thread-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        std::string value = own + "-" + std::to_string(i);
        if (!kc->set(ctx(), own, value).ok()) ++failures;
        auto r = kc->get(ctx(), own);
        if (!r.ok() || !r->has_value() || **r != value) ++failures;
        if (!kc->set(ctx(), "thread-shared", value).ok()) ++failures;
        auto shared = kc->get(ctx(), "thread-shared");
        // Another thread may have written in between, so the exact value is unknown. Any complete
        // value has the form "thread-3-5", so just the prefix is checked.
        if (!shared.ok() || !shared->has_value() || shared->value().rfind("thread-", 0) != 0) ++failures;
        if (kc->status(ctx()) != KeychainStatus::Available) ++failures;
      }
      // Each thread clears its own account when done, which the reads after the join rely on. The
      // shared one is removed once, by the main thread.
      if (!kc->remove(ctx(), own).ok()) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(get_text("thread-" + std::to_string(t)), "none");
  EXPECT_TRUE(kc->remove(ctx(), "thread-shared").ok());
}

}  // namespace
}  // namespace mvx::keychain
