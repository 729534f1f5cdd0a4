/*
 * Drives an emoji verification as a state machine that the UI polls: each tick reads where things
 * stand, takes at most the next step and returns a phase. Two locked slots in the app state carry
 * the run between calls, first the request and then the SAS flow that grows out of it; once a flow
 * is stored, ticks answer from it alone. Starting empties both slots before it sends, confirming
 * acts on the stored flow, and cancelling empties both. Apart from this run, the device's own
 * verification state is read straight from the engine.
 */
#include "crypto/self_verification.h"

#include <iostream>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "platform/matrix/e2ee/encryption.h"
#include "platform/matrix/e2ee/verification.h"
#include "session/client_access.h"
#include "sync/encryption_slot.h"

namespace mvx::crypto {

namespace e2ee = matrix::e2ee;
using OJson = nlohmann::ordered_json;

namespace {

Result<sync::EncryptionPtr> engine_of(const Context& ctx, app::AppHandle& app) {
  auto [nonce, client] = MVX_TRY(session::client_from_with_nonce(app.state()));
  return sync::encryption_for(ctx, app.state(), nonce, client);
}

OJson idle() { return verification_state_dto("idle", OJson::array(), std::nullopt); }

}  // namespace

// All three members are present each time, with error null when there is none. A request cancelled
// with "m.user" gives {"phase":"cancelled","emojis":[],"error":"m.user"}, in that order because
// the JSON type keeps insertion order.
OJson verification_state_dto(std::string_view phase, const OJson& emojis, const std::optional<std::string>& error) {
  OJson j;
  j["phase"] = std::string(phase);
  j["emojis"] = emojis;
  j["error"] = error ? OJson(*error) : OJson(nullptr);
  return j;
}

// Exchanged keys without emojis still count as "sas_started", so the UI does not ask for a
// comparison with nothing to show. Confirmed keeps "emojis_ready", because the flow is not
// finished until it reaches Done.
std::string_view sas_phase(e2ee::SasFlow::State state, bool has_emojis) {
  using S = e2ee::SasFlow::State;
  switch (state) {
    case S::Created:
    case S::Started:
    case S::Accepted: return "sas_started";
    case S::KeysExchanged: return has_emojis ? "emojis_ready" : "sas_started";
    case S::Confirmed: return "emojis_ready";
    case S::Done: return "done";
    case S::Cancelled: return "cancelled";
  }
  return "sas_started";
}

// The emojis are collected first because the phase depends on whether there are any.
OJson sas_state_to_dto(const e2ee::SasFlow& flow) {
  auto emojis = OJson::array();
  for (const auto& e : flow.emojis()) {
    OJson one;
    one["symbol"] = e.symbol;
    one["description"] = e.description;
    emojis.push_back(std::move(one));
  }
  const auto phase = sas_phase(flow.state(), !emojis.empty());
  return verification_state_dto(phase, emojis, std::nullopt);
}

// The old run is cleared before the new one is attempted, so a failure further down leaves the
// slots empty and ticks answer "idle" instead of showing the earlier run.
Status start_self_verification(const Context& ctx, app::AppHandle& app) {
  auto client = MVX_TRY(session::client_from(app.state()));
  if (!client->user_id()) return make_error("нет user_id");
  auto& state = app.state();
  {
    // A leftover flow would hide the new request, since ticks look at this slot first. Each block
    // ends its lock before the next one is taken.
    auto flow = MVX_TRY(state.sas_flow.lock(ctx));
    // The result is ignored: the old run is given up here whether or not its cancel gets through.
    if (auto old = std::move(*flow)) (void)old->cancel(ctx);
    flow->reset();
  }
  {
    auto request = MVX_TRY(state.verification_request.lock(ctx));
    if (auto old = std::move(*request)) (void)old->cancel(ctx);
    request->reset();
  }
  auto engine = MVX_TRY(engine_of(ctx, app));
  auto identity = engine->cross_signing().own_identity(ctx);
  if (!identity) {
    std::cerr << "[verify] get_user_identity FAILED: " << identity.error().message << "\n";
    return std::move(identity).error();
  }
  // The lookup worked but found no identity, which is kept apart from a failed lookup above.
  if (!identity->has_value()) return make_error("своя cross-signing identity не найдена (не опубликована?)");
  auto sent = engine->verification().request_self_verification(ctx);
  if (!sent) {
    std::cerr << "[verify] request_verification FAILED: " << sent.error().message << "\n";
    return std::move(sent).error();
  }
  std::cerr << "[verify] self-verification request отправлен (flow_id=" << (*sent)->flow_id() << ")\n";
  // Locked only once the request is out, so ticks are not held up while it is being sent.
  auto request = MVX_TRY(state.verification_request.lock(ctx));
  *request = std::move(*sent);
  return ok_status();
}

// One tick. Temporary trouble while starting SAS is answered with a phase, not an error, so the UI
// simply asks again.
Result<OJson> verification_sas_state(const Context& ctx, app::AppHandle& app) {
  MVX_TRY(session::client_from(app.state()));
  auto& state = app.state();
  {
    auto flow = MVX_TRY(state.sas_flow.lock(ctx));
    if (*flow) return sas_state_to_dto(**flow);
  }
  std::shared_ptr<e2ee::VerificationRequest> request;
  {
    auto slot = MVX_TRY(state.verification_request.lock(ctx));
    if (!*slot) return idle();
    // Copying the pointer lets the lock go before any slow step, and keeps the request alive if a
    // cancel empties the slot meanwhile.
    request = *slot;
  }
  auto store_flow = [&](std::shared_ptr<e2ee::SasFlow> flow) -> Result<OJson> {
    // Built before the flow is moved into the slot, as the local pointer is empty after that.
    OJson answer = sas_state_to_dto(*flow);
    auto slot = MVX_TRY(state.sas_flow.lock(ctx));
    *slot = std::move(flow);
    return answer;
  };
  using S = e2ee::VerificationRequest::State;
  switch (request->state()) {
    case S::Created:
    // Until the request is Ready there is nothing to compare, so a sent request still shows as
    // "idle".
    case S::Requested: return idle();
    case S::Ready: {
      {
        // Read again because a cancel or a new start may have changed the slot since the first
        // look. An empty slot means no SAS is started for a dropped request; a replaced one means
        // the new request is used.
        auto slot = MVX_TRY(state.verification_request.lock(ctx));
        if (!*slot) return verification_state_dto("sas_started", OJson::array(), std::nullopt);
        request = *slot;
      }
      auto started = request->start_sas(ctx);
      // The request stays in its slot and no flow is stored, so the next tick comes back here and
      // tries again.
      if (!started) {
        std::cerr << "[verify] start_sas warn (повторим на след. тике): " << started.error().message << "\n";
        return verification_state_dto("sas_started", OJson::array(), std::nullopt);
      }
      if (!*started) return verification_state_dto("sas_started", OJson::array(), std::nullopt);
      return store_flow(std::move(*started));
    }
    case S::Transitioned: {
      // The request has already become a flow without start_sas being called here, so this side
      // accepts it. Once stored, later ticks end at the flow's slot and do not get here again.
      auto flow = request->sas();
      if (!flow) return verification_state_dto("sas_started", OJson::array(), std::nullopt);
      if (Status s = flow->accept(ctx); !s) std::cerr << "[verify] sas.accept() warn: " << s.error().message << "\n";
      return store_flow(std::move(flow));
    }
    case S::Done: return verification_state_dto("done", OJson::array(), std::nullopt);
    case S::Cancelled: {
      auto info = request->cancel_info();
      // The plain cancel code ("m.user"), as every other text reaches the UI.
      return verification_state_dto("cancelled", OJson::array(), info ? std::optional(info->code) : std::nullopt);
    }
  }
  return idle();
}

// The lock is held throughout, so a cancel cannot empty the slot in the middle. The flow stays
// stored afterwards, because success here means only that this side confirmed; ticks must still
// see it reach Done.
Status confirm_verification(const Context& ctx, app::AppHandle& app) {
  MVX_TRY(session::client_from(app.state()));
  auto flow = MVX_TRY(app.state().sas_flow.lock(ctx));
  if (!*flow) return make_error("нет активной SAS-верификации");
  Status s = (*flow)->confirm(ctx);
  if (!s) {
    std::cerr << "[verify] confirm FAILED: " << s.error().message << "\n";
    return s;
  }
  std::cerr << "[verify] SAS confirmed (MAC отправлен)\n";
  return ok_status();
}

// Each slot is emptied under its lock and the cancel sent after the lock is released, so ticks do
// not wait for it. Failed cancels are ignored, and with nothing running the answer is still
// success.
Status cancel_verification(const Context& ctx, app::AppHandle& app) {
  MVX_TRY(session::client_from(app.state()));
  std::shared_ptr<e2ee::SasFlow> flow;
  {
    auto slot = MVX_TRY(app.state().sas_flow.lock(ctx));
    flow = std::move(*slot);
    slot->reset();
  }
  if (flow) (void)flow->cancel(ctx);
  std::shared_ptr<e2ee::VerificationRequest> request;
  {
    auto slot = MVX_TRY(app.state().verification_request.lock(ctx));
    request = std::move(*slot);
    slot->reset();
  }
  if (request) (void)request->cancel(ctx);
  std::cerr << "[verify] verification cancelled / cleared\n";
  return ok_status();
}

// Judges by whether this device is cross-signed.
Result<std::string> own_verification_state(const Context& ctx, app::AppHandle& app) {
  auto [nonce, client] = MVX_TRY(session::client_from_with_nonce(app.state()));
  auto user = client->user_id();
  if (!user) return make_error("нет user_id");
  auto device = client->device_id();
  if (!device) return make_error("нет device_id");
  auto engine = MVX_TRY(sync::encryption_for(ctx, app.state(), nonce, client));
  // Used when a lookup fails, not when it finds nothing. Its own failure becomes Unknown, so the
  // caller gets a state name instead of an error.
  auto fallback = [&]() -> std::string {
    auto observed = engine->cross_signing().own_verification_state(ctx);
    return std::string(e2ee::own_verification_state_name(observed ? *observed : e2ee::OwnVerificationState::Unknown));
  };
  auto found = engine->machine().device(ctx, user->str(), *device);
  if (!found) return fallback();
  // The engine answered but does not know this device, so there is no signature to judge.
  if (!found->has_value()) return std::string("unknown");
  auto signed_ = engine->cross_signing().device_cross_signed(ctx, **found);
  if (!signed_) return fallback();
  return std::string(*signed_ ? "verified" : "unverified");
}

// Accepts nothing: the answer is false with a client and an error without one.
Result<bool> accept_incoming_verification(app::AppHandle& app) {
  MVX_TRY(session::client_from(app.state()));
  return false;
}

}  // namespace mvx::crypto
