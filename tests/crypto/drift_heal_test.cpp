// The drift heal's runs against the escrow stand-in, with a scripted client: one rotation
// per device, the enrolment's retries and read-back, the funnel steps, the keychain copy of
// an unconfirmed key.
#include <gtest/gtest.h>

#include "crypto/drift_heal.h"
#include "crypto/escrow_standin.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/settings/settings.h"
#include "session/storecrypto.h"
#include "support/temp_dir.h"

namespace mvx::crypto {
namespace {

class FakeDriftClient final : public DriftClient {
 public:
  std::optional<std::string> user_id() const override { return "@alice:example.org"; }
  std::optional<std::string> device_id() const override { return device; }
  std::optional<std::string> access_token() const override { return "token"; }
  bool own_device_cross_signed(const Context&) override { return cross_signed; }
  bool cross_signing_complete() override { return complete; }
  bool backup_enabled() override { return backup; }
  Result<matrix::crypto::SecretString> reset_recovery_key(const Context&) override {
    // Counted before the scripted failure, so resets holds attempts and not successes.
    ++resets;
    if (reset_error) return make_error(*reset_error);
    return matrix::crypto::SecretString(next_key);
  }
  Result<bool> opens_secret_storage(const Context&, const matrix::crypto::SecretString&) override { return opens; }

  std::optional<std::string> device = "DEV1";
  bool cross_signed = true, complete = true, backup = true;
  std::optional<std::string> reset_error;
  // The blanks tell the two forms of the key apart: the keychain keeps it as returned here, while
  // the service receives it stripped.
  std::string next_key = "EsTn ewke y123 4567";
  int resets = 0;
  Result<bool> opens = true;
};

// The default failure of run(): a plain local error without status, errcode or cause, which the
// transient rules let through to a heal. Its message comes back as the detail of the done report.
const Error kRejected = make_error("the recovery key does not match this account's secret storage");

class DriftHeal : public ::testing::Test {
 protected:
  void SetUp() override {
    escrow = testutil::EscrowStandin::start();
    ASSERT_TRUE(escrow);
    auto s = settings::defaults();
    s.volq_base_url = escrow->url();
    settings::set_current(s);
    kc = std::make_shared<keychain::FakeKeychain>();
    session::storecrypto::set_keychain(kc);
    env.data_dir = dir.path();
    // Reads the field at call time, so a test can change the nonce between two runs without
    // rebuilding env.
    env.current_nonce = [this] { return current; };
    // Both waits are cut to 10 ms because several tests go through the second enrolment attempt.
    env.enroll_pause = std::chrono::milliseconds(10);
    env.stale_retry_pause = std::chrono::milliseconds(10);
    // This value outlives a test; left over from an earlier one, it could hold back the
    // missing-secrets report that a later test expects.
    VOLQ_NOSECRETS_LAST_MS.store(0);
  }
  // The last argument is the nonce the failure belongs to. It equals the initial value of current,
  // so the heal goes ahead unless a test moves current away from 5 or clears it.
  void run(const Error& failure = kRejected) { run_drift_heal(Context::background(), env, client, failure, 5); }
  // step/detail of every funnel report so far.
  std::vector<std::pair<std::string, std::string>> funnel() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : escrow->requests_to("/v1/xsreset"))
      out.emplace_back(r["json"]["step"].get<std::string>(), r["json"]["detail"].get<std::string>());
    return out;
  }
  std::optional<std::string> pending() {
    // A failed keychain read and an absent entry both end up as nullopt here, so a false pending()
    // does not tell them apart.
    auto v = kc->get(Context::background(), pending_enrolment_account("@alice:example.org"));
    return v ? *v : std::nullopt;
  }

  std::unique_ptr<testutil::EscrowStandin> escrow;
  std::shared_ptr<keychain::FakeKeychain> kc;
  testutil::TempDir dir;
  DriftHealEnv env;
  FakeDriftClient client;
  std::optional<uint64_t> current = 5;
};

TEST_F(DriftHeal, RotatesOnceEnrolsAndProvesIt) {
  run();
  EXPECT_EQ(client.resets, 1);
  EXPECT_TRUE(volq_drift_already_healed(dir.path(), "DEV1"));
  auto enrolled = escrow->control("GET", "/__test/enrollment");
  EXPECT_EQ(enrolled["*"], "EsTnewkey1234567") << "white space removed before enrolling";
  auto enrol = escrow->requests_to("/v1/enroll");
  ASSERT_EQ(enrol.size(), 1u);
  EXPECT_EQ(enrol[0]["json"]["enrolled_device"], "DEV1");
  auto steps = funnel();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].first, "volq-drift-heal-start");
  // When the first attempt is confirmed, the detail is the message of the failure that started the
  // heal; after a conflict it is retry-after-stale instead.
  EXPECT_EQ(steps[1], std::make_pair(std::string("volq-drift-heal-done"), kRejected.message));
  EXPECT_FALSE(pending()) << "a confirmed key leaves the keychain";
  auto flow = escrow->requests_to("/v1/xsreset")[0]["json"]["flow_id"].get<std::string>();
  EXPECT_TRUE(flow.starts_with("DEV1-")) << flow;

  run();  // the marker names this device: no second rotation
  EXPECT_EQ(client.resets, 1);
  EXPECT_EQ(funnel().size(), 2u);
  client.device = "DEV2";  // another device is not stopped by it
  run();
  EXPECT_EQ(client.resets, 2);
}

// Each run is stopped by a different gate: the error kind, the 503 in a plain text, a nonce of 6
// against 5, no nonce, and a device that is not cross-signed. None of them may leave a marker,
// because that would use up the device's one heal without a rotation.
TEST_F(DriftHeal, NothingForTransientFailuresOrChangedClients) {
  run(Error(ErrorKind::Transport, "connection refused"));
  run(make_error("M_UNKNOWN: busy (HTTP 503)"));
  current = 6;
  run();
  current = std::nullopt;
  run();
  // Restored so that the missing cross-signature is the only thing left to stop the next run.
  current = 5;
  client.cross_signed = false;
  run();
  EXPECT_EQ(client.resets, 0);
  EXPECT_TRUE(funnel().empty());
  EXPECT_FALSE(volq_drift_already_healed(dir.path(), "DEV1"));
}

TEST_F(DriftHeal, MissingSecretsReportedAtMostEveryHalfHour) {
  client.backup = false;
  uint64_t now = 10'000'000;
  // Captures now by reference, so the steps below move the clock the heal sees.
  env.now_ms = [&] { return now; };
  run();
  // The window is 1,800,000 ms. The first run reports at 10,000,000; at 11,799,999 the gap is one
  // short and nothing is sent; at 11,800,000 the second report goes out. The silent run must not
  // restart the window, or the third would come only 1 ms after it.
  now += 1'799'999;
  run();
  now += 1;
  run();
  auto steps = funnel();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].first, "volq-drift-heal-no-secrets");
  EXPECT_EQ(client.resets, 0);
  EXPECT_FALSE(volq_drift_already_healed(dir.path(), "DEV1")) << "no marker: a later failure may heal";
}

TEST_F(DriftHeal, ConflictThenVerifiedAfterTheRetry) {
  escrow->script("/v1/enroll", 409);
  run();
  auto steps = funnel();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), std::make_pair(std::string("volq-drift-heal-done"), std::string("retry-after-stale")));
}

TEST_F(DriftHeal, EnrolmentFailuresKeepTheKeyForALaterStart) {
  // The count of 2 covers the first attempt and its retry, so the heal runs out of attempts with
  // the key already rotated. The keychain copy is then what a later start can enrol from.
  escrow->script("/v1/enroll", 503, nullptr, 2);
  run();
  EXPECT_EQ(escrow->requests_to("/v1/enroll").size(), 2u);
  EXPECT_EQ(funnel().back(),
            std::make_pair(std::string("volq-drift-heal-failed"), std::string("enroll: VOLQ enroll 503")));
  auto kept = pending();
  ASSERT_TRUE(kept) << "the new key stays in the keychain until an enrolment is read back";
  // The kept copy still has its blanks; they are removed only when the key is sent, as the
  // stripped value enrolled below shows.
  EXPECT_NE(kept->find("EsTn ewke y123 4567"), std::string::npos);

  // A later start enrols it and lets it go.
  retry_pending_enrolment(Context::background(), client);
  EXPECT_EQ(escrow->control("GET", "/__test/enrollment")["*"], "EsTnewkey1234567");
  EXPECT_FALSE(pending());
}

// A kept key is enrolled only while it opens the secret storage: one that no longer does (another
// device healed, recovery was reset) goes without a request; one that could not be checked stays.
TEST_F(DriftHeal, APendingKeyIsEnrolledOnlyWhileItOpensTheSecretStorage) {
  struct Case {
    const char* name;
    Result<bool> opens;
    size_t enrol_posts;
    bool kept;
  };
  // A Result with an error stands for a check that got no answer. It must not be read as false,
  // since that would drop a key that may still be the right one.
  const Case cases[] = {
      {"still opens", true, 1, false},
      {"stale", false, 0, false},
      {"not checked", make_error("HTTP 502: bad gateway"), 0, true},
  };
  for (const auto& c : cases) {
    // Empties the request log so that enrol_posts counts this case alone.
    escrow->control("DELETE", "/__test/requests");
    // The service starts with another key enrolled. Its blanks also show that nothing was posted:
    // an enrolment by the heal would have stored a stripped key.
    escrow->control("POST", "/__test/enrollment", {{"recovery_key", "EsTg oodc opy"}});
    // The entry is written by hand in the stored form, JSON with the device and the key, so the
    // retry is tested without a heal before it.
    ASSERT_TRUE(kc->set(Context::background(), pending_enrolment_account("@alice:example.org"),
                        R"({"device_id":"DEV1","recovery_key":"EsTo ldke y"})").ok());
    client.opens = c.opens;
    retry_pending_enrolment(Context::background(), client);
    EXPECT_EQ(escrow->requests_to("/v1/enroll").size(), c.enrol_posts) << c.name;
    EXPECT_EQ(escrow->control("GET", "/__test/enrollment")["*"], c.enrol_posts ? "EsToldkey" : "EsTg oodc opy") << c.name;
    EXPECT_EQ(pending().has_value(), c.kept) << c.name;
  }
}

TEST_F(DriftHeal, EnrolmentAnswersAndReadBack) {
  struct Case {
    std::vector<std::pair<std::string, int>> scripts;  // path, status
    std::string step, detail;
    size_t enrol_posts;
  };
  // A 400 is final after one post. A failed read-back repeats the whole enrolment, so two 500s on
  // recover mean two posts and an unverified end. A second 409 gives up as stale-persist.
  const Case cases[] = {
      {{{"/v1/enroll", 400}}, "volq-drift-heal-failed", "enroll: VOLQ enroll 400", 1},
      {{{"/v1/recover", 500}, {"/v1/recover", 500}}, "volq-drift-heal-enroll-unverified", "read-back-mismatch", 2},
      {{{"/v1/enroll", 409}, {"/v1/enroll", 409}}, "volq-drift-heal-failed", "stale-persist", 2},
  };
  for (const auto& c : cases) {
    // The previous case claimed DEV1; with its marker in place this run would stop before
    // enrolling.
    std::filesystem::remove(dir.path() / "volq-drift-healed.json");
    escrow->control("DELETE", "/__test/requests");
    // Drops scripted answers the previous case left unused, so they cannot reach this one.
    escrow->control("DELETE", "/__test/script");
    for (const auto& [path, status] : c.scripts) escrow->script(path, status);
    run();
    ASSERT_FALSE(funnel().empty());
    EXPECT_EQ(funnel().back(), std::make_pair(c.step, c.detail));
    EXPECT_EQ(escrow->requests_to("/v1/enroll").size(), c.enrol_posts) << c.detail;
  }
}

TEST_F(DriftHeal, ReadBackWithWhiteSpaceIsVerified) {
  // The service returns the same key broken up by a newline, a blank and a tab; the comparison has
  // to ignore them, or a good enrolment would count as a mismatch.
  escrow->script("/v1/recover", 200, {{"recovery_key", "EsTn\newke y123\t4567"}});
  auto r = volq_enroll_verified(Context::background(), std::string("token"),
                                matrix::crypto::SecretString("EsTnewkey1234567"), "DEV1");
  EXPECT_EQ(r.kind, DriftEnrollKind::Verified);
  // Without an access token the result is Failed with its own text, not an unverified enrolment.
  r = volq_enroll_verified(Context::background(), std::nullopt, matrix::crypto::SecretString("k"), "DEV1");
  EXPECT_EQ(r.kind, DriftEnrollKind::Failed);
  EXPECT_EQ(r.text, "нет access-токена");
}

TEST_F(DriftHeal, NoMarkerNoReset) {
  // A directory under the marker's name makes the claim fail. Rotating without a claim could
  // repeat on the next failure, so the heal reports the problem and leaves the key alone.
  std::filesystem::create_directory(dir.path() / "volq-drift-healed.json");
  std::ofstream(dir.path() / "volq-drift-healed.json" / "x") << "x";
  run();
  EXPECT_EQ(client.resets, 0);
  EXPECT_EQ(funnel().back(), std::make_pair(std::string("volq-drift-heal-failed"), std::string("marker-claim-failed")));
}

TEST_F(DriftHeal, FailedResetAndChangedClientAfterIt) {
  client.reset_error = "secret storage: write failed";
  run();
  EXPECT_EQ(funnel().back(),
            std::make_pair(std::string("volq-drift-heal-failed"), std::string("reset: secret storage: write failed")));
  // The claim comes before the reset, so a reset that fails still uses up this device's one
  // attempt.
  EXPECT_TRUE(volq_drift_already_healed(dir.path(), "DEV1")) << "the marker stays";
}

}  // namespace
}  // namespace mvx::crypto
