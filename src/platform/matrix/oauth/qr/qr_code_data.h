// The data of a sign-in QR code: which side shows it, that side's ephemeral Curve25519 key
// and the rendezvous URL (plus the homeserver's name when a signed-in device shows it).
//
// Binary layout: "MATRIX", version 0x02, intent (0x03: a new device shows it, 0x04: a
// signed-in device shows it; 0x00 to 0x02 are the modes of verification QR codes), 32 key bytes, the URL as a big-endian u16 length and UTF-8
// bytes, and for intent 0x01 the server name in the same form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/matrix/oauth/encoding.h"
#include "platform/runtime/result.h"

namespace mvx::matrix::oauth {

using PublicKey = std::array<uint8_t, 32>;

enum class QrIntent : uint8_t { Login = 0x03, Reciprocate = 0x04 };

struct QrCodeData {
  QrIntent intent = QrIntent::Login;
  PublicKey public_key{};
  std::string rendezvous_url;
  std::optional<std::string> server_name;  // intent Reciprocate only

  Result<Bytes> to_bytes() const;
  static Result<QrCodeData> from_bytes(const Bytes& bytes);
  bool operator==(const QrCodeData&) const = default;
};

}  // namespace mvx::matrix::oauth
