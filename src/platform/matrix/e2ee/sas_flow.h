// SasFlow: the handle of one SAS verification inside a verification request.
//
//   auto flow = MVX_TRY(request->start_sas(ctx));   // or request->sas() when they started
//   MVX_TRY(flow->accept(ctx));                      // their start: sends the accept
//   ... state() == KeysExchanged: show emojis() (or decimals()) to the user ...
//   MVX_TRY(flow->confirm(ctx));                     // they match: sends our MAC
//   // or flow->mismatch(ctx) when they do not; flow->cancel(ctx) to give up
//
// The handle stays valid after the engine is gone; it then reads as it was and its actions
// fail. State is read without waiting for network work in progress.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/e2ee/types.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::e2ee {

class Verification;
class SasProtocol;

// Why a verification ended early: the cancel code ("m.user", "m.timeout",
// "m.mismatched_sas", …) and reason, and which side sent the cancel.
struct VerificationCancelInfo {
  std::string code;
  std::string reason;
  bool cancelled_by_us = false;
};

struct SasEmojiView {
  std::string symbol;       // the emoji
  std::string description;  // its English name from the SAS emoji table
};

class SasFlow {
 public:
  enum class State {
    Created,        // we sent the start
    Started,        // their start arrived
    Accepted,       // the start is accepted (by either side)
    KeysExchanged,  // both keys are known: the short authentication string can be shown
    Confirmed,      // the user confirmed and our MAC was sent
    Done,           // both MACs checked, both sides sent done
    Cancelled,
  };

  ~SasFlow();
  SasFlow(const SasFlow&) = delete;
  SasFlow& operator=(const SasFlow&) = delete;

  const std::string& flow_id() const { return m_flow_id; }
  const DeviceRecipient& other_device() const { return m_other; }
  bool we_started() const;

  State state() const;
  // Seven emojis when the emoji method was agreed and the keys are exchanged; else empty.
  std::vector<SasEmojiView> emojis() const;
  // Three numbers (1000..9191) when the decimal method was agreed and the keys are exchanged.
  std::optional<std::array<uint16_t, 3>> decimals() const;
  std::optional<VerificationCancelInfo> cancel_info() const;

  // Sends the accept for their start; nothing to do (ok) once accepted or when we started.
  Status accept(const Context& ctx);
  // The short authentication strings match: sends our MAC over our device key and our
  // master key, then done when their MAC already arrived.
  Status confirm(const Context& ctx);
  // The strings differ: cancels with "m.mismatched_sas".
  Status mismatch(const Context& ctx);
  // Cancels with "m.user".
  Status cancel(const Context& ctx);

 private:
  friend class Verification;
  SasFlow(std::weak_ptr<Verification> engine, std::string flow_id, DeviceRecipient other);

  const std::weak_ptr<Verification> m_engine;
  const std::string m_flow_id;
  const DeviceRecipient m_other;

  // Protocol state, only touched by the engine while it holds its operation lock.
  std::unique_ptr<SasProtocol> m_proto;
  bool m_our_mac_sent = false;
  bool m_their_mac_ok = false;
  bool m_their_done = false;
  bool m_our_done_sent = false;
  bool m_trust_applied = false;
  std::optional<DeviceInfo> m_verified_device;  // their device, when their MAC covered it
  std::string m_verified_master;                // their user's master key, when covered

  // What readers see: written by the engine under its operation lock and m_view_mu.
  mutable std::mutex m_view_mu;
  State m_state = State::Created;
  bool m_view_we_started = false;
  std::vector<SasEmojiView> m_emojis;
  std::optional<std::array<uint16_t, 3>> m_decimals;
  std::optional<VerificationCancelInfo> m_cancel;
};

}  // namespace mvx::matrix::e2ee
