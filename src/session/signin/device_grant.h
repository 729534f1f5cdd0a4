// The device-grant sign-in: qr_begin asks the auth server for a device code and shows its
// verification URL as a QR code; qr_poll exchanges the code for tokens once the user approved
// the sign-in in a browser, and installs the signed-in client.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session::signin {

inline constexpr std::string_view kNoPendingQr = "нет ожидающего QR-входа";

// {"verificationUrl", "userCode", "qrSvg"}.
Result<nlohmann::ordered_json> qr_begin(const Context& ctx, app::AppHandle& app);
// "ok", "pending", "denied", "expired", "cancelled" or "error: <code>".
Result<std::string> qr_poll(const Context& ctx, app::AppHandle& app);

}  // namespace mvx::session::signin
