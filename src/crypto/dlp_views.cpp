/*
 * Fetches dashboard JSON and audit screenshots from the escrow service. The two JSON reads clamp
 * their count and hand the text on; a screenshot goes through screenshot_answer, which checks
 * status, size cap and PNG header in turn before it encodes the body.
 */
#include "crypto/dlp_views.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "crypto/escrow_client.h"
#include "session/base64.h"

namespace mvx::crypto {

namespace {
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr uint64_t kMaxPixels = 16'000'000;

// The cast to unsigned char comes first because plain char may be signed, and a byte such as 0x80
// would then spread ones over the higher bits. Bytes 00 00 07 80 give 1920; the caller ensures
// that at + 3 is inside.
uint32_t be32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}
}  // namespace

Result<std::string> volq_dlp_summary(const Context& ctx, app::AppState& state, uint32_t days) {
  const uint32_t clamped = std::clamp<uint32_t>(days, 1, 90);
  return dlp_get_json(ctx, state, fmt::format("/v1/dlp/admin-summary?days={}", clamped));
}

Result<std::string> volq_dlp_recent(const Context& ctx, app::AppState& state, uint32_t limit) {
  const uint32_t clamped = std::clamp<uint32_t>(limit, 1, 500);
  return dlp_get_json(ctx, state, fmt::format("/v1/dlp/admin-recent?limit={}", clamped));
}

Status check_png_dimensions(std::string_view b) {
  // The later reads need 24 bytes: 8 of signature, 4 of chunk length, 4 of type, then width at 16
  // and height at 20.
  if (b.size() < 24 || b.substr(0, 8) != kPngSignature || b.substr(12, 4) != "IHDR")
    return make_error("HTTP 200: ответ не похож на PNG");
  const uint32_t width = be32(b, 16);
  const uint32_t height = be32(b, 20);
  if (width == 0 || height == 0) return make_error("HTTP 200: у снимка нулевой размер");
  // Widened to 64 bits, since 65536 × 65536 would wrap to 0 in 32; 4000 × 4000 is exactly the
  // limit and passes.
  if (static_cast<uint64_t>(width) * height > kMaxPixels)
    return make_error(fmt::format("HTTP 200: снимок слишком большой ({}×{} пикселей)", width, height));
  return ok_status();
}

Result<std::string> screenshot_answer(long status, const std::string& body, std::optional<uint64_t> over_cap) {
  if (status < 200 || status > 299) return make_error(fmt::format("HTTP {}", status));
  // A value in over_cap means the cap was passed; above 0 it is a size fit to show, while 0 leads
  // to the message without a number.
  if (over_cap && *over_cap > 0)
    return make_error(fmt::format("HTTP 200: снимок слишком большой ({} Б)", *over_cap));
  if (over_cap) return make_error("HTTP 200: снимок слишком большой");
  if (body.empty()) return make_error("HTTP 200: пустой ответ");
  MVX_TRY(check_png_dimensions(body));
  return "data:image/png;base64," + session::base64_encode(body);
}

Result<std::string> volq_dlp_screenshot(const Context& ctx, app::AppState& state, uint64_t audit_id) {
  auto auth = MVX_TRY(escrow_auth(state));
  auto answer = MVX_TRY(escrow_get_capped(ctx, auth.token, fmt::format("/v1/dlp/screenshot/{}", audit_id),
                                          kDlpReadTimeout, kScreenshotCap));
  return screenshot_answer(answer.status, answer.body, answer.over_cap);
}

}  // namespace mvx::crypto
