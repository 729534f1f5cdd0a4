// SAS self-verification between two of our devices on the test homeserver: the messages go
// through real /sendToDevice and /sync, and the outcome lands in the real cross-signing
// piece (the new device trusts our identity, the old one signs the new device).
#include <gtest/gtest.h>

#include "platform/matrix/e2ee/cross_signing.h"
#include "platform/matrix/e2ee/cross_signing_api.h"
#include "platform/matrix/e2ee/e2ee_device_tests.h"
#include "platform/matrix/e2ee/machine.h"
#include "platform/matrix/e2ee/verification.h"
#include "platform/matrix/integration_support.h"

namespace mvx::matrix::e2ee {
namespace {

using tesths::test_ctx;
using RState = VerificationRequest::State;
using FState = SasFlow::State;

struct VerifyDevice : testdev::MachineDevice {
  std::shared_ptr<Verification> verification;
  testdev::ManualSync sync;

  ~VerifyDevice() {
    if (verification) verification->close();
    if (machine) machine->close();
  }

  // One /sync round handed to the machine, which routes the verification messages.
  void sync_once() {
    auto st = sync.sync_once(test_ctx(), *client, *machine);
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  void keys_changed(const std::string& user) {
    auto st = MachineDevice::keys_changed(test_ctx(), {user});
    ASSERT_TRUE(st.ok()) << st.error().message;
  }
};

class VerifyIntegrationTest : public testdev::DevicesTest {
 protected:
  std::unique_ptr<VerifyDevice> open_device(std::shared_ptr<Client> client) {
    return machine_device<VerifyDevice>(std::move(client), [](VerifyDevice& d) {
      // The engine does not own the cross-signing piece; the device outlives the engine.
      std::shared_ptr<TrustSink> trust(d.xs.get(), [](TrustSink*) {});
      d.verification = Verification::create(d.machine, d.machine, d.machine, trust);
      d.machine->add_handler("m.key.verification.*", d.verification);
    });
  }

  // Syncs both devices in turn until `done` holds (or about ten seconds passed).
  bool sync_until(VerifyDevice& a, VerifyDevice& b, const std::function<bool()>& done) {
    for (int i = 0; i < 50; ++i) {
      if (done()) return true;
      a.sync_once();
      b.sync_once();
      if (done()) return true;
      (void)Context::background().sleep_for(std::chrono::milliseconds(200));
    }
    return done();
  }
};

TEST_F(VerifyIntegrationTest, NewDeviceVerifiesWithTheOldOneByEmojis) {
  auto first = tesths::sign_in_new_user(m_hs, m_tmp / "a", "verify");
  ASSERT_TRUE(first.client);
  const std::string user = first.user.user_id;
  auto a = open_device(first.client);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->xs->bootstrap(test_ctx(), password_uia(user, first.user.password)).ok());
  a->keys_changed(user);
  ASSERT_TRUE(a->xs->is_own_identity_trusted(test_ctx()).value());

  auto b = open_device(second_login(first.user, "b"));
  ASSERT_TRUE(b);
  b->keys_changed(user);
  a->keys_changed(user);
  EXPECT_FALSE(b->xs->is_own_identity_trusted(test_ctx()).value());
  a->sync_once();
  b->sync_once();

  // The new device asks; the old one accepts and starts the SAS.
  auto req_b = b->verification->request_self_verification(test_ctx());
  ASSERT_TRUE(req_b.ok()) << req_b.error().message;
  ASSERT_TRUE(sync_until(*a, *b, [&] { return !a->verification->incoming_requests().empty(); }));
  auto req_a = a->verification->incoming_requests().front();
  EXPECT_EQ(req_a->flow_id(), (*req_b)->flow_id());
  EXPECT_EQ(req_a->other_device_id(), *b->client->device_id());
  ASSERT_TRUE(req_a->accept(test_ctx()).ok());
  ASSERT_TRUE(sync_until(*a, *b, [&] { return (*req_b)->state() == RState::Ready; }));
  auto flow_a = req_a->start_sas(test_ctx());
  ASSERT_TRUE(flow_a.ok() && *flow_a) << (flow_a.ok() ? "no flow" : flow_a.error().message);
  ASSERT_TRUE(sync_until(*a, *b, [&] { return (*req_b)->state() == RState::Transitioned; }));
  auto flow_b = (*req_b)->sas();
  ASSERT_TRUE(flow_b);
  ASSERT_TRUE(flow_b->accept(test_ctx()).ok());
  ASSERT_TRUE(sync_until(*a, *b, [&] {
    return (*flow_a)->state() == FState::KeysExchanged && flow_b->state() == FState::KeysExchanged;
  }));
  auto emojis_a = (*flow_a)->emojis();
  auto emojis_b = flow_b->emojis();
  ASSERT_EQ(emojis_a.size(), 7u);
  ASSERT_EQ(emojis_b.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(emojis_a[i].symbol, emojis_b[i].symbol);

  ASSERT_TRUE(flow_b->confirm(test_ctx()).ok());
  ASSERT_TRUE((*flow_a)->confirm(test_ctx()).ok());
  ASSERT_TRUE(sync_until(*a, *b, [&] {
    return (*flow_a)->state() == FState::Done && flow_b->state() == FState::Done;
  }));
  EXPECT_EQ(req_a->state(), RState::Done);
  EXPECT_EQ((*req_b)->state(), RState::Done);

  // The new device trusts our identity now; the old one signed the new device with the
  // self-signing key, which both see once their copies are fresh.
  EXPECT_TRUE(b->xs->is_own_identity_trusted(test_ctx()).value());
  a->keys_changed(user);
  b->keys_changed(user);
  auto b_on_a = a->machine->device(test_ctx(), user, *b->client->device_id());
  ASSERT_TRUE(b_on_a.ok() && b_on_a->has_value());
  EXPECT_TRUE(a->xs->device_cross_signed(test_ctx(), **b_on_a).value());
  EXPECT_EQ(b->xs->own_verification_state(test_ctx()).value(), OwnVerificationState::Verified);
}

}  // namespace
}  // namespace mvx::matrix::e2ee
