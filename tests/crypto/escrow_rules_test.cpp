// The escrow client's and DLP views' rules without a server: request shapes, Retry-After,
// the room-key answer's flags, report paths, the screenshot checks and the device order.
#include <string>

#include <gtest/gtest.h>

#include "crypto/devices.h"
#include "crypto/dlp_views.h"
#include "crypto/escrow_client.h"

namespace mvx::crypto {
namespace {

// The table implies the limits: a room id starts with "!" and is 5 to 255 bytes long, a session id
// is 1 to 128 characters of either base64 alphabet, "=" included. Each refused row breaks one of
// the two ids and keeps the other valid, so a failure points to one check.
TEST(EscrowRules, RoomKeyRequestShapes) {
  struct Case {
    std::string room, session;
    bool room_ok, session_ok;
  };
  const std::string s128(128, 'A');
  const Case cases[] = {
      {"!abc", "s", false, true},                   // 4 bytes
      {"!abcd", "s", true, true},                   // 5 bytes
      {"abcde", "s", false, true},                  // no "!"
      {"!" + std::string(254, 'x'), s128, true, true},
      {"!" + std::string(255, 'x'), "s", false, true},  // 256 bytes
      {"!abcd", "", true, false},
      {"!abcd", s128 + "A", true, false},
      {"!abcd", "a.b", true, false},
      {"!abcd", "ключ", true, false},
      {"!abcd", "Az09+/=-_", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(room_id_shape_ok(c.room), c.room_ok) << c.room.size();
    EXPECT_EQ(session_id_shape_ok(c.session), c.session_ok) << c.session;
  }
  // "$" and 43 characters is accepted, and one character fewer is not. The ":x" id is also 44
  // characters in total, so it fails for its form and not for its length.
  EXPECT_TRUE(event_id_shape_ok("$" + std::string(43, 'a')));
  EXPECT_FALSE(event_id_shape_ok("$" + std::string(42, 'a')));
  EXPECT_FALSE(event_id_shape_ok("$" + std::string(41, 'a') + ":x"));
}

// The header counts seconds and the result is in milliseconds. An unreadable value gives no result
// at all, which keeps it apart from "0", a real wait of zero.
TEST(EscrowRules, RetryAfterSecondsOnly) {
  EXPECT_EQ(retry_after_ms_of("7"), 7000u);
  EXPECT_EQ(retry_after_ms_of(" +7\t"), 7000u);
  EXPECT_EQ(retry_after_ms_of("0"), 0u);
  // The number still fits 64 bits, but multiplying it by 1000 does not, so the result is held at
  // the maximum. One more, on the next line, no longer parses and gives nothing.
  EXPECT_EQ(retry_after_ms_of("18446744073709551615"), UINT64_MAX);  // saturates
  EXPECT_EQ(retry_after_ms_of("18446744073709551616"), std::nullopt);  // not 64-bit
  EXPECT_EQ(retry_after_ms_of("Wed, 21 Oct 2026 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(retry_after_ms_of("-1"), std::nullopt);
  EXPECT_EQ(retry_after_ms_of("1.5"), std::nullopt);
  EXPECT_EQ(retry_after_ms_of(""), std::nullopt);
  // A trailing tab was accepted above, but another control character after the digits spoils the
  // value.
  EXPECT_EQ(retry_after_ms_of("7\x01"), std::nullopt);
}

// The flags come from the status and the body text together, with letter case ignored. The same
// "backup inject failed" text sets backup_unusable under 503 and not under 500, and a 404 is a
// denial only when its text says the key does not cover the event.
TEST(EscrowRules, RoomKeyAnswerFlags) {
  struct Case {
    long status;
    std::optional<std::string> retry_after, body;
    bool denied, session_level, backup_unusable;
    // Empty when no wait is expected: the header is missing, it holds a date, or the status is
    // 500, where "7" is ignored although 429 turns it into 7000.
    std::optional<uint64_t> retry_ms;
  };
  const Case cases[] = {
      {200, {}, {}, false, false, false, {}},
      {403, {}, "Event PreDates Membership", true, true, false, {}},
      {403, {}, "", true, false, false, {}},
      {403, {}, "NOT AUTHORIZED FOR ROOM", true, true, false, {}},
      {404, {}, "key does not cover event", true, false, false, {}},
      {404, {}, "no such session", false, false, false, {}},
      {503, {}, "Backup Inject Failed: backup-none", false, false, true, {}},
      {503, {}, "backup-none", false, false, false, {}},
      {503, "3", "backup inject failed: backup unusable", false, false, true, 3000},
      {429, "7", {}, false, false, false, 7000},
      {429, "Wed, 21 Oct 2026 07:28:00 GMT", {}, false, false, false, {}},
      {500, "7", "backup inject failed: backup-none", false, false, false, {}},
  };
  for (const auto& c : cases) {
    auto dto = room_key_answer(c.status, c.retry_after, c.body);
    EXPECT_EQ(dto.ok, c.status >= 200 && c.status < 300) << c.status;
    EXPECT_EQ(dto.denied, c.denied) << c.status << " " << c.body.value_or("");
    EXPECT_EQ(dto.session_level, c.session_level) << c.status << " " << c.body.value_or("");
    EXPECT_EQ(dto.backup_unusable, c.backup_unusable) << c.status << " " << c.body.value_or("");
    EXPECT_EQ(dto.retry_after_ms, c.retry_ms) << c.status;
  }
  // Comparing the dumped text fixes the key names and their order as well as the values.
  EXPECT_EQ(room_key_answer(429, "7", {}).to_json().dump(),
            R"({"ok":false,"status":429,"denied":false,"sessionLevel":false,"retryAfterMs":7000,"backupUnusable":false})");
}

// Normalising only adds the leading slash and grants nothing: "" becomes "/", which is refused
// below. The allowed paths match exactly, so a trailing slash, capitals or a query are each enough
// for a refusal.
TEST(EscrowRules, ReportPaths) {
  EXPECT_EQ(normalise_report_path("v1/utd"), "/v1/utd");
  EXPECT_EQ(normalise_report_path(""), "/");
  EXPECT_TRUE(report_path_allowed(normalise_report_path("v1/utd")));
  for (const char* p : {"/v1/utd", "/v1/dlp", "/v1/beacon", "/v1/logout", "/v1/events", "/v1/crash", "/v1/usage"})
    EXPECT_TRUE(report_path_allowed(p)) << p;
  for (const char* p : {"/v1/utd/", "/V1/UTD", "/v1/utd?x=1", "/", "/v1/enroll", "/v1/recover"})
    EXPECT_FALSE(report_path_allowed(p)) << p;
}

// Builds the first 29 bytes of a PNG: signature (8), chunk length and "IHDR" (8), width and height
// (8), then five zero bytes.
std::string png_header(uint32_t w, uint32_t h) {
  // The explicit lengths matter because the second literal begins with a zero byte, where a plain
  // C string would end.
  std::string b = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8);
  // PNG stores numbers with the highest byte first, hence the shifts from 24 down to 0.
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
  return b + std::string(5, '\0');
}

TEST(EscrowRules, ScreenshotChecks) {
  EXPECT_TRUE(check_png_dimensions(png_header(4000, 4000)).ok());
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The first row stops at 23 bytes, one short of the end of the height. In the last row a product
  // taken in 32 bits would wrap to 1 and look tiny.
  const Case cases[] = {
      {png_header(2, 2).substr(0, 23), "HTTP 200: ответ не похож на PNG"},
      {std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0\xff\xdb\0\x43\0", 26), "HTTP 200: ответ не похож на PNG"},
      {[] { auto b = png_header(2, 2); b[12] = 'X'; return b; }(), "HTTP 200: ответ не похож на PNG"},
      {png_header(0, 5), "HTTP 200: у снимка нулевой размер"},
      {png_header(5, 0), "HTTP 200: у снимка нулевой размер"},
      {png_header(4001, 4000), "HTTP 200: снимок слишком большой (4001×4000 пикселей)"},
      {png_header(0xffffffff, 0xffffffff), "HTTP 200: снимок слишком большой (4294967295×4294967295 пикселей)"},
  };
  for (const auto& c : cases) {
    auto s = check_png_dimensions(c.bytes);
    ASSERT_FALSE(s.ok()) << c.error;
    EXPECT_EQ(s.error().message, c.error);
  }
  // The status alone for a refusal; the size texts; an empty body.
  EXPECT_EQ(screenshot_answer(403, "forbidden body", {}).error().message, "HTTP 403");
  // 4194305 is one byte more than 4 MiB. With 0, on the next line, the answer is still "too large"
  // but names no size.
  EXPECT_EQ(screenshot_answer(200, "", 4194305).error().message, "HTTP 200: снимок слишком большой (4194305 Б)");
  EXPECT_EQ(screenshot_answer(200, "", 0).error().message, "HTTP 200: снимок слишком большой");
  EXPECT_EQ(screenshot_answer(200, "", {}).error().message, "HTTP 200: пустой ответ");
  auto ok = screenshot_answer(200, png_header(1, 1), {});
  ASSERT_TRUE(ok.ok());
  // The base64 prefix is the eight signature bytes, so the image was encoded from its first byte.
  EXPECT_TRUE(ok->starts_with("data:image/png;base64,iVBORw0KGgo")) << *ok;
}

// The expected order is 900, 500, 500, then the device with no time, although that one comes first
// in the input.
TEST(EscrowRules, DevicesMostRecentFirstStable) {
  std::vector<matrix::Device> devices = {
      {"NEVER", std::nullopt, std::nullopt, std::nullopt},
      {"A", "Laptop", "10.0.0.1", 500},
      {"B", "Phone", "10.0.0.2", 900},
      {"C", std::nullopt, "10.0.0.3", 500},
  };
  auto dto = devices_dto(devices);
  ASSERT_EQ(dto.size(), 4u);
  EXPECT_EQ(dto[0]["device_id"], "B");
  EXPECT_EQ(dto[1]["device_id"], "A");  // equal times keep the server's order
  EXPECT_EQ(dto[2]["device_id"], "C");
  EXPECT_EQ(dto[3].dump(), R"({"device_id":"NEVER","display_name":null,"last_seen_ts":null,"last_seen_ip":null})");
}

}  // namespace
}  // namespace mvx::crypto
