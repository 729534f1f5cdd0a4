// Verification: key verification requests and SAS flows over to-device messages
// ("m.key.verification.*"), for our own other devices and for other users' devices.
//
//   auto verification = Verification::create(own, directory, sender, trust);
//   machine->add_handler("m.key.verification.*", verification);
//   auto request = MVX_TRY(verification->request_self_verification(ctx));
//   ... request->state() == Ready: auto flow = MVX_TRY(request->start_sas(ctx)); ...
//   ... call verification->tick(ctx) now and then: it applies the time-outs ...
//
// Messages go out in clear with ToDeviceSender::send_plain; incoming ones are accepted clear
// or Olm-encrypted, from the user the request is with and, once a device answered, only from
// that device. A request older than the time-out (or too far in the future) is ignored; an
// active verification that hears nothing for the time-out is cancelled with "m.timeout".
// After the other side's MAC checked out and the user confirmed, TrustSink learns the
// verified device and, when their MAC covered it, the user's master key.
//
// Thread-safe. Network work of one verification runs under an operation lock; the handles'
// state readers never wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/e2ee/sas_flow.h"
#include "platform/matrix/e2ee/services.h"
#include "platform/matrix/e2ee/verification_messages.h"

namespace mvx::matrix::e2ee {

class VerificationRequest {
 public:
  enum class State {
    Created,       // we sent the request, nobody answered yet
    Requested,     // their request arrived, we have not answered
    Ready,         // both sides are ready; a method can start
    Transitioned,  // a SAS flow started (see sas())
    Done,
    Cancelled,
  };

  VerificationRequest(const VerificationRequest&) = delete;
  VerificationRequest& operator=(const VerificationRequest&) = delete;

  const std::string& flow_id() const { return m_flow_id; }  // the transaction id
  const std::string& other_user_id() const { return m_other_user; }
  bool we_started() const { return m_we_started; }
  bool is_self_verification() const { return m_self; }
  // The device the request is bound to: the one that answered ours, or the one that sent
  // theirs.
  std::optional<std::string> other_device_id() const;
  // The methods the other side offered (in its request or its ready).
  std::vector<std::string> their_methods() const;

  State state() const;
  std::optional<VerificationCancelInfo> cancel_info() const;
  // The SAS flow once one started (by either side); null before.
  std::shared_ptr<SasFlow> sas() const;

  // Answers their request with ready. Ok when already ready.
  Status accept(const Context& ctx);
  // Sends the SAS start to the bound device. Null when the other side does not offer
  // "m.sas.v1"; the flow already there when one started.
  Result<std::shared_ptr<SasFlow>> start_sas(const Context& ctx);
  // Cancels with "m.user" (also the flow, if any). Ok when already finished.
  Status cancel(const Context& ctx);

 private:
  friend class Verification;
  VerificationRequest(std::weak_ptr<Verification> engine, std::string flow_id, std::string other_user, bool we_started,
                      bool self);

  const std::weak_ptr<Verification> m_engine;
  const std::string m_flow_id;
  const std::string m_other_user;
  const bool m_we_started;
  const bool m_self;

  // Only touched by the engine under its operation lock.
  std::vector<std::string> m_asked_devices;  // ours: the devices the request went to
  int64_t m_timestamp_ms = 0;                // of the request
  int64_t m_last_activity_ms = 0;

  // What readers see: written under the operation lock and m_view_mu.
  mutable std::mutex m_view_mu;
  State m_state = State::Created;
  std::optional<std::string> m_bound_device;
  std::vector<std::string> m_their_methods;
  std::shared_ptr<SasFlow> m_flow;
  std::optional<VerificationCancelInfo> m_cancel;
};

struct VerificationOptions {
  // Unix time in milliseconds; the system clock when empty.
  std::function<int64_t()> now_ms;
  // A request older than this is ignored; a verification silent for this long is cancelled.
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
  // How far in the future a request's timestamp may be.
  std::chrono::milliseconds future_tolerance = std::chrono::minutes(5);
};

class Verification final : public ToDeviceHandler, public std::enable_shared_from_this<Verification> {
 public:
  using Options = VerificationOptions;

  static std::shared_ptr<Verification> create(std::shared_ptr<OwnDevice> own, std::shared_ptr<DeviceDirectory> directory,
                                              std::shared_ptr<ToDeviceSender> sender, std::shared_ptr<TrustSink> trust,
                                              Options options = {});
  ~Verification() override;

  // Sends a request to all our other devices; the first to answer ready gets the request,
  // the others are told "m.accepted".
  Result<std::shared_ptr<VerificationRequest>> request_self_verification(const Context& ctx);
  // Sends a request to one device of a user (our own or another's).
  Result<std::shared_ptr<VerificationRequest>> request_device_verification(const Context& ctx,
                                                                           const std::string& user_id,
                                                                           const std::string& device_id);

  // Their requests we have not answered yet, oldest first.
  std::vector<std::shared_ptr<VerificationRequest>> incoming_requests() const;
  std::shared_ptr<VerificationRequest> request(const std::string& flow_id) const;
  // Called (without locks held) for each new request from another device.
  void on_incoming_request(std::function<void(const std::shared_ptr<VerificationRequest>&)> listener);

  // Applies the time-outs; call it periodically.
  void tick(const Context& ctx);

  // Stops: later actions fail, incoming messages are ignored. Nothing is sent.
  void close();

  // --- ToDeviceHandler ---
  void on_to_device(const Context& ctx, const ToDeviceEvent& event) override;

 private:
  friend class VerificationRequest;
  friend class SasFlow;
  using RequestPtr = std::shared_ptr<VerificationRequest>;
  using FlowPtr = std::shared_ptr<SasFlow>;

  Verification(std::shared_ptr<OwnDevice> own, std::shared_ptr<DeviceDirectory> directory,
               std::shared_ptr<ToDeviceSender> sender, std::shared_ptr<TrustSink> trust, Options options);

  int64_t now() const;
  Status check_open() const;
  std::string new_transaction_id();
  Result<RequestPtr> send_request(const Context& ctx, const std::string& user_id,
                                  const std::vector<std::string>& device_ids, bool self);

  // All below run under m_op.
  void expire(const Context& ctx);
  Status send_to(const Context& ctx, const std::string& user_id, const std::vector<std::string>& device_ids,
                 std::string_view type, const Json& content);
  Status cancel_request(const Context& ctx, VerificationRequest& req, std::string_view code, std::string reason);
  void mark_cancelled(VerificationRequest& req, std::string_view code, std::string reason, bool by_us);
  void set_state(VerificationRequest& req, VerificationRequest::State s);
  void set_flow_state(SasFlow& flow, SasFlow::State s);
  void publish_sas(SasFlow& flow);
  void fail(const Context& ctx, VerificationRequest& req, const Error& e);

  RequestPtr on_their_request(const Context& ctx, const ToDeviceEvent& ev);
  void on_ready(const Context& ctx, VerificationRequest& req, const ToDeviceEvent& ev);
  void on_start(const Context& ctx, VerificationRequest& req, const ToDeviceEvent& ev);
  void on_accept(const Context& ctx, VerificationRequest& req, const Json& content);
  void on_key(const Context& ctx, VerificationRequest& req, const Json& content);
  void on_mac(const Context& ctx, VerificationRequest& req, const Json& content);
  void on_done(const Context& ctx, VerificationRequest& req);
  void on_cancel(const Context& ctx, VerificationRequest& req, const Json& content);

  Status accept_request(const Context& ctx, VerificationRequest& req);
  Result<FlowPtr> start_sas(const Context& ctx, VerificationRequest& req);
  Status accept_sas(const Context& ctx, VerificationRequest& req);
  Status confirm_sas(const Context& ctx, VerificationRequest& req);
  Status finish_sas(const Context& ctx, VerificationRequest& req);
  void maybe_done(VerificationRequest& req);
  Result<std::map<std::string, std::string>> their_known_keys(const Context& ctx, const VerificationRequest& req,
                                                              std::optional<DeviceInfo>& device, std::string& master);
  RequestPtr find_by_flow(const SasFlow& flow) const;
  // Runs `action` on the request of `flow` under the operation lock, after the time-outs.
  Status flow_action(const Context& ctx, const SasFlow& flow, const std::function<Status(VerificationRequest&)>& action);

  std::shared_ptr<OwnDevice> m_own;
  std::shared_ptr<DeviceDirectory> m_directory;
  std::shared_ptr<ToDeviceSender> m_sender;
  std::shared_ptr<TrustSink> m_trust;
  Options m_options;

  std::mutex m_op;  // held through each operation, network work included
  mutable std::mutex m_map_mu;  // m_requests and the listener: written under m_op too
  std::map<std::string, RequestPtr> m_requests;
  std::vector<std::string> m_incoming_order;
  std::function<void(const std::shared_ptr<VerificationRequest>&)> m_listener;
  bool m_closed = false;  // under m_map_mu
};

}  // namespace mvx::matrix::e2ee
