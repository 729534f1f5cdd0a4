// A signed-in device of our own for the QR sign-in tests: it scans the new device's code,
// sets up the secure channel, shows (hands the test) the check code, offers the device
// authorization grant, approves the new device at the auth stand-in as its user, waits for
// the new device's success and sends a secrets bundle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/matrix/json_util.h"
#include "platform/matrix/oauth/encoding.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "session/signin/support/standin.h"

namespace mvx::testutil {

struct QrCounterpartOptions {
  std::string user{};                         // localpart that approves the sign-in
  std::optional<std::string> offered_homeserver{};  // default: the stack's server name
  bool decline = false;                       // answer the new device's protocol with m.login.declined
  bool deny_at_server = false;                // deny the device code at the stand-in
  bool send_secrets = true;
};

struct QrCounterpartResult {
  uint8_t check_code = 0;
  matrix::Json protocol;    // the new device's m.login.protocol message
  bool success_seen = false;
};

// `on_check_code` receives the code this device "shows" once the channel is up.
Result<QrCounterpartResult> run_qr_counterpart(const Context& ctx, const DelegatedStack& stack,
                                               const matrix::oauth::Bytes& qr_data,
                                               const QrCounterpartOptions& options,
                                               const std::function<void(uint8_t)>& on_check_code);

}  // namespace mvx::testutil
