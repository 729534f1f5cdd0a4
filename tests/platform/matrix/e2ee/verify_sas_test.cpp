// SAS verification between in-process engines: requests, the SAS exchange, trust, time-outs,
// cancels and the protocol's checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/e2ee/sas_flow_protocol.h"
#include "platform/matrix/e2ee/verify_fakes.h"

namespace mvx::matrix::e2ee {
namespace {

using testing::DeviceWorld;
using testing::TestDevice;
using testing::WireMessage;
using RState = VerificationRequest::State;
using FState = SasFlow::State;
using ::testing::ElementsAre;
using ::testing::SizeIs;

const std::string kAlice = "@alice:example.org";
const std::string kBob = "@bob:example.org";

class VerifyTest : public ::testing::Test {
 protected:
  Context ctx = Context::background();
  DeviceWorld world;

  using RequestPair = std::pair<std::shared_ptr<VerificationRequest>, std::shared_ptr<VerificationRequest>>;

  // a requests self-verification, b accepts: both requests are Ready.
  RequestPair ready_pair(TestDevice& a, TestDevice& b) { return ready_pair(world, a, b); }
  // The same in a world of the test's own.
  RequestPair ready_pair(DeviceWorld& w, TestDevice& a, TestDevice& b) {
    auto req_a = a.verification->request_self_verification(ctx);
    EXPECT_TRUE(req_a.ok()) << req_a.error().message;
    w.pump();
    auto incoming = b.verification->incoming_requests();
    EXPECT_THAT(incoming, SizeIs(1));
    if (incoming.empty()) return {*req_a, nullptr};
    auto req_b = incoming.front();
    EXPECT_EQ(req_b->flow_id(), (*req_a)->flow_id());
    EXPECT_EQ(req_b->state(), RState::Requested);
    EXPECT_TRUE(req_b->accept(ctx).ok());
    w.pump();
    EXPECT_EQ((*req_a)->state(), RState::Ready);
    EXPECT_EQ(req_b->state(), RState::Ready);
    return {*req_a, req_b};
  }

  // `starter` starts SAS, the other side accepts: both flows have exchanged keys.
  std::pair<std::shared_ptr<SasFlow>, std::shared_ptr<SasFlow>> exchanged(std::shared_ptr<VerificationRequest> starter,
                                                                          std::shared_ptr<VerificationRequest> other) {
    auto flow = starter->start_sas(ctx);
    EXPECT_TRUE(flow.ok() && *flow);
    EXPECT_EQ((*flow)->state(), FState::Created);
    world.pump();
    EXPECT_EQ(other->state(), RState::Transitioned);
    auto their = other->sas();
    EXPECT_TRUE(their);
    EXPECT_EQ(their->state(), FState::Started);
    EXPECT_TRUE(their->accept(ctx).ok());
    world.pump();
    EXPECT_EQ((*flow)->state(), FState::KeysExchanged);
    EXPECT_EQ(their->state(), FState::KeysExchanged);
    return {*flow, their};
  }

  // A message posted as if `from` sent it.
  void inject(TestDevice& from, TestDevice& to, std::string_view type, Json content) {
    world.net.post(WireMessage{from.user_id, from.device_id, to.user_id, to.device_id, std::string(type),
                               std::move(content)});
    world.pump();
  }
};

// --- The whole exchange ----------------------------------------------------------------------

// Either side may start the SAS once the request is ready; both end Done with the same
// emojis and numbers, and each side's TrustSink learns the other device and the master key.
class VerifyBothWays : public VerifyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VerifyBothWays, SelfVerificationCompletes) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  auto [req_a, req_b] = ready_pair(a, b);
  bool requester_starts = GetParam();
  auto [flow_s, flow_o] = requester_starts ? exchanged(req_a, req_b) : exchanged(req_b, req_a);
  auto flow_a = requester_starts ? flow_s : flow_o;
  auto flow_b = requester_starts ? flow_o : flow_s;
  EXPECT_EQ(flow_a->we_started(), requester_starts);

  auto emojis_a = flow_a->emojis();
  auto emojis_b = flow_b->emojis();
  ASSERT_THAT(emojis_a, SizeIs(7));
  ASSERT_THAT(emojis_b, SizeIs(7));
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(emojis_a[i].symbol, emojis_b[i].symbol);
    EXPECT_EQ(emojis_a[i].description, emojis_b[i].description);
  }
  ASSERT_TRUE(flow_a->decimals() && flow_b->decimals());
  EXPECT_EQ(*flow_a->decimals(), *flow_b->decimals());
  auto decimals = *flow_a->decimals();
  for (uint16_t n : decimals) EXPECT_TRUE(n >= 1000 && n <= 9191);

  // a confirms first: b has a's MAC but must not trust before its user confirmed too.
  ASSERT_TRUE(flow_a->confirm(ctx).ok());
  EXPECT_EQ(flow_a->state(), FState::Confirmed);
  world.pump();
  EXPECT_EQ(flow_b->state(), FState::KeysExchanged);
  EXPECT_TRUE(b.trust->verified_devices.empty());
  EXPECT_TRUE(a.trust->verified_devices.empty());

  ASSERT_TRUE(flow_b->confirm(ctx).ok());
  world.pump();
  EXPECT_EQ(flow_a->state(), FState::Done);
  EXPECT_EQ(flow_b->state(), FState::Done);
  EXPECT_EQ(req_a->state(), RState::Done);
  EXPECT_EQ(req_b->state(), RState::Done);

  for (auto [me, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    ASSERT_THAT(me->trust->verified_devices, SizeIs(1));
    EXPECT_EQ(me->trust->verified_devices[0].device_id, other->device_id);
    EXPECT_EQ(me->trust->verified_devices[0].ed25519, other->account.identity_keys().ed25519);
    ASSERT_THAT(me->trust->verified_masters, SizeIs(1));
    EXPECT_EQ(me->trust->verified_masters[0].user_id, kAlice);
    EXPECT_EQ(me->trust->verified_masters[0].master_key, world.masters[kAlice]);
    EXPECT_EQ(me->trust->verified_masters[0].via, (DeviceRecipient{kAlice, other->device_id}));
  }
  // Both sent exactly one done; nothing was sent encrypted or to anyone else.
  EXPECT_THAT(world.net.delivered_to("AAAA", kVerificationDone), SizeIs(1));
  EXPECT_THAT(world.net.delivered_to("BBBB", kVerificationDone), SizeIs(1));
  EXPECT_TRUE(world.net.delivered_to("AAAA", kVerificationCancel).empty());
  EXPECT_TRUE(world.net.delivered_to("BBBB", kVerificationCancel).empty());
}

INSTANTIATE_TEST_SUITE_P(WhoStarts, VerifyBothWays, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "RequesterStarts" : "ResponderStarts"; });

// The request for another user's device: a's trust learns b's device and Bob's master key,
// but gets no device "via" to ask for secrets.
TEST_F(VerifyTest, OtherUsersDeviceVerification) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kBob, "BOBDEV");
  auto req_a = a.verification->request_device_verification(ctx, kBob, "BOBDEV");
  ASSERT_TRUE(req_a.ok()) << req_a.error().message;
  EXPECT_FALSE((*req_a)->is_self_verification());
  world.pump();
  auto incoming = b.verification->incoming_requests();
  ASSERT_THAT(incoming, SizeIs(1));
  EXPECT_EQ(incoming[0]->other_user_id(), kAlice);
  ASSERT_TRUE(incoming[0]->accept(ctx).ok());
  world.pump();
  auto [flow_a, flow_b] = exchanged(*req_a, incoming[0]);
  ASSERT_TRUE(flow_a->confirm(ctx).ok());
  ASSERT_TRUE(flow_b->confirm(ctx).ok());
  world.pump();
  EXPECT_EQ(flow_a->state(), FState::Done);
  ASSERT_THAT(a.trust->verified_devices, SizeIs(1));
  EXPECT_EQ(a.trust->verified_devices[0].user_id, kBob);
  ASSERT_THAT(a.trust->verified_masters, SizeIs(1));
  EXPECT_EQ(a.trust->verified_masters[0].master_key, world.masters[kBob]);
  EXPECT_FALSE(a.trust->verified_masters[0].via.has_value());
}

// --- Several devices -------------------------------------------------------------------------

// The request goes to every other device; the first ready wins, the others are told
// "m.accepted", and a late ready from one of them is answered the same way and changes nothing.
TEST_F(VerifyTest, FirstReadyWinsOthersAreToldAccepted) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  auto& c = world.add(kAlice, "CCCC");
  auto req_a = a.verification->request_self_verification(ctx).value();
  world.pump();
  EXPECT_THAT(world.net.delivered_to("BBBB", kVerificationRequest), SizeIs(1));
  EXPECT_THAT(world.net.delivered_to("CCCC", kVerificationRequest), SizeIs(1));
  EXPECT_TRUE(world.net.delivered_to("AAAA", kVerificationRequest).empty());
  auto req_b = b.verification->incoming_requests().at(0);
  auto req_c = c.verification->incoming_requests().at(0);

  ASSERT_TRUE(req_b->accept(ctx).ok());
  world.pump();
  EXPECT_EQ(req_a->other_device_id(), "BBBB");
  EXPECT_EQ(req_c->state(), RState::Cancelled);
  EXPECT_EQ(req_c->cancel_info()->code, kCancelAccepted);
  EXPECT_FALSE(req_c->cancel_info()->cancelled_by_us);
  EXPECT_TRUE(c.verification->incoming_requests().empty());

  // c's user answers anyway (a ready sent before the cancel arrived).
  inject(c, a, kVerificationReady,
         {{"from_device", "CCCC"}, {"methods", {"m.sas.v1"}}, {"transaction_id", req_a->flow_id()}});
  EXPECT_THAT(world.net.delivered_to("CCCC", kVerificationCancel), SizeIs(2));
  EXPECT_EQ(req_a->other_device_id(), "BBBB");
  EXPECT_EQ(req_a->state(), RState::Ready);
}

TEST_F(VerifyTest, SelfVerificationNeedsAnotherDevice) {
  auto& a = world.add(kAlice, "AAAA");
  auto r = a.verification->request_self_verification(ctx);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(world.net.delivered.empty());
  EXPECT_FALSE(a.verification->request_device_verification(ctx, kAlice, "AAAA").ok());
  EXPECT_FALSE(a.verification->request_device_verification(ctx, kAlice, "NOPE").ok());
}

// --- Cancels ---------------------------------------------------------------------------------

// The user sees different emojis: both sides end Cancelled with "m.mismatched_sas" and
// nobody is trusted, even though a's MAC had already arrived at b.
TEST_F(VerifyTest, MismatchCancelsBothSides) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  auto [req_a, req_b] = ready_pair(a, b);
  auto [flow_a, flow_b] = exchanged(req_a, req_b);
  ASSERT_TRUE(flow_a->confirm(ctx).ok());
  world.pump();
  ASSERT_TRUE(flow_b->mismatch(ctx).ok());
  world.pump();
  for (auto& flow : {flow_a, flow_b}) EXPECT_EQ(flow->state(), FState::Cancelled);
  EXPECT_EQ(flow_b->cancel_info()->code, kCancelMismatchedSas);
  EXPECT_TRUE(flow_b->cancel_info()->cancelled_by_us);
  EXPECT_EQ(flow_a->cancel_info()->code, kCancelMismatchedSas);
  EXPECT_FALSE(flow_a->cancel_info()->cancelled_by_us);
  EXPECT_EQ(req_a->state(), RState::Cancelled);
  EXPECT_EQ(req_a->cancel_info()->code, kCancelMismatchedSas);
  EXPECT_TRUE(a.trust->verified_devices.empty());
  EXPECT_TRUE(b.trust->verified_devices.empty());
  EXPECT_TRUE(b.trust->verified_masters.empty());
  // Actions on a cancelled flow fail; a cancel is a no-op.
  EXPECT_FALSE(flow_b->confirm(ctx).ok());
  EXPECT_TRUE(flow_b->cancel(ctx).ok());
  EXPECT_THAT(world.net.delivered_to("AAAA", kVerificationCancel), SizeIs(1));
}

TEST_F(VerifyTest, UserCancelOfRequestReachesTheOtherSide) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  auto req_a = a.verification->request_self_verification(ctx).value();
  world.pump();
  auto req_b = b.verification->incoming_requests().at(0);
  ASSERT_TRUE(req_a->cancel(ctx).ok());
  world.pump();
  EXPECT_EQ(req_b->state(), RState::Cancelled);
  EXPECT_EQ(req_b->cancel_info()->code, kCancelUser);
  EXPECT_FALSE(req_b->accept(ctx).ok());
  EXPECT_FALSE(req_a->start_sas(ctx).ok());
}

// Declining on one of the devices asked cancels the request, and the other devices are told.
TEST_F(VerifyTest, DeclineOnOneDeviceCancelsEverywhere) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  auto& c = world.add(kAlice, "CCCC");
  auto req_a = a.verification->request_self_verification(ctx).value();
  world.pump();
  auto req_b = b.verification->incoming_requests().at(0);
  auto req_c = c.verification->incoming_requests().at(0);
  ASSERT_TRUE(req_b->cancel(ctx).ok());
  world.pump();
  EXPECT_EQ(req_a->state(), RState::Cancelled);
  EXPECT_EQ(req_a->cancel_info()->code, kCancelUser);
  EXPECT_FALSE(req_a->cancel_info()->cancelled_by_us);
  EXPECT_EQ(req_c->state(), RState::Cancelled);
  EXPECT_TRUE(c.verification->incoming_requests().empty());
}

// --- Time-outs -------------------------------------------------------------------------------

// A verification that hears nothing for ten minutes is cancelled "m.timeout" by the next
// tick, and the other side is told; nine minutes of silence is fine.
TEST_F(VerifyTest, SilentVerificationTimesOut) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  auto [req_a, req_b] = ready_pair(a, b);
  auto [flow_a, flow_b] = exchanged(req_a, req_b);
  world.now_ms += 9 * 60'000;
  a.verification->tick(ctx);
  EXPECT_EQ(flow_a->state(), FState::KeysExchanged);
  // b's user confirms: b's side of the verification is active again, a's is not.
  ASSERT_TRUE(flow_b->confirm(ctx).ok());
  world.now_ms += 60'001;
  a.verification->tick(ctx);
  EXPECT_EQ(flow_a->state(), FState::Cancelled);
  EXPECT_EQ(flow_a->cancel_info()->code, kCancelTimeout);
  EXPECT_EQ(req_a->cancel_info()->code, kCancelTimeout);
  world.pump();  // b's MAC arrives after the cancel: ignored; then a's cancel reaches b.
  EXPECT_EQ(flow_b->state(), FState::Cancelled);
  EXPECT_EQ(flow_b->cancel_info()->code, kCancelTimeout);
  EXPECT_TRUE(a.trust->verified_devices.empty());
}

// A request nobody answers is cancelled after ten minutes (checked on the next interaction,
// here a late ready, which then finds the request over).
TEST_F(VerifyTest, UnansweredRequestTimesOutOnNextInteraction) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  auto req_a = a.verification->request_self_verification(ctx).value();
  world.pump();
  auto req_b = b.verification->incoming_requests().at(0);
  world.now_ms += 10 * 60'000 + 1;
  ASSERT_FALSE(req_b->accept(ctx).ok());
  EXPECT_EQ(req_b->cancel_info()->code, kCancelTimeout);
  world.pump();
  EXPECT_EQ(req_a->state(), RState::Cancelled);
  EXPECT_EQ(req_a->cancel_info()->code, kCancelTimeout);
}

// Requests with a timestamp too old or too far ahead are ignored; within bounds they count.
TEST_F(VerifyTest, RequestTimestampBounds) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  struct Case {
    const char* name;
    int64_t offset_ms;
    bool kept;
  } cases[] = {
      {"ten minutes old and one ms", -(10 * 60'000 + 1), false},
      {"nine minutes old", -9 * 60'000, true},
      {"four minutes ahead", 4 * 60'000, true},
      {"five minutes ahead and one ms", 5 * 60'000 + 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string txn = "txn" + std::to_string(n++);
    inject(a, b, kVerificationRequest,
           {{"from_device", "AAAA"},
            {"methods", {"m.sas.v1"}},
            {"timestamp", world.now_ms + c.offset_ms},
            {"transaction_id", txn}});
    EXPECT_EQ(b.verification->request(txn) != nullptr, c.kept);
  }
}

// Requests from this very device, from an unknown device, or malformed, are ignored; an
// encrypted one must come from the device it names.
TEST_F(VerifyTest, IgnoredRequests) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  Json base{{"from_device", "AAAA"}, {"methods", {"m.sas.v1"}}, {"timestamp", world.now_ms}, {"transaction_id", "t"}};
  auto with = [&](const char* key, Json v) {
    Json c = base;
    if (v.is_null())
      c.erase(key);
    else
      c[key] = std::move(v);
    return c;
  };
  inject(b, b, kVerificationRequest, with("from_device", "BBBB"));
  inject(a, b, kVerificationRequest, with("from_device", "UNKNOWN"));
  inject(a, b, kVerificationRequest, with("timestamp", nullptr));
  inject(a, b, kVerificationRequest, with("timestamp", "now"));
  inject(a, b, kVerificationRequest, with("methods", "m.sas.v1"));
  inject(a, b, kVerificationRequest, with("transaction_id", 5));
  inject(a, b, kVerificationRequest, with("transaction_id", std::string(300, 't')));
  EXPECT_TRUE(b.verification->incoming_requests().empty());
  EXPECT_GE(b.directory->fresh_calls, 1);  // the unknown device made it look again

  // Olm-encrypted requests count too, when the sending device is the one named.
  auto& c = world.add(kAlice, "CCCC");
  ToDeviceEvent enc;
  enc.type = std::string(kVerificationRequest);
  enc.content = base;
  enc.sender = kAlice;
  enc.encrypted = true;
  enc.sender_device = c.info();
  b.verification->on_to_device(ctx, enc);
  EXPECT_TRUE(b.verification->incoming_requests().empty());
  enc.sender_device = a.info();
  b.verification->on_to_device(ctx, enc);
  ASSERT_THAT(b.verification->incoming_requests(), SizeIs(1));
  EXPECT_EQ(b.verification->incoming_requests()[0]->other_device_id(), "AAAA");
}

// --- Binding to one device and one user ------------------------------------------------------

// Once bound to b, messages of the transaction that name c (same user) as their device, or
// come from another user, are ignored, and the verification with b completes untouched.
TEST_F(VerifyTest, MessagesFromOtherDevicesOrUsersAreIgnored) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  auto& c = world.add(kAlice, "CCCC");
  auto& m = world.add(kBob, "MALLORY");
  auto req_a = a.verification->request_self_verification(ctx).value();
  world.pump();
  auto req_b = b.verification->request(req_a->flow_id());
  ASSERT_TRUE(req_b->accept(ctx).ok());
  world.pump();
  auto flow_a = req_a->start_sas(ctx).value();
  // c and another user try to take over the transaction with starts of their own.
  for (TestDevice* intruder : {&c, &m}) {
    inject(*intruder, a, kVerificationStart,
           {{"from_device", intruder->device_id},
            {"method", "m.sas.v1"},
            {"transaction_id", req_a->flow_id()},
            {"key_agreement_protocols", {"curve25519-hkdf-sha256"}},
            {"hashes", {"sha256"}},
            {"message_authentication_codes", {"hkdf-hmac-sha256.v2"}},
            {"short_authentication_string", {"decimal"}}});
    inject(*intruder, a, kVerificationReady,
           {{"from_device", intruder->device_id}, {"methods", {"m.sas.v1"}}, {"transaction_id", req_a->flow_id()}});
  }
  // A clear message without "from_device" tells only the user: another user's is ignored.
  inject(m, a, kVerificationCancel, {{"transaction_id", req_a->flow_id()}, {"code", "m.user"}, {"reason", "x"}});
  EXPECT_EQ(flow_a->state(), FState::Created);
  // An Olm-encrypted message whose sending device is not the bound one is ignored too.
  ToDeviceEvent enc;
  enc.type = std::string(kVerificationCancel);
  enc.content = {{"transaction_id", req_a->flow_id()}, {"code", "m.user"}, {"reason", "x"}};
  enc.sender = kAlice;
  enc.encrypted = true;
  enc.sender_device = c.info();
  a.verification->on_to_device(ctx, enc);
  EXPECT_EQ(flow_a->state(), FState::Created);

  world.pump();
  auto flow_b = req_b->sas();
  ASSERT_TRUE(flow_b->accept(ctx).ok());
  world.pump();
  ASSERT_TRUE(flow_a->confirm(ctx).ok());
  ASSERT_TRUE(flow_b->confirm(ctx).ok());
  world.pump();
  EXPECT_EQ(flow_a->state(), FState::Done);
  EXPECT_EQ(flow_b->state(), FState::Done);
}

// --- Protocol checks -------------------------------------------------------------------------

// A MAC that does not match what we know of their keys cancels with "m.key_mismatch" and
// trusts nothing: a tampered key MAC, a tampered key-list MAC, or a device key in our
// directory that is not the one the other side holds.
TEST_F(VerifyTest, MacMismatchCancelsKeyMismatch) {
  enum class Fault { KeyMac, KeyListMac, OtherDeviceKey };
  for (Fault fault : {Fault::KeyMac, Fault::KeyListMac, Fault::OtherDeviceKey}) {
    SCOPED_TRACE(static_cast<int>(fault));
    DeviceWorld w;
    auto& a = w.add(kAlice, "AAAA");
    auto& b = w.add(kAlice, "BBBB");
    if (fault == Fault::OtherDeviceKey) {
      // b's copy of a's device holds a key a does not have (a device key swapped on the way).
      b.directory->users[kAlice]["AAAA"].ed25519 = crypto::Account::create().value().identity_keys().ed25519;
    }
    w.net.filter = [&](WireMessage& m) {
      if (m.type != kVerificationMac || m.from_device != "AAAA") return true;
      std::string& target = fault == Fault::KeyListMac
                                ? m.content["keys"].get_ref<std::string&>()
                                : m.content["mac"]["ed25519:AAAA"].get_ref<std::string&>();
      if (fault != Fault::OtherDeviceKey) target[0] = target[0] == 'A' ? 'B' : 'A';
      return true;
    };
    auto [req_a, req_b] = ready_pair(w, a, b);
    ASSERT_TRUE(req_a && req_b);
    auto flow_a = req_a->start_sas(ctx).value();
    w.pump();
    ASSERT_TRUE(req_b->sas()->accept(ctx).ok());
    w.pump();
    ASSERT_TRUE(req_b->sas()->confirm(ctx).ok());
    ASSERT_TRUE(flow_a->confirm(ctx).ok());
    w.pump();
    EXPECT_EQ(req_b->sas()->state(), FState::Cancelled);
    EXPECT_EQ(req_b->sas()->cancel_info()->code, kCancelKeyMismatch);
    EXPECT_EQ(flow_a->state(), FState::Cancelled);
    EXPECT_EQ(flow_a->cancel_info()->code, kCancelKeyMismatch);
    EXPECT_TRUE(b.trust->verified_devices.empty());
    EXPECT_TRUE(b.trust->verified_masters.empty());
    // b's own MAC was sound and a's user had confirmed: a's check of b succeeded before b's
    // cancel arrived, so a recorded b (and only b).
    ASSERT_THAT(a.trust->verified_devices, SizeIs(1));
    EXPECT_EQ(a.trust->verified_devices[0].device_id, "BBBB");
  }
}

// The accept's commitment must match the key sent afterwards.
TEST_F(VerifyTest, CommitmentMismatchCancels) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  auto [req_a, req_b] = ready_pair(a, b);
  world.net.filter = [](WireMessage& m) {
    if (m.type == kVerificationAccept) {
      auto raw = crypto::base64_decode(m.content["commitment"].get<std::string>()).value();
      raw[0] ^= 1;
      m.content["commitment"] = crypto::base64_encode(raw);
    }
    return true;
  };
  auto flow_a = req_a->start_sas(ctx).value();
  world.pump();
  ASSERT_TRUE(req_b->sas()->accept(ctx).ok());
  world.pump();
  EXPECT_EQ(flow_a->state(), FState::Cancelled);
  EXPECT_EQ(flow_a->cancel_info()->code, kCancelMismatchedCommitment);
  EXPECT_EQ(req_b->sas()->cancel_info()->code, kCancelMismatchedCommitment);
  EXPECT_TRUE(flow_a->emojis().empty());
}

// Messages out of order cancel with "m.unexpected_message".
TEST_F(VerifyTest, OutOfOrderMessagesCancel) {
  struct Case {
    const char* name;
    std::string_view type;
  } cases[] = {{"key before accept", kVerificationKey},
               {"mac before keys", kVerificationMac},
               {"done before our mac", kVerificationDone},
               {"accept sent to the accepting side", kVerificationAccept}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorld w;
    auto& a = w.add(kAlice, "AAAA");
    auto& b = w.add(kAlice, "BBBB");
    auto [req_a, req_b] = ready_pair(w, a, b);
    ASSERT_TRUE(req_a && req_b);
    ASSERT_TRUE(req_a->start_sas(ctx).ok());
    w.pump();
    // b's flow is Started (not accepted): a sends b something that does not fit.
    w.net.post(WireMessage{kAlice, "AAAA", kAlice, "BBBB", std::string(c.type),
                           {{"transaction_id", req_a->flow_id()},
                            {"key", "abc"},
                            {"mac", Json::object()},
                            {"keys", "x"},
                            {"commitment", "x"},
                            {"method", "m.sas.v1"}}});
    w.pump();
    EXPECT_EQ(req_b->sas()->state(), FState::Cancelled);
    EXPECT_EQ(req_b->sas()->cancel_info()->code, kCancelUnexpectedMessage);
    EXPECT_EQ(req_a->state(), RState::Cancelled);
  }
}

// Both sides start at once: the start of the smaller device id ("AAAA") wins; b turns its
// own flow into the accepting side of a's, and the exchange goes on to matching emojis.
TEST_F(VerifyTest, StartRaceSmallerDeviceWins) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  auto [req_a, req_b] = ready_pair(a, b);
  auto flow_a = req_a->start_sas(ctx).value();
  auto flow_b = req_b->start_sas(ctx).value();
  world.pump();
  EXPECT_TRUE(flow_a->we_started());
  EXPECT_FALSE(flow_b->we_started());
  EXPECT_EQ(req_b->sas(), flow_b);  // the same handle, now on a's start
  EXPECT_EQ(flow_a->state(), FState::KeysExchanged);
  EXPECT_EQ(flow_b->state(), FState::KeysExchanged);
  ASSERT_THAT(flow_a->emojis(), SizeIs(7));
  EXPECT_EQ(flow_a->emojis()[3].symbol, flow_b->emojis()[3].symbol);
  ASSERT_TRUE(flow_a->confirm(ctx).ok());
  ASSERT_TRUE(flow_b->confirm(ctx).ok());
  world.pump();
  EXPECT_EQ(flow_a->state(), FState::Done);
  EXPECT_EQ(flow_b->state(), FState::Done);
  EXPECT_THAT(world.net.delivered_to("BBBB", kVerificationStart), SizeIs(1));
  EXPECT_THAT(world.net.delivered_to("AAAA", kVerificationStart), SizeIs(1));
}

// A device that offers no m.sas.v1 gives no SAS flow; the request stays ready.
TEST_F(VerifyTest, NoSasOfferedGivesNoFlow) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  auto req_a = a.verification->request_self_verification(ctx).value();
  world.pump();
  inject(b, a, kVerificationReady,
         {{"from_device", "BBBB"}, {"methods", {"m.qr_code.show.v1"}}, {"transaction_id", req_a->flow_id()}});
  ASSERT_EQ(req_a->state(), RState::Ready);
  EXPECT_THAT(req_a->their_methods(), ElementsAre("m.qr_code.show.v1"));
  auto flow = req_a->start_sas(ctx);
  ASSERT_TRUE(flow.ok());
  EXPECT_EQ(*flow, nullptr);
  EXPECT_EQ(req_a->state(), RState::Ready);
  EXPECT_TRUE(world.net.delivered_to("BBBB", kVerificationStart).empty());
}

// A start or an accept choosing no method we know cancels with "m.unknown_method".
TEST_F(VerifyTest, MethodNegotiationFailures) {
  struct Case {
    const char* name;
    std::string_view type;  // the message rewritten on the way
    const char* member;
    Json value;
  } cases[] = {
      {"start with the old MAC only", kVerificationStart, "message_authentication_codes", {"hkdf-hmac-sha256"}},
      {"start with no SAS in common", kVerificationStart, "short_authentication_string", {"pictures"}},
      {"start with another method", kVerificationStart, "method", "m.reciprocate.v1"},
      {"accept choosing the old MAC", kVerificationAccept, "message_authentication_code", "hkdf-hmac-sha256"},
      {"accept choosing a SAS not offered", kVerificationAccept, "short_authentication_string", {"decimal", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorld w;
    auto& a = w.add(kAlice, "AAAA");
    auto& b = w.add(kAlice, "BBBB");
    auto [req_a, req_b] = ready_pair(w, a, b);
    ASSERT_TRUE(req_a && req_b);
    w.net.filter = [&](WireMessage& m) {
      if (m.type == c.type) m.content[c.member] = c.value;
      return true;
    };
    ASSERT_TRUE(req_a->start_sas(ctx).ok());
    w.pump();
    if (auto flow_b = req_b->sas()) {
      ASSERT_TRUE(flow_b->accept(ctx).ok());
      w.pump();
    }
    EXPECT_EQ(req_a->state(), RState::Cancelled);
    EXPECT_EQ(req_a->cancel_info()->code, kCancelUnknownMethod);
    EXPECT_EQ(req_b->cancel_info()->code, kCancelUnknownMethod);
  }
}

// The starter follows the accepter's choice: an accept agreeing on decimals only gives the
// starter numbers and no emojis (the commitment does not cover the accept's choice).
TEST_F(VerifyTest, AcceptChoosingDecimalOnly) {
  auto& a = world.add(kAlice, "AAAA");
  auto& b = world.add(kAlice, "BBBB");
  auto [req_a, req_b] = ready_pair(a, b);
  world.net.filter = [](WireMessage& m) {
    if (m.type == kVerificationAccept) m.content["short_authentication_string"] = {"decimal"};
    return true;
  };
  auto [flow_a, flow_b] = exchanged(req_a, req_b);
  EXPECT_TRUE(flow_a->emojis().empty());
  ASSERT_TRUE(flow_a->decimals().has_value());
  EXPECT_EQ(flow_a->decimals(), flow_b->decimals());
}

// --- The protocol object alone ---------------------------------------------------------------

// The commitment binds the start as the starter sent it; keys in a MAC that the receiver
// does not know are skipped, known ones checked, and a MAC only verifies in its direction.
TEST(SasProtocolTest, CommitmentAndMacChecks) {
  SasPartyIds a{kAlice, "AAAA"}, b{kAlice, "BBBB"};
  {
    auto starter = SasProtocol::start(a, b, "txn").value();
    Json start = starter.start_content();
    start["short_authentication_string"] = {"decimal"};  // changed on the way
    auto accepter = SasProtocol::from_their_start(b, a, "txn", start).value();
    EXPECT_FALSE(accepter.emoji_agreed());
    ASSERT_TRUE(accepter.on_key(starter.on_accept(accepter.accept_content().value()).value()).ok());
    auto bad = starter.on_key(accepter.key_content());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().errcode, kCancelMismatchedCommitment);
    EXPECT_FALSE(starter.established());
  }
  auto s = SasProtocol::start(a, b, "t2").value();
  auto r = SasProtocol::from_their_start(b, a, "t2", s.start_content()).value();
  ASSERT_TRUE(r.on_key(s.on_accept(r.accept_content().value()).value()).ok());
  ASSERT_TRUE(s.on_key(r.key_content()).ok());
  EXPECT_EQ(s.decimals().value(), r.decimals().value());
  EXPECT_EQ(s.emoji_indices().value(), r.emoji_indices().value());
  EXPECT_FALSE(s.on_key(r.key_content()).ok());  // a second key
  Json mac = s.mac_content({{"ed25519:AAAA", "devkey"}, {"ed25519:other", "otherkey"}}).value();
  auto verified = r.check_mac(mac, {{"ed25519:AAAA", "devkey"}});
  ASSERT_TRUE(verified.ok()) << verified.error().message;
  EXPECT_THAT(*verified, ElementsAre("ed25519:AAAA"));
  EXPECT_TRUE(r.check_mac(mac, {{"ed25519:unrelated", "k"}})->empty());
  auto wrong = r.check_mac(mac, {{"ed25519:AAAA", "not-the-key"}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().errcode, kCancelKeyMismatch);
  // Dropping a key from the MAC breaks the MAC of the key list.
  Json fewer = mac;
  fewer["mac"].erase("ed25519:other");
  EXPECT_EQ(r.check_mac(fewer, {{"ed25519:AAAA", "devkey"}}).error().errcode, kCancelKeyMismatch);
  EXPECT_FALSE(s.check_mac(mac, {{"ed25519:AAAA", "devkey"}}).ok());
}

}  // namespace
}  // namespace mvx::matrix::e2ee
