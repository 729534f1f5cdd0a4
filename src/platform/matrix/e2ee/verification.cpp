/*
 * Runs interactive device verification over to-device messages: it creates and accepts requests,
 * routes the other side's messages to the request with their transaction id, and times out idle
 * ones. m_op serialises whole operations, including their sends. Inside it m_map_mu guards the
 * request map, the arrival order, the listener and the closed flag, and each request's m_view_mu
 * guards what callers may read at any moment. Locks are taken in that order. An operation first
 * checks that the engine is open and, in most cases, expires old requests before it acts.
 */
#include "platform/matrix/e2ee/verification.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/primitives.h"
#include "platform/matrix/e2ee/sas_flow_protocol.h"
#include "platform/matrix/e2ee/verification_detail.h"

namespace mvx::matrix::e2ee {

namespace {

using namespace verification_detail;


Error closed_error() { return make_error("the verification engine is closed"); }

}  // namespace

// --- VerificationRequest ---------------------------------------------------------------------

VerificationRequest::VerificationRequest(std::weak_ptr<Verification> engine, std::string flow_id,
                                         std::string other_user, bool we_started, bool self)
    : m_engine(std::move(engine)),
      m_flow_id(std::move(flow_id)),
      m_other_user(std::move(other_user)),
      m_we_started(we_started),
      m_self(self) {}

std::optional<std::string> VerificationRequest::other_device_id() const {
  // This and the getters below take only m_view_mu and return copies, so an app can read a request
  // while an operation holds m_op, for instance during a slow send.
  std::lock_guard g(m_view_mu);
  return m_bound_device;
}

std::vector<std::string> VerificationRequest::their_methods() const {
  std::lock_guard g(m_view_mu);
  return m_their_methods;
}

VerificationRequest::State VerificationRequest::state() const {
  std::lock_guard g(m_view_mu);
  return m_state;
}

std::optional<VerificationCancelInfo> VerificationRequest::cancel_info() const {
  std::lock_guard g(m_view_mu);
  return m_cancel;
}

std::shared_ptr<SasFlow> VerificationRequest::sas() const {
  std::lock_guard g(m_view_mu);
  return m_flow;
}

Status VerificationRequest::accept(const Context& ctx) {
  // A request holds its engine weakly. Locking the pointer keeps the engine alive for the whole
  // call, and fails once the engine is gone.
  auto engine = m_engine.lock();
  if (!engine) return closed_error();
  std::lock_guard op(engine->m_op);
  MVX_TRY(engine->check_open());
  // Runs before the action so that a request past its time is cancelled first and accept_request
  // then refuses it, even if no tick() has come.
  engine->expire(ctx);
  return engine->accept_request(ctx, *this);
}

Result<std::shared_ptr<SasFlow>> VerificationRequest::start_sas(const Context& ctx) {
  auto engine = m_engine.lock();
  if (!engine) return closed_error();
  std::lock_guard op(engine->m_op);
  MVX_TRY(engine->check_open());
  engine->expire(ctx);
  return engine->start_sas(ctx, *this);
}

Status VerificationRequest::cancel(const Context& ctx) {
  auto engine = m_engine.lock();
  if (!engine) return closed_error();
  std::lock_guard op(engine->m_op);
  MVX_TRY(engine->check_open());
  // No expire() comes before this, so a request past its time is still cancelled with the user's
  // code and not with the time-out one.
  return engine->cancel_request(ctx, *this, kCancelUser, "The user cancelled the verification");
}

// --- Verification: set-up and requests -------------------------------------------------------

std::shared_ptr<Verification> Verification::create(std::shared_ptr<OwnDevice> own,
                                                   std::shared_ptr<DeviceDirectory> directory,
                                                   std::shared_ptr<ToDeviceSender> sender,
                                                   std::shared_ptr<TrustSink> trust, Options options) {
  // The engine has to be owned by a shared_ptr, because the requests it makes get their back
  // pointer from weak_from_this().
  return std::shared_ptr<Verification>(
      new Verification(std::move(own), std::move(directory), std::move(sender), std::move(trust), std::move(options)));
}

Verification::Verification(std::shared_ptr<OwnDevice> own, std::shared_ptr<DeviceDirectory> directory,
                           std::shared_ptr<ToDeviceSender> sender, std::shared_ptr<TrustSink> trust, Options options)
    : m_own(std::move(own)),
      m_directory(std::move(directory)),
      m_sender(std::move(sender)),
      m_trust(std::move(trust)),
      m_options(std::move(options)) {}

Verification::~Verification() = default;

int64_t Verification::now() const {
  if (m_options.now_ms) return m_options.now_ms();
  // Wall-clock time, not a steady clock: the value is sent as a request's timestamp and compared
  // with timestamps made on other devices.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status Verification::check_open() const {
  std::lock_guard g(m_map_mu);
  if (m_closed) return closed_error();
  return ok_status();
}

void Verification::close() {
  std::lock_guard g(m_map_mu);
  // Only sets the flag, without waiting for m_op. An operation that has passed its check runs to
  // its end, later ones are refused, and open requests are not cancelled.
  m_closed = true;
}

std::string Verification::new_transaction_id() {
  // 18 bytes are 144 bits, which base64 turns into exactly 24 characters with no padding.
  std::array<uint8_t, 18> bytes{};
  if (!crypto::fill_random(bytes)) {
    // The system's random source failing is not expected; a clock-based id still keeps
    // transactions apart (it is not a secret).
    auto t = static_cast<uint64_t>(now());
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(t >> (8 * i));
  }
  return crypto::base64url_encode(bytes);
}

std::vector<std::shared_ptr<VerificationRequest>> Verification::incoming_requests() const {
  std::lock_guard g(m_map_mu);
  std::vector<RequestPtr> out;
  for (const auto& id : m_incoming_order) {
    auto it = m_requests.find(id);
    // Ids stay in m_incoming_order after a request was answered or cancelled, so the state is
    // checked here. The result keeps the order of arrival.
    if (it != m_requests.end() && it->second->state() == RState::Requested) out.push_back(it->second);
  }
  return out;
}

std::shared_ptr<VerificationRequest> Verification::request(const std::string& flow_id) const {
  std::lock_guard g(m_map_mu);
  auto it = m_requests.find(flow_id);
  return it == m_requests.end() ? nullptr : it->second;
}

void Verification::on_incoming_request(std::function<void(const std::shared_ptr<VerificationRequest>&)> listener) {
  std::lock_guard g(m_map_mu);
  m_listener = std::move(listener);
}

Result<std::shared_ptr<VerificationRequest>> Verification::request_self_verification(const Context& ctx) {
  MVX_TRY(check_open());
  const std::string& me = m_own->user_id();
  // The directory is asked before m_op is taken, so a slow answer does not hold up incoming
  // messages or other actions. That is why check_open() comes again once the lock is held.
  MVX_TRY(m_directory->ensure_fresh(ctx, {me}));
  auto devices = MVX_TRY(m_directory->devices(ctx, me));
  std::vector<std::string> others;
  for (const auto& d : devices)
    if (d.device_id != m_own->device_id() && !d.deleted) others.push_back(d.device_id);
  // Without this check send_to would accept the empty list as success, and a request nobody
  // received would be registered.
  if (others.empty()) return make_error("no other device of this account to verify with");
  std::lock_guard op(m_op);
  MVX_TRY(check_open());
  expire(ctx);
  return send_request(ctx, me, others, true);
}

Result<std::shared_ptr<VerificationRequest>> Verification::request_device_verification(const Context& ctx,
                                                                                       const std::string& user_id,
                                                                                       const std::string& device_id) {
  MVX_TRY(check_open());
  if (user_id == m_own->user_id() && device_id == m_own->device_id())
    return make_error("a device cannot verify itself");
  MVX_TRY(m_directory->ensure_fresh(ctx, {user_id}));
  auto device = MVX_TRY(m_directory->device(ctx, user_id, device_id));
  // A device the directory still lists but marks as deleted is refused like an unknown one.
  if (!device || device->deleted) return make_error(fmt::format("unknown device {} of {}", device_id, user_id));
  std::lock_guard op(m_op);
  MVX_TRY(check_open());
  expire(ctx);
  return send_request(ctx, user_id, {device_id}, user_id == m_own->user_id());
}

Result<Verification::RequestPtr> Verification::send_request(const Context& ctx, const std::string& user_id,
                                                            const std::vector<std::string>& device_ids, bool self) {
  std::string txn = new_transaction_id();
  int64_t t = now();
  Json content{{"from_device", m_own->device_id()},
               {"methods", Json::array({kSasMethod})},
               {"timestamp", t},
               {"transaction_id", txn}};
  // Sent before the request is registered, so a failed send leaves nothing behind. A fast answer
  // cannot arrive too early: on_to_device needs m_op, which the caller holds until the request is
  // in the map.
  MVX_TRY(send_to(ctx, user_id, device_ids, kVerificationRequest, content));
  RequestPtr req(new VerificationRequest(weak_from_this(), txn, user_id, true, self));
  // These devices may answer with a ready, and the ones not chosen are sent a cancel later.
  req->m_asked_devices = device_ids;
  req->m_timestamp_ms = t;
  req->m_last_activity_ms = t;
  std::lock_guard g(m_map_mu);
  m_requests[txn] = req;
  return req;
}

// --- Helpers under the operation lock --------------------------------------------------------

Status Verification::send_to(const Context& ctx, const std::string& user_id, const std::vector<std::string>& device_ids,
                             std::string_view type, const Json& content) {
  // An empty list counts as success and sends nothing.
  if (device_ids.empty()) return ok_status();
  std::map<std::string, std::map<std::string, Json>> messages;
  auto& per_device = messages[user_id];
  // Each device gets the same content. Being map keys, device ids named twice lead to one message.
  for (const auto& d : device_ids) per_device[d] = content;
  return m_sender->send_plain(ctx, type, messages);
}

void Verification::set_state(VerificationRequest& req, RState s) {
  std::lock_guard g(req.m_view_mu);
  req.m_state = s;
}

void Verification::set_flow_state(SasFlow& flow, FState s) {
  std::lock_guard g(flow.m_view_mu);
  flow.m_state = s;
}

void Verification::mark_cancelled(VerificationRequest& req, std::string_view code, std::string reason, bool by_us) {
  VerificationCancelInfo info{std::string(code), std::move(reason), by_us};
  FlowPtr flow;
  {
    std::lock_guard g(req.m_view_mu);
    req.m_state = RState::Cancelled;
    req.m_cancel = info;
    // The flow is picked up here but changed only after the request's lock is released, so the two
    // view locks are never held together.
    flow = req.m_flow;
  }
  if (flow) {
    std::lock_guard g(flow->m_view_mu);
    // A flow that has completed keeps its Done state, even when the request around it is
    // cancelled.
    if (flow->m_state != FState::Done) {
      flow->m_state = FState::Cancelled;
      flow->m_cancel = std::move(info);
    }
  }
}

Status Verification::cancel_request(const Context& ctx, VerificationRequest& req, std::string_view code,
                                    std::string reason) {
  // Cancelling a finished request succeeds without a message and leaves the first cancel info in
  // place.
  if (finished(req.state())) return ok_status();
  std::vector<std::string> targets;
  // Once a device is bound only that one is told; before that, every device asked is.
  if (auto bound = req.other_device_id())
    targets.push_back(*bound);
  else
    targets = req.m_asked_devices;
  // Must be built before the next line, which moves `reason` away.
  Json content{{"transaction_id", req.m_flow_id}, {"code", code}, {"reason", reason}};
  mark_cancelled(req, code, std::move(reason), true);
  req.m_last_activity_ms = now();
  // The request is already cancelled locally, so a failed send is returned to the caller but does
  // not reopen it.
  return send_to(ctx, req.m_other_user, targets, kVerificationCancel, content);
}

void Verification::fail(const Context& ctx, VerificationRequest& req, const Error& e) {
  // An error without a code of its own is sent as an invalid message.
  std::string_view code = e.errcode.empty() ? kCancelInvalidMessage : std::string_view(e.errcode);
  auto s = cancel_request(ctx, req, code, e.message);
  if (!s) log_failure("sending the cancel failed", s.error());
}

void Verification::expire(const Context& ctx) {
  // The caller holds m_op, which keeps the activity times from changing during the scan.
  const int64_t t = now();
  const int64_t timeout = m_options.timeout.count();
  std::vector<RequestPtr> timed_out;
  {
    std::lock_guard g(m_map_mu);
    for (auto it = m_requests.begin(); it != m_requests.end();) {
      const auto& req = it->second;
      RState s = req->state();
      if (finished(s)) {
        // Kept a while so that late messages of a finished verification are recognised.
        if (t - req->m_last_activity_ms > 2 * timeout) {
          // Must come before the erase below, which destroys the id that `it->first` refers to.
          std::erase(m_incoming_order, it->first);
          it = m_requests.erase(it);
          continue;
        }
      } else if (t - req->m_last_activity_ms > timeout ||
                 ((s == RState::Created || s == RState::Requested) && t - req->m_timestamp_ms > timeout)) {
        // A request is timed out when idle for longer than the timeout. While still unanswered it
        // is also measured from its own timestamp: with a timeout of 600 s, one stamped 400 s
        // before it arrived ends 200 s after arrival.
        timed_out.push_back(req);
      }
      ++it;
    }
  }
  // Cancelled after m_map_mu is released, so that lookups do not wait for the sends.
  // cancel_request sets the activity time to now, and the finished request then stays for two more
  // timeouts.
  for (auto& req : timed_out) {
    auto s = cancel_request(ctx, *req, kCancelTimeout, "The verification timed out");
    if (!s) log_failure("sending the time-out cancel failed", s.error());
  }
}

void Verification::tick(const Context& ctx) {
  std::lock_guard op(m_op);
  // Checked under m_op, so after close() a late tick sends no time-out cancels.
  if (!check_open()) return;
  expire(ctx);
}

Verification::RequestPtr Verification::find_by_flow(const SasFlow& flow) const {
  auto req = request(flow.flow_id());
  // Compares the object and not just the id: a flow that its request has since replaced is no
  // longer acted on.
  if (!req || req->sas().get() != &flow) return nullptr;
  return req;
}

Status Verification::flow_action(const Context& ctx, const SasFlow& flow,
                                 const std::function<Status(VerificationRequest&)>& action) {
  std::lock_guard op(m_op);
  MVX_TRY(check_open());
  expire(ctx);
  auto req = find_by_flow(flow);
  if (!req) return make_error("the verification is no longer known");
  // expire() may have cancelled this very request a moment ago and it is still found, so an action
  // must look at the state itself.
  return action(*req);
}

// --- Incoming messages -----------------------------------------------------------------------

void Verification::on_to_device(const Context& ctx, const ToDeviceEvent& ev) {
  // Other to-device types are left alone here, before any lock is taken.
  if (!ev.type.starts_with(kVerificationPrefix) || !ev.content.is_object()) return;
  RequestPtr fresh;
  std::function<void(const std::shared_ptr<VerificationRequest>&)> listener;
  {
    std::lock_guard op(m_op);
    if (!check_open()) return;
    expire(ctx);
    if (ev.type == kVerificationRequest) {
      fresh = on_their_request(ctx, ev);
      if (fresh) {
        std::lock_guard g(m_map_mu);
        // Copied under its lock and called at the end, when both locks are free.
        listener = m_listener;
      }
    } else {
      auto txn = string_member(ev.content, "transaction_id");
      if (!txn) return;
      RequestPtr req = request(*txn);
      // Unknown transactions, and messages from anyone but the user of the request, are ignored.
      if (!req || req->m_other_user != ev.sender || finished(req->state())) return;
      auto from_device = string_member(ev.content, "from_device");
      // When decryption identified the sending device, the device named in the content has to be
      // the same one.
      if (ev.encrypted && ev.sender_device && from_device && ev.sender_device->device_id != *from_device) return;
      std::optional<std::string> device = from_device;
      // A message without a `from_device` is attributed to the device that decryption found, if
      // there is one.
      if (!device && ev.encrypted && ev.sender_device) device = ev.sender_device->device_id;
      auto bound = req->other_device_id();
      if (bound) {
        if (device && *device != *bound) {
          // Another of the user's devices answering after one was chosen: tell it so.
          if (ev.type == kVerificationReady && req->m_we_started && contains(req->m_asked_devices, *device)) {
            Json content{{"transaction_id", req->m_flow_id},
                         {"code", kCancelAccepted},
                         {"reason", "The verification was accepted by another device"}};
            auto s = send_to(ctx, req->m_other_user, {*device}, kVerificationCancel, content);
            if (!s) log_failure("sending the cancel failed", s.error());
          }
          return;
        }
      } else if (ev.type != kVerificationReady && ev.type != kVerificationCancel) {
        // Until a device is bound only a ready, which binds one, or a cancel makes sense.
        return;
      }
      // Reached only after all the filters above, so ignored messages cannot keep a request from
      // timing out.
      req->m_last_activity_ms = now();
      if (ev.type == kVerificationReady)
        on_ready(ctx, *req, ev);
      else if (ev.type == kVerificationStart)
        on_start(ctx, *req, ev);
      else if (ev.type == kVerificationAccept)
        on_accept(ctx, *req, ev.content);
      else if (ev.type == kVerificationKey)
        on_key(ctx, *req, ev.content);
      else if (ev.type == kVerificationMac)
        on_mac(ctx, *req, ev.content);
      else if (ev.type == kVerificationDone)
        on_done(ctx, *req);
      else if (ev.type == kVerificationCancel)
        on_cancel(ctx, *req, ev.content);
    }
  }
  // Called without m_op, so a listener that goes on to accept or cancel the request does not run
  // into the lock of this call.
  if (fresh && listener) listener(fresh);
}

Verification::RequestPtr Verification::on_their_request(const Context& ctx, const ToDeviceEvent& ev) {
  const Json& c = ev.content;
  auto from = string_member(c, "from_device");
  auto txn = string_member(c, "transaction_id");
  auto ts = int_member(c, "timestamp");
  auto methods = string_list(c, "methods");
  // Requires all four fields and limits the length of both ids, which are stored and sent back
  // later.
  if (!from || from->empty() || from->size() > kMaxIdLength || !txn || txn->empty() || txn->size() > kMaxIdLength ||
      !ts || !methods)
    return nullptr;
  // Our own request coming back to this device is not a new one.
  if (ev.sender == m_own->user_id() && *from == m_own->device_id()) return nullptr;
  const int64_t t = now();
  // With a time of 1000 s, a timeout of 600 s and a tolerance of 300 s, timestamps from 400 s to
  // 1300 s pass. The lower bound matches expire(), which would otherwise cancel the new request at
  // once.
  if (*ts < t - m_options.timeout.count() || *ts > t + m_options.future_tolerance.count()) return nullptr;
  // A known transaction id is never replaced, and that includes finished requests until expire()
  // forgets them.
  if (request(*txn)) return nullptr;
  if (ev.encrypted && ev.sender_device && ev.sender_device->device_id != *from) return nullptr;
  // The requesting device must be one we know of that user (a device that just signed in
  // may need a fresh device list).
  auto device = m_directory->device(ctx, ev.sender, *from);
  if (device && !*device && m_directory->ensure_fresh(ctx, {ev.sender}))
    device = m_directory->device(ctx, ev.sender, *from);
  if (!device || !*device || (*device)->deleted) return nullptr;

  RequestPtr req(new VerificationRequest(weak_from_this(), *txn, ev.sender, false, ev.sender == m_own->user_id()));
  // The sender's timestamp is kept for the limit on unanswered requests, while activity counts
  // from our own clock.
  req->m_timestamp_ms = *ts;
  req->m_last_activity_ms = t;
  {
    std::lock_guard g(req->m_view_mu);
    req->m_state = RState::Requested;
    // The requester names its device, so an incoming request is bound from the start.
    // accept_request relies on this when it reads the bound device.
    req->m_bound_device = *from;
    req->m_their_methods = std::move(*methods);
  }
  // Entered into the map last, when all fields are set, so other threads never see a half-filled
  // request.
  std::lock_guard g(m_map_mu);
  m_requests[*txn] = req;
  m_incoming_order.push_back(*txn);
  return req;
}

void Verification::on_ready(const Context& ctx, VerificationRequest& req, const ToDeviceEvent& ev) {
  auto from = string_member(ev.content, "from_device");
  auto methods = string_list(ev.content, "methods");
  // Only our own request in its first state takes a ready, from one of the devices asked.
  if (!req.m_we_started || req.state() != RState::Created || !from || !methods ||
      !contains(req.m_asked_devices, *from))
    return;
  {
    // State, device and methods change under one lock, so each getter sees the ready as a whole
    // once it is applied.
    std::lock_guard g(req.m_view_mu);
    req.m_state = RState::Ready;
    req.m_bound_device = *from;
    req.m_their_methods = std::move(*methods);
  }
  std::vector<std::string> others;
  // The devices that were not chosen are told to stop showing the request. With a single device
  // asked there is nobody to tell.
  for (const auto& d : req.m_asked_devices)
    if (d != *from) others.push_back(d);
  if (others.empty()) return;
  Json content{{"transaction_id", req.m_flow_id},
               {"code", kCancelAccepted},
               {"reason", "The verification was accepted by another device"}};
  auto s = send_to(ctx, req.m_other_user, others, kVerificationCancel, content);
  // Only logged: the chosen device is already bound and the verification goes on without this
  // notice.
  if (!s) log_failure("telling the other devices failed", s.error());
}

void Verification::on_cancel(const Context& ctx, VerificationRequest& req, const Json& content) {
  // Both texts are optional, and a cancel without them still ends the request.
  auto code = string_member(content, "code").value_or("");
  auto reason = string_member(content, "reason").value_or("");
  // Keep what we show bounded; the texts come from the other side.
  if (code.size() > 255) code.resize(255);
  if (reason.size() > 1024) reason.resize(1024);
  // Our request cancelled by one of the devices asked before any answered (its user declined
  // there): the others stop showing it too.
  bool tell_others = req.m_we_started && !req.other_device_id() && req.m_asked_devices.size() > 1;
  // The final `false` records that the other side cancelled, not we.
  mark_cancelled(req, code, reason, false);
  if (tell_others) {
    Json content{{"transaction_id", req.m_flow_id}, {"code", code}, {"reason", reason}};
    // Goes to all the devices asked, including the one that cancelled.
    auto s = send_to(ctx, req.m_other_user, req.m_asked_devices, kVerificationCancel, content);
    if (!s) log_failure("telling the other devices failed", s.error());
  }
}

// --- Our actions -----------------------------------------------------------------------------

Status Verification::accept_request(const Context& ctx, VerificationRequest& req) {
  RState st = req.state();
  // Accepting twice is harmless: the second call succeeds without sending another ready. This
  // comes before the test for our own request, so one of ours that is already ready also returns
  // success.
  if (st == RState::Ready || st == RState::Transitioned) return ok_status();
  if (req.m_we_started) return make_error("our own verification request cannot be accepted here");
  // Covers the finished states, such as a request that expire() has just timed out.
  if (st != RState::Requested) return make_error("the verification request is over");
  Json content{{"from_device", m_own->device_id()},
               {"methods", Json::array({kSasMethod})},
               {"transaction_id", req.m_flow_id}};
  // Sent before the state changes: if the send fails, the request stays Requested and can be
  // accepted again. The bound device is present because only incoming requests get this far.
  MVX_TRY(send_to(ctx, req.m_other_user, {*req.other_device_id()}, kVerificationReady, content));
  req.m_last_activity_ms = now();
  set_state(req, RState::Ready);
  return ok_status();
}

}  // namespace mvx::matrix::e2ee
