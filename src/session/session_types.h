// Types of the session subsystem that the application state holds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <memory>
#include <string>

#include "platform/matrix/client_fwd.h"
#include "platform/matrix/oauth/qr/check_code.h"
#include "session/securekv.h"  // SecureKv, the encrypted per-user key-value store

namespace mvx::session {

struct PendingBrowserLogin;

// The device-grant sign-in in progress (session/signin/device_grant.h): what qr_poll needs to
// exchange the device code, and the empty client of qr_begin, kept only so that its store
// stays open until the poll takes the entry.
struct PendingQr {
  std::string client_id;
  std::string device_code;  // secret: never logged
  std::shared_ptr<matrix::Client> client;
  uint64_t epoch = 0;
  // The token endpoint of the server metadata, and the polling rules of the device
  // authorization answer (RFC 8628): the interval between polls, grown by 5 s on each
  // "slow_down", the earliest next poll and when the device code expires.
  std::string token_endpoint;
  std::chrono::milliseconds interval{5000};
  std::chrono::steady_clock::time_point next_poll_at{};
  std::chrono::steady_clock::time_point expires_at = std::chrono::steady_clock::time_point::max();
};

// The browser OpenID Connect sign-in in progress, with the session epoch it started under.
struct PendingOauth {
  uint64_t auth_epoch = 0;
  std::string state;  // the OAuth state of the authorization URL
  // What finish_login needs to exchange the code (PKCE verifier, client id, metadata); owned
  // by the browser sign-in (session/signin/browser.h).
  std::shared_ptr<const PendingBrowserLogin> login;
};

// Where the QR sign-in of a signed-in device receives the check code.
using CheckCodeSender = matrix::oauth::SharedCheckCodeSender;

using StoreKey = std::array<uint8_t, 32>;

}  // namespace mvx::session
