// The names of key verification over to-device messages: event types, the SAS method and
// its algorithms, and the cancel codes.
#pragma once

#include <string_view>

#include "platform/runtime/result.h"

namespace mvx::matrix::e2ee {

// Defines the strings that the verification code sends and compares as text, so both sides must
// spell them the same way. An event type marks one step of the exchange, and the algorithm names
// are what the two sides settle on for the SAS. A cancel code travels in the errcode of an Error,
// from the step that failed to the code that cancels the request.
inline constexpr std::string_view kVerificationPrefix = "m.key.verification.";
inline constexpr std::string_view kVerificationRequest = "m.key.verification.request";
inline constexpr std::string_view kVerificationReady = "m.key.verification.ready";
inline constexpr std::string_view kVerificationStart = "m.key.verification.start";
inline constexpr std::string_view kVerificationAccept = "m.key.verification.accept";
inline constexpr std::string_view kVerificationKey = "m.key.verification.key";
inline constexpr std::string_view kVerificationMac = "m.key.verification.mac";
inline constexpr std::string_view kVerificationDone = "m.key.verification.done";
inline constexpr std::string_view kVerificationCancel = "m.key.verification.cancel";

inline constexpr std::string_view kSasMethod = "m.sas.v1";
inline constexpr std::string_view kSasKeyAgreement = "curve25519-hkdf-sha256";
inline constexpr std::string_view kSasHash = "sha256";
inline constexpr std::string_view kSasMacV2 = "hkdf-hmac-sha256.v2";
inline constexpr std::string_view kSasDecimal = "decimal";
inline constexpr std::string_view kSasEmoji = "emoji";

// Cancel codes.
inline constexpr std::string_view kCancelUser = "m.user";
inline constexpr std::string_view kCancelTimeout = "m.timeout";
inline constexpr std::string_view kCancelUnknownTransaction = "m.unknown_transaction";
inline constexpr std::string_view kCancelUnknownMethod = "m.unknown_method";
inline constexpr std::string_view kCancelUnexpectedMessage = "m.unexpected_message";
// The MAC step uses this when the MAC covers none of the keys we know, and also when those keys
// could not be read.
inline constexpr std::string_view kCancelKeyMismatch = "m.key_mismatch";
inline constexpr std::string_view kCancelUserMismatch = "m.user_mismatch";
inline constexpr std::string_view kCancelInvalidMessage = "m.invalid_message";
inline constexpr std::string_view kCancelAccepted = "m.accepted";
inline constexpr std::string_view kCancelMismatchedCommitment = "m.mismatched_commitment";
inline constexpr std::string_view kCancelMismatchedSas = "m.mismatched_sas";

// A failed verification step: `errcode` holds the cancel code to send to the other side.
inline Error verification_error(std::string_view code, std::string message) {
  // The kind is the same for each error made here, so errcode is what tells one failed step from
  // another.
  Error e(ErrorKind::Generic, std::move(message));
  // Copied into a string of its own, so the Error does not depend on the view passed in.
  e.errcode = std::string(code);
  return e;
}

}  // namespace mvx::matrix::e2ee
