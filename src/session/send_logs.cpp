/*
 * Delivers a log text, with an optional screenshot, over one of two routes. send_logs builds the
 * header from the current client and, if that client has an access token, first tries
 * deliver_via_volq; a true result ends the call. Otherwise it takes the support room from the
 * settings, joins it if needed, settles how attachments are encrypted, and posts header, text and
 * screenshot in that order. A failure up to and including the text file ends the call with an
 * error, while a screenshot failure is only logged.
 */
#include "session/send_logs.h"

#include <atomic>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/build_info.h"
#include "app/file_util.h"
#include "platform/http/http.h"
#include "platform/matrix/client.h"
#include "platform/matrix/media.h"
#include "platform/matrix/room_actions.h"
#include "platform/settings/settings.h"
#include "session/base64.h"
#include "session/client_access.h"

namespace mvx::session {

namespace {

constexpr std::string_view kSupportRoomNotReady = "шифрование ещё не готово — отправка отменена";

// The clock part separates runs and the process-wide counter separates calls within one
// millisecond. Each event needs its own id, because a Matrix homeserver treats a repeated
// transaction id as a resend and posts nothing new.
std::string next_txn() {
  static std::atomic<uint64_t> seq{0};
  return fmt::format("mvxlogs{}-{}", app::unix_millis_now(), seq.fetch_add(1) + 1);
}

// Removes ASCII and Unicode white space (the code points a Base64 text may be wrapped with).
std::string strip_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) continue;
    // UTF-8 for U+0085 and U+00A0. The length test comes first so that a lead byte at the very end
    // is not read past; the extra step plus the loop's own step skips both bytes.
    if (c == 0xC2 && i + 1 < s.size() && (uint8_t(s[i + 1]) == 0x85 || uint8_t(s[i + 1]) == 0xA0)) {
      ++i;
      continue;
    }
    // UTF-8 for U+1680.
    if (c == 0xE1 && i + 2 < s.size() && uint8_t(s[i + 1]) == 0x9A && uint8_t(s[i + 2]) == 0x80) {
      i += 2;
      continue;
    }
    if (c == 0xE2 && i + 2 < s.size()) {
      uint8_t b1 = uint8_t(s[i + 1]), b2 = uint8_t(s[i + 2]);
      // In well-formed UTF-8 these are U+2000 to U+200A, U+2028, U+2029, U+202F and, after 0x81,
      // U+205F.
      if ((b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) || (b1 == 0x81 && b2 == 0x9F)) {
        i += 2;
        continue;
      }
    }
    // UTF-8 for U+3000.
    if (c == 0xE3 && i + 2 < s.size() && uint8_t(s[i + 1]) == 0x80 && uint8_t(s[i + 2]) == 0x80) {
      i += 2;
      continue;
    }
    // Other bytes stay, even those outside the Base64 alphabet, so the decoder still gets to
    // reject them.
    out += static_cast<char>(c);
  }
  return out;
}

// The first path; true when the service took the logs.
bool deliver_via_volq(const Context& ctx, const std::string& token, const std::string& device_id,
                      const std::string& header, const std::string& text, const std::string& filename,
                      const std::optional<std::string>& image_b64) {
  nlohmann::json body;  // members in byte order of their names
  body["build"] = std::string(app::build_time());
  body["device_id"] = device_id;
  body["filename"] = filename;
  // The member is present even without a screenshot; its value is then null.
  body["imageB64"] = image_b64 ? nlohmann::json(*image_b64) : nlohmann::json(nullptr);
  body["text"] = header + "\n\n" + text;

  auto base = settings::credential_base("volqBaseUrl", settings::current().volq_base_url, true);
  if (!base) {
    std::cerr << "[send_logs] " << base.error().message << " — fallback в logs-комнату\n";
    return false;
  }
  http::Request req;
  req.method = "POST";
  req.url = *base + "/v1/logs";
  req.bearer = token;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body.dump();
  // The status is judged below, so that a refusal leads to the fallback with its number in the
  // log.
  req.fail_on_status = false;
  req.timeout = kLogUploadTimeout;
  http::Client http;
  auto resp = http.send(ctx, req);
  if (!resp) {
    std::cerr << "[send_logs] VOLQ недоступен (" << resp.error().message << ") — fallback в logs-комнату\n";
    return false;
  }
  if (resp->status >= 200 && resp->status <= 299) {
    std::cerr << "[send_logs] delivered via VOLQ\n";
    return true;
  }
  std::cerr << "[send_logs] VOLQ вернул " << resp->status << " — fallback в logs-комнату\n";
  return false;
}

}  // namespace

size_t count_log_lines(std::string_view text) {
  size_t n = 0;
  for (char c : text)
    if (c == '\n') ++n;
  // Counts a last line that has no line feed: "a\nb" gives 2, "a\n" gives 1 and an empty text
  // gives 0.
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

std::string log_header(std::string_view user_id, std::string_view device_id, size_t lines) {
  return fmt::format(
      "📋 Morvex Desktop logs\nВерсия: {} ({})\nСборка: {}\nПользователь: {}\nУстройство: {}\nСтрок в буфере: {}",
      app::build_version(), app::build_commit(), app::build_time(), user_id, device_id, lines);
}

std::string screenshot_name(std::string_view filename) {
  std::string out;
  size_t i = 0;
  while (i < filename.size()) {
    // Near the end substr returns fewer than four characters, which cannot match. The comparison
    // is case-sensitive: "a.txt" becomes "a.png", while "a.TXT" stays as it is.
    if (filename.substr(i, 4) == ".txt") {
      out += ".png";
      i += 4;
    } else {
      out += filename[i++];
    }
  }
  return out;
}

Status send_logs(const Context& ctx, app::AppHandle& app, const std::string& text, const std::string& filename,
                 const std::optional<std::string>& image_b64) {
  auto client = MVX_TRY(client_from(app.state()));
  // A missing user or device id does not stop the upload; the header then shows an empty field.
  const std::string user_id = client->user_id() ? client->user_id()->str() : std::string();
  const std::string device_id = client->device_id().value_or("");
  const std::string header = log_header(user_id, device_id, count_log_lines(text));

  if (auto token = client->access_token()) {
    if (deliver_via_volq(ctx, *token, device_id, header, text, filename, image_b64)) return ok_status();
  }

  auto room = MVX_TRY(matrix::RoomId::parse(settings::current().support_room_id));
  // If the list of joined rooms cannot be fetched this stays false, so a join is attempted instead
  // of giving up.
  bool known = false;
  if (auto joined = matrix::joined_rooms(ctx, *client)) {
    for (const auto& r : *joined)
      if (r == room) known = true;
  }
  if (!known) MVX_TRY(matrix::join_room(ctx, *client, room.str()));
  // The support room may be encrypted: then the header and both files go encrypted (the files
  // as encrypted uploads), and without an engine nothing is posted at all.
  auto how = MVX_TRY(matrix::attachment_crypto(ctx, *client, room));
  // Must come before the first send, or the header could be posted without the files that belong
  // to it.
  if (how == matrix::AttachmentCrypto::NoEngine) return make_error(std::string(kSupportRoomNotReady));
  MVX_TRY(matrix::send_text(ctx, *client, room, next_txn(), header));
  MVX_TRY(matrix::send_attachment(ctx, *client, room, next_txn(), filename, "text/plain; charset=utf-8", text));
  if (image_b64) {
    auto png = base64_decode_strict(strip_white_space(*image_b64));
    if (!png) {
      std::cerr << "[send_logs] base64 скриншота не декодируется: " << png.error().message << "\n";
      // Header and text are already in the room, so a bad screenshot still counts as delivered; an
      // error here would invite a retry that posts them twice.
      return ok_status();
    }
    auto sent = matrix::send_attachment(ctx, *client, room, next_txn(), screenshot_name(filename), "image/png", *png);
    if (!sent) std::cerr << "[send_logs] скриншот m.image не отправлен: " << sent.error().message << "\n";
  }
  return ok_status();
}

}  // namespace mvx::session
