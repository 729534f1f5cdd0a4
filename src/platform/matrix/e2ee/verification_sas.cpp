// The SAS steps of the verification engine: start, accept, keys, MACs and done, each side.
#include <utility>

#include "platform/matrix/crypto/sas.h"
#include "platform/matrix/e2ee/sas_flow_protocol.h"
#include "platform/matrix/e2ee/verification.h"
#include "platform/matrix/e2ee/verification_detail.h"

namespace mvx::matrix::e2ee {

using namespace verification_detail;

// --- Their messages --------------------------------------------------------------------------

void Verification::on_start(const Context& ctx, VerificationRequest& req, const ToDeviceEvent& ev) {
  // The device named here becomes the other party of the SAS and the recipient of our later
  // messages, so a start without it ends the request.
  auto from = string_member(ev.content, "from_device");
  if (!from) return fail(ctx, req, verification_error(kCancelInvalidMessage, "the start names no device"));
  SasPartyIds us{m_own->user_id(), m_own->device_id()};
  SasPartyIds them{req.m_other_user, *from};
  // Three cases follow: no flow on a Ready request makes a new one, a flow still in Created means
  // both sides sent a start, and the rest is unexpected.
  FlowPtr flow = req.sas();
  if (!flow && req.state() == RState::Ready) {
    auto proto = SasProtocol::from_their_start(us, them, req.m_flow_id, ev.content);
    if (!proto) return fail(ctx, req, proto.error());
    flow.reset(new SasFlow(weak_from_this(), req.m_flow_id, DeviceRecipient{req.m_other_user, *from}));
    flow->m_proto = std::make_unique<SasProtocol>(std::move(proto).value());
    {
      // The flow is filled in before the request points to it, so a reader who gets it from sas()
      // finds it in Started.
      std::lock_guard g(flow->m_view_mu);
      flow->m_state = FState::Started;
      flow->m_view_we_started = false;
    }
    // Flow and state change under one lock, so a reader who sees Transitioned also finds the flow.
    // Nothing is sent here; the accept goes out from accept_sas.
    std::lock_guard g(req.m_view_mu);
    req.m_flow = flow;
    req.m_state = RState::Transitioned;
    return;
  }
  if (flow && flow->state() == FState::Created) {
    // Both sides sent a start: the smaller user id (then device id) keeps its own.
    if (std::tie(us.user_id, us.device_id) < std::tie(them.user_id, them.device_id)) return;
    // Our pair is not the smaller one, so their start replaces ours. As @bob:x against @alice:x we
    // give way; with equal user ids, as in self-verification, device BBB gives way to AAA.
    auto proto = SasProtocol::from_their_start(us, them, req.m_flow_id, ev.content);
    if (!proto) return fail(ctx, req, proto.error());
    flow->m_proto = std::make_unique<SasProtocol>(std::move(proto).value());
    {
      // Must come before accept_sas, which sends the accept only from Started.
      std::lock_guard g(flow->m_view_mu);
      flow->m_state = FState::Started;
      flow->m_view_we_started = false;
    }
    // We meant to verify already: accept theirs right away.
    auto s = accept_sas(ctx, req);
    // The request is not cancelled: accept_sas leaves Started only after a successful send, so
    // accepting can be tried again.
    if (!s) log_failure("accepting the other start failed", s.error());
    return;
  }
  fail(ctx, req, verification_error(kCancelUnexpectedMessage, "an unexpected start"));
}

void Verification::on_accept(const Context& ctx, VerificationRequest& req, const Json& content) {
  FlowPtr flow = req.sas();
  if (!flow || flow->state() != FState::Created || !flow->m_proto->we_started())
    return fail(ctx, req, verification_error(kCancelUnexpectedMessage, "an unexpected accept"));
  // Handles the accept and yields the content of our key message. The side that started sends its
  // key first, the accepting side answers in on_key.
  auto key = flow->m_proto->on_accept(content);
  if (!key) return fail(ctx, req, key.error());
  auto s = send_to(ctx, req.m_other_user, {flow->other_device().device_id}, kVerificationKey, *key);
  if (!s) {
    log_failure("sending our key failed", s.error());
    return fail(ctx, req, verification_error(kCancelUser, "could not send the verification key"));
  }
  // Set only once our key is out; on_key takes their key in no other state.
  set_flow_state(*flow, FState::Accepted);
}

void Verification::on_key(const Context& ctx, VerificationRequest& req, const Json& content) {
  FlowPtr flow = req.sas();
  if (!flow || flow->state() != FState::Accepted)
    return fail(ctx, req, verification_error(kCancelUnexpectedMessage, "an unexpected key"));
  auto s = flow->m_proto->on_key(content);
  if (!s) return fail(ctx, req, s.error());
  // The side that started sent its key in on_accept. The accepting side sends its own only now,
  // with the other key in hand, having already committed to it in its accept.
  if (!flow->m_proto->we_started()) {
    auto sent = send_to(ctx, req.m_other_user, {flow->other_device().device_id}, kVerificationKey,
                        flow->m_proto->key_content());
    if (!sent) {
      log_failure("sending our key failed", sent.error());
      return fail(ctx, req, verification_error(kCancelUser, "could not send the verification key"));
    }
  }
  publish_sas(*flow);
}

void Verification::publish_sas(SasFlow& flow) {
  // Built before the lock is taken, then stored together with the new state, so a reader who sees
  // KeysExchanged finds the values too. A form that was not agreed on stays empty.
  std::vector<SasEmojiView> emojis;
  std::optional<std::array<uint16_t, 3>> decimals;
  if (flow.m_proto->emoji_agreed()) {
    if (auto idx = flow.m_proto->emoji_indices()) {
      for (uint8_t i : *idx) {
        const auto& e = crypto::sas_emoji(i);
        emojis.push_back(SasEmojiView{e.emoji, e.name});
      }
    }
  }
  if (flow.m_proto->decimal_agreed()) {
    if (auto d = flow.m_proto->decimals()) decimals = *d;
  }
  std::lock_guard g(flow.m_view_mu);
  flow.m_emojis = std::move(emojis);
  flow.m_decimals = decimals;
  flow.m_state = FState::KeysExchanged;
}

// Maps key ids to the public keys we hold for the other side, for check_mac to compare with. For
// device ABC the id is "ed25519:ABC"; the master key has its own public key as the id. `device`
// and `master` are filled as well, so that on_mac can tell which id belongs to which. A directory
// error is passed up, while a key that is not there is just left out.
Result<std::map<std::string, std::string>> Verification::their_known_keys(const Context& ctx,
                                                                          const VerificationRequest& req,
                                                                          std::optional<DeviceInfo>& device,
                                                                          std::string& master) {
  std::map<std::string, std::string> known;
  auto bound = req.other_device_id();
  if (bound) {
    device = MVX_TRY(m_directory->device(ctx, req.m_other_user, *bound));
    if (device && !device->ed25519.empty()) known["ed25519:" + device->device_id] = device->ed25519;
  }
  auto keys = MVX_TRY(m_directory->cross_signing_keys(ctx, req.m_other_user));
  if (keys) {
    master = CrossSigningKeys::public_key_of(keys->master);
    if (!master.empty()) known["ed25519:" + master] = master;
  }
  return known;
}

void Verification::on_mac(const Context& ctx, VerificationRequest& req, const Json& content) {
  FlowPtr flow = req.sas();
  FState st = flow ? flow->state() : FState::Cancelled;
  // Their MAC may come before our user confirms (KeysExchanged) or after (Confirmed). Once one has
  // checked out, a second is refused.
  if (!flow || (st != FState::KeysExchanged && st != FState::Confirmed) || flow->m_their_mac_ok)
    return fail(ctx, req, verification_error(kCancelUnexpectedMessage, "an unexpected MAC"));
  std::optional<DeviceInfo> device;
  std::string master;
  auto known = their_known_keys(ctx, req, device, master);
  if (!known) {
    log_failure("reading the keys to check failed", known.error());
    return fail(ctx, req, verification_error(kCancelKeyMismatch, "the keys to check could not be read"));
  }
  auto verified = flow->m_proto->check_mac(content, *known);
  if (!verified) return fail(ctx, req, verified.error());
  // A MAC that checks out but covers no known key proves nothing about the other side, so it does
  // not count as success.
  if (verified->empty())
    return fail(ctx, req, verification_error(kCancelKeyMismatch, "the MAC covers none of the keys we know"));
  flow->m_their_mac_ok = true;
  // Keeps only what the MAC covered. If just "ed25519:ABC" is in the list, the device is set and
  // the master key stays empty, so finish_sas reports the device alone.
  for (const auto& id : *verified) {
    if (device && id == "ed25519:" + device->device_id) flow->m_verified_device = device;
    if (!master.empty() && id == "ed25519:" + master) flow->m_verified_master = master;
  }
  // Finishing needs both their MAC and our confirmation. Whichever comes second calls finish_sas:
  // this line, or the end of confirm_sas.
  if (flow->m_our_mac_sent) {
    auto s = finish_sas(ctx, req);
    if (!s) log_failure("finishing the verification failed", s.error());
  }
}

void Verification::on_done(const Context& ctx, VerificationRequest& req) {
  FlowPtr flow = req.sas();
  // The other side sends done only after checking our MAC, so a done before we sent one is out of
  // order.
  if (!flow || !flow->m_our_mac_sent)
    return fail(ctx, req, verification_error(kCancelUnexpectedMessage, "an unexpected done"));
  flow->m_their_done = true;
  maybe_done(req);
}

// --- Our actions -----------------------------------------------------------------------------

Result<Verification::FlowPtr> Verification::start_sas(const Context& ctx, VerificationRequest& req) {
  RState st = req.state();
  // The flow may also be one that their start created, so a repeated call or a lost race still
  // gets the running flow.
  if (st == RState::Transitioned) return req.sas();
  if (st != RState::Ready) return make_error("the verification request is not ready");
  if (!contains(req.their_methods(), kSasMethod)) return FlowPtr{};
  // A Ready request must have its bound device set by now, as the optional is read directly.
  const std::string device = *req.other_device_id();
  auto proto = MVX_TRY(SasProtocol::start({m_own->user_id(), m_own->device_id()}, {req.m_other_user, device},
                                          req.m_flow_id));
  // Sent before any flow exists: when this fails the request stays Ready and a start can be tried
  // again.
  MVX_TRY(send_to(ctx, req.m_other_user, {device}, kVerificationStart, proto.start_content()));
  FlowPtr flow(new SasFlow(weak_from_this(), req.m_flow_id, DeviceRecipient{req.m_other_user, device}));
  flow->m_proto = std::make_unique<SasProtocol>(std::move(proto));
  {
    std::lock_guard g(flow->m_view_mu);
    flow->m_state = FState::Created;
    flow->m_view_we_started = true;
  }
  req.m_last_activity_ms = now();
  std::lock_guard g(req.m_view_mu);
  req.m_flow = flow;
  req.m_state = RState::Transitioned;
  return flow;
}

Status Verification::accept_sas(const Context& ctx, VerificationRequest& req) {
  FlowPtr flow = req.sas();
  if (!flow) return make_error("no SAS verification");
  FState st = flow->state();
  if (st == FState::Cancelled) return make_error("the verification was cancelled");
  // Past Started the accept is already out, and in Created the start is ours and theirs to accept,
  // so there is nothing to send.
  if (st != FState::Started) return ok_status();
  auto content = MVX_TRY(flow->m_proto->accept_content());
  MVX_TRY(send_to(ctx, req.m_other_user, {flow->other_device().device_id}, kVerificationAccept, content));
  req.m_last_activity_ms = now();
  set_flow_state(*flow, FState::Accepted);
  return ok_status();
}

Status Verification::confirm_sas(const Context& ctx, VerificationRequest& req) {
  FlowPtr flow = req.sas();
  if (!flow) return make_error("no SAS verification");
  FState st = flow->state();
  if (st == FState::Cancelled) return make_error("the verification was cancelled");
  if (st == FState::Done) return ok_status();
  if (st == FState::Confirmed) {
    // Only a done that could not be sent before is left to do.
    if (flow->m_their_mac_ok && !flow->m_our_done_sent) return finish_sas(ctx, req);
    return ok_status();
  }
  if (st != FState::KeysExchanged) return make_error("the keys are not exchanged yet");
  std::map<std::string, std::string> keys;
  keys["ed25519:" + m_own->device_id()] = m_own->ed25519();
  // A failed lookup is not an error here: the MAC then covers our device key alone, and the other
  // side can verify only the device.
  auto cross = m_directory->cross_signing_keys(ctx, m_own->user_id());
  if (cross && *cross) {
    std::string master = CrossSigningKeys::public_key_of((*cross)->master);
    if (!master.empty()) keys["ed25519:" + master] = master;
  }
  auto content = MVX_TRY(flow->m_proto->mac_content(keys));
  MVX_TRY(send_to(ctx, req.m_other_user, {flow->other_device().device_id}, kVerificationMac, content));
  req.m_last_activity_ms = now();
  // Set only after the send, as on_done and on_mac take this flag to mean that the user confirmed
  // and our MAC is out.
  flow->m_our_mac_sent = true;
  set_flow_state(*flow, FState::Confirmed);
  if (flow->m_their_mac_ok) return finish_sas(ctx, req);
  return ok_status();
}

Status Verification::finish_sas(const Context& ctx, VerificationRequest& req) {
  FlowPtr flow = req.sas();
  Status trust_status;
  // The flag is set before the calls, so when a done could not be sent and confirm_sas comes back
  // here, the trust sink is not told again.
  if (!flow->m_trust_applied) {
    flow->m_trust_applied = true;
    if (flow->m_verified_device) {
      auto s = m_trust->device_verified(ctx, *flow->m_verified_device);
      if (!s) {
        log_failure("recording the verified device failed", s.error());
        trust_status = s;
      }
    }
    if (!flow->m_verified_master.empty()) {
      std::optional<DeviceRecipient> via;
      // Names the device only when we verify ourselves and the MAC covered that device's key;
      // otherwise it stays empty.
      if (req.m_self && flow->m_verified_device) via = flow->other_device();
      auto s = m_trust->master_key_verified(ctx, req.m_other_user, flow->m_verified_master, via);
      if (!s) {
        log_failure("recording the verified identity failed", s.error());
        // Keeps the first failure: if recording the device failed already, that status is the one
        // returned.
        if (trust_status) trust_status = s;
      }
    }
  }
  // Goes out even if recording the trust failed. If the send fails, m_our_done_sent stays false
  // and the flow stays Confirmed, which lets a further confirm_sas retry it.
  MVX_TRY(send_to(ctx, req.m_other_user, {flow->other_device().device_id}, kVerificationDone,
                  Json{{"transaction_id", req.m_flow_id}}));
  flow->m_our_done_sent = true;
  maybe_done(req);
  return trust_status;
}

void Verification::maybe_done(VerificationRequest& req) {
  FlowPtr flow = req.sas();
  // Called after each done, ours or theirs, since they can come in either order. If theirs is
  // first, m_our_done_sent is still false and this returns; the call from finish_sas then closes
  // the flow and the request.
  if (!flow || !flow->m_our_mac_sent || !flow->m_their_mac_ok || !flow->m_our_done_sent || !flow->m_their_done)
    return;
  set_flow_state(*flow, FState::Done);
  set_state(req, RState::Done);
}

}  // namespace mvx::matrix::e2ee
