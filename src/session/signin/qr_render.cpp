/*
 * Draws QR codes as SVG text and derives device ids from the clock. Both render functions clear
 * errno, encode at level M in the smallest version that fits, and leave it to to_svg to report a
 * failure from errno or to draw and free the code.
 */
#include "session/signin/qr_render.h"

#include <qrencode.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace mvx::session::signin {

namespace {

constexpr int kQuiet = 4;
constexpr int kMinSide = 240;

Result<std::string> to_svg(QRcode* code) {
  if (!code) {
    int err = errno;
    if (err == ERANGE) return make_error("QR: data too long for any QR version");
    return make_error(fmt::format("QR: encoding failed ({})", std::strerror(err)));
  }
  const int modules = code->width;
  const int total = modules + 2 * kQuiet;
  // Rounded up so the side reaches kMinSide: 21 modules give total 29, scale 268 / 29 = 9 and side
  // 261.
  const int scale = std::max(1, (kMinSide + total - 1) / total);
  const int side = total * scale;
  std::string path;
  path.reserve(static_cast<size_t>(modules) * modules * 4);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Bit 0 of a module's byte marks it dark; the other bits are encoder bookkeeping.
      if (code->data[y * modules + x] & 1)
        path += fmt::format("M{} {}h{}v{}h-{}z", (x + kQuiet) * scale, (y + kQuiet) * scale, scale, scale, scale);
    }
  }
  QRcode_free(code);
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" "
      "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
      "<path fill=\"#0b1320\" d=\"{1}\"/></svg>",
      side, path);
}

}  // namespace

Result<std::string> render_qr_bytes(std::string_view text) {
  // A C string would end at the first NUL, so such text is encoded as plain bytes.
  if (text.find('\0') != std::string_view::npos)
    return render_qr_data(std::vector<uint8_t>(text.begin(), text.end()));
  // The encoder picks the modes (numeric, alphanumeric, 8-bit) segment by segment.
  std::string s(text);
  errno = 0;
  return to_svg(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
}

Result<std::string> render_qr_data(const std::vector<uint8_t>& bytes) {
  errno = 0;
  return to_svg(QRcode_encodeData(static_cast<int>(bytes.size()), bytes.data(), 0, QR_ECLEVEL_M));
}

// Writes 12 base-36 digits, lowest first: 37 gives "BBAAAAAAAAAA". Higher digits are dropped.
std::string device_id_from_nanos(unsigned __int128 t) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (int i = 0; i < 12; ++i) {
    out.push_back(kAlphabet[static_cast<size_t>(t % 36)]);
    t /= 36;
  }
  return out;
}

std::string gen_device_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before 1970 counts as 0 instead of wrapping to a huge unsigned value.
  return device_id_from_nanos(ns > 0 ? static_cast<unsigned __int128>(ns) : 0);
}

}  // namespace mvx::session::signin
