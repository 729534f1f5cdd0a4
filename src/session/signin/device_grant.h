// The device-grant sign-in: qr_begin asks the auth server for a device code and shows its
// verification URL as a QR code; qr_poll exchanges the code for tokens once the user approved
// the sign-in in a browser, and installs the signed-in client.
#pragma once

#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "session/signin/signin_common.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session::signin {

inline constexpr std::string_view kNoPendingQr = "нет ожидающего QR-входа";

// {"verificationUrl", "userCode", "qrSvg"}.
Result<nlohmann::ordered_json> qr_begin(const Context& ctx, app::AppHandle& app);
// "ok", "pending", "denied", "expired", "cancelled" or "error: <code>".
Result<std::string> qr_poll(const Context& ctx, app::AppHandle& app);

// The clock the poll interval and the code's expiry are measured on: the steady clock unless
// a test installs its own to step through the server's timings; an empty function restores it.
using GrantClock = std::function<std::chrono::steady_clock::time_point()>;
void set_device_grant_clock(GrantClock clock);

}  // namespace mvx::session::signin
