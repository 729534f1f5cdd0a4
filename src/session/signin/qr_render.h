// The QR codes the sign-ins show, as SVG, and the device id of the device-grant sign-in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/result.h"

namespace mvx::session::signin {

// Error-correction level M, version chosen by the encoder, a quiet zone of 4 modules, square
// modules of ceil(240 / (modules + 8)) pixels (at least 1), "#0b1320" on "#ffffff". The
// encoder's error text when the data does not fit any version.
Result<std::string> render_qr_bytes(std::string_view text);
Result<std::string> render_qr_data(const std::vector<uint8_t>& bytes);

// 12 characters of "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789": the base-36 digits of the wall
// clock in nanoseconds, least significant first (not random: two calls in the same
// nanosecond agree).
std::string gen_device_id();
std::string device_id_from_nanos(unsigned __int128 t);

}  // namespace mvx::session::signin
