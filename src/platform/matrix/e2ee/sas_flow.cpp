/*
 * Gives callers a handle on one SAS verification. Getters copy the view fields under m_view_mu,
 * while actions lock the weak engine pointer and run a lambda through flow_action, which hands it
 * the VerificationRequest to act on. The protocol steps themselves are done by the engine, not
 * here.
 */
#include "platform/matrix/e2ee/sas_flow.h"

#include <functional>
#include <utility>

#include "platform/matrix/e2ee/sas_flow_protocol.h"
#include "platform/matrix/e2ee/verification.h"

namespace mvx::matrix::e2ee {

SasFlow::SasFlow(std::weak_ptr<Verification> engine, std::string flow_id, DeviceRecipient other)
    : m_engine(std::move(engine)), m_flow_id(std::move(flow_id)), m_other(std::move(other)) {}

// Defined here because destroying m_proto needs the full SasProtocol type, which the header only
// declares.
SasFlow::~SasFlow() = default;

bool SasFlow::we_started() const {
  std::lock_guard g(m_view_mu);
  return m_view_we_started;
}

SasFlow::State SasFlow::state() const {
  std::lock_guard g(m_view_mu);
  return m_state;
}

namespace {
// Cancelled is left out, so strings that were already on show read as empty once the flow is
// cancelled.
bool shows_sas(SasFlow::State s) {
  return s == SasFlow::State::KeysExchanged || s == SasFlow::State::Confirmed || s == SasFlow::State::Done;
}
}  // namespace

std::vector<SasEmojiView> SasFlow::emojis() const {
  std::lock_guard g(m_view_mu);
  if (!shows_sas(m_state)) return {};
  return m_emojis;
}

std::optional<std::array<uint16_t, 3>> SasFlow::decimals() const {
  std::lock_guard g(m_view_mu);
  if (!shows_sas(m_state)) return std::nullopt;
  return m_decimals;
}

std::optional<VerificationCancelInfo> SasFlow::cancel_info() const {
  std::lock_guard g(m_view_mu);
  return m_cancel;
}

namespace {
Status with_engine(const std::weak_ptr<Verification>& weak,
                   const std::function<Status(Verification&)>& action) {
  // The shared pointer is held until the action returns, so the engine cannot be destroyed in the
  // middle of it.
  auto engine = weak.lock();
  if (!engine) return make_error("the verification engine is closed");
  return action(*engine);
}
}  // namespace

Status SasFlow::accept(const Context& ctx) {
  return with_engine(m_engine, [&](Verification& v) {
    return v.flow_action(ctx, *this, [&](VerificationRequest& req) { return v.accept_sas(ctx, req); });
  });
}

Status SasFlow::confirm(const Context& ctx) {
  return with_engine(m_engine, [&](Verification& v) {
    return v.flow_action(ctx, *this, [&](VerificationRequest& req) { return v.confirm_sas(ctx, req); });
  });
}

Status SasFlow::mismatch(const Context& ctx) {
  return with_engine(m_engine, [&](Verification& v) {
    return v.flow_action(ctx, *this, [&](VerificationRequest& req) -> Status {
      // Checked inside the action, so it sees the state at the moment the action runs. state()
      // locks m_view_mu, which is not recursive, so flow_action must not hold that mutex while
      // calling this.
      if (state() == State::Done) return make_error("the verification is already done");
      return v.cancel_request(ctx, req, kCancelMismatchedSas, "The short authentication strings do not match");
    });
  });
}

Status SasFlow::cancel(const Context& ctx) {
  return with_engine(m_engine, [&](Verification& v) {
    return v.flow_action(ctx, *this, [&](VerificationRequest& req) {
      return v.cancel_request(ctx, req, kCancelUser, "The user cancelled the verification");
    });
  });
}

}  // namespace mvx::matrix::e2ee
