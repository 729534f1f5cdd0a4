// Self-verification by emoji comparison (SAS), driven by the UI's ticks.
//
//   start_self_verification → verification_sas_state (tick, again and again) →
//   confirm_verification once the emojis match (or cancel_verification)
//
// The request sent by start_self_verification and the SAS flow of it live in the state's
// `verification_request` and `sas_flow` slots; starting and accepting SAS happen inside
// ticks. Requests other devices start are never taken in. The protocol itself is the
// engine's (e2ee::Verification).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/matrix/e2ee/sas_flow.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::crypto {

Status start_self_verification(const Context& ctx, app::AppHandle& app);
Result<nlohmann::ordered_json> verification_sas_state(const Context& ctx, app::AppHandle& app);
Status confirm_verification(const Context& ctx, app::AppHandle& app);
Status cancel_verification(const Context& ctx, app::AppHandle& app);
Result<std::string> own_verification_state(const Context& ctx, app::AppHandle& app);
Result<bool> accept_incoming_verification(app::AppHandle& app);

// VerificationStateDto of a phase, its emojis and (cancelled requests only) the cancel code.
nlohmann::ordered_json verification_state_dto(std::string_view phase, const nlohmann::ordered_json& emojis,
                                              const std::optional<std::string>& error);
// The phase and emojis of one flow.
nlohmann::ordered_json sas_state_to_dto(const matrix::e2ee::SasFlow& flow);
// The phase of a flow's state given whether it shows emojis.
std::string_view sas_phase(matrix::e2ee::SasFlow::State state, bool has_emojis);

}  // namespace mvx::crypto
