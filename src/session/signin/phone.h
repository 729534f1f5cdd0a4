// The phone sign-in: phone_login_start has the workspace backend send a one-time code;
// phone_login_verify checks it and signs in, keeping the sticky phone device (the client store
// and with it the device's encryption state) when the same user and device sign in again.
//
// The backend is the mail and workspace backend (setting "mailOrigin"), paths
// "/v1/auth/phone/login/start" and "/v1/auth/phone/login/verify", JSON without a bearer.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/matrix/client_fwd.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session::signin {

inline constexpr std::string_view kNoNetwork = "Нет связи. Проверьте интернет. ({})";
// Added to the answer of a verify that failed after a device was made for it, when ending
// that device did not work either (followed by the reason).
inline constexpr std::string_view kDeviceLeft = "Устройство, созданное для этого входа, не удалось завершить:";

using Identity = std::pair<std::string, std::string>;  // user id, device id

// The PhoneStartDto of the backend's start answer (status 200 with a "verification_ref").
nlohmann::ordered_json phone_start_dto(const nlohmann::json& answer);

Result<nlohmann::ordered_json> phone_login_start(const Context& ctx, app::AppHandle& app, const std::string& phone);
// The homeserver is resolved (discovery) before the backend is asked, and every request with
// the new credentials goes there. When the sign-in fails after the backend answered
// credentials (or the login token was exchanged), the device made for it is logged out with
// its own token — unless it is the sticky device — and when that fails the answer ends with
// kDeviceLeft and the reason.
Status phone_login_verify(const Context& ctx, app::AppHandle& app, const std::string& verification_ref,
                          const std::string& code, const std::optional<std::string>& device_name);

// The sticky phone device when it may be reused now (see phone.cpp for the rules); deletes
// a sticky file that no longer applies.
std::optional<Identity> sticky_reuse_eligible(app::AppHandle& app);
// {"device_id":"…","user_id":"…"} into "phone-device-id.json"; failures are logged.
void save_sticky_phone_device(app::AppHandle& app, const std::string& user_id, const std::string& device_id);

// Tears the previous session down and builds the client for the phone sign-in. `signed_in`
// is the identity that actually signed in (from the homeserver); the store is kept only when
// it is the sticky device's, the stored session names it too and no "pending-logout" marker
// exists. Otherwise the stored session, the store, the sticky file and the previous user's
// mail cache go. The caller holds auth_lock and has moved AUTH_EPOCH to `epoch`.
Result<std::shared_ptr<matrix::Client>> phone_prepare_client(const Context& ctx, app::AppHandle& app, uint64_t epoch,
                                                            const std::optional<Identity>& sticky,
                                                            const Identity& signed_in);

}  // namespace mvx::session::signin
