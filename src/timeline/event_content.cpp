/*
 * Answers a request for one message's mail-card marker and, on demand, its cleaned HTML. The room
 * is looked up first, then the event is fetched and decrypted, and its formatted_body goes to
 * event_content_answer, where the result of mail_card_marker decides whether sanitize_html runs at
 * all. Nothing is kept between calls.
 */
#include "timeline/event_content.h"

#include "platform/matrix/room_actions.h"
#include "session/client_access.h"
#include "sync/client_sync.h"
#include "sync/event_reading.h"
#include "sync/roomlist_common.h"
#include "timeline/content_readers.h"
#include "timeline/html_sanitizer.h"
#include "timeline/timeline_common.h"

namespace mvx::timeline {

namespace {

constexpr std::string_view kMarkerStart = "<!--morvex_mail_card:";
constexpr size_t kMarkerMaxOffsetUtf16 = 1200;
constexpr size_t kMaxHtmlBytes = 65536;

// Counts from lead bytes alone: continuation bytes add nothing and a lead byte of 0xF0 or more
// stands for a surrogate pair. "aé😀" is 7 bytes but 1 + 1 + 2 = 4 units.
size_t utf16_units(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

}  // namespace

std::string mail_card_marker(std::string_view body) {
  size_t at = body.find(kMarkerStart);
  // Exactly 1200 units before the marker still pass, 1201 do not.
  if (at == std::string_view::npos || utf16_units(body.substr(0, at)) > kMarkerMaxOffsetUtf16) return {};
  size_t end = body.find("-->", at);
  if (end == std::string_view::npos) return {};
  // A browser ends the comment at "--!>" too, as the sanitiser knows: what followed it would
  // reach the page as markup. Such a body has no marker.
  if (body.substr(at, end - at).find("--!>") != std::string_view::npos) return {};
  return std::string(body.substr(at, end + 3 - at));
}

std::string event_content_answer(std::string_view formatted_body, bool include_html) {
  const std::string marker = mail_card_marker(formatted_body);
  OJson out = OJson::object();
  // The size limit blanks only the html: a body of 65537 bytes with a marker still has its marker
  // answered.
  out["html"] = include_html && !marker.empty() && formatted_body.size() <= kMaxHtmlBytes
                    ? sanitize_html(formatted_body)
                    : std::string();
  out["marker"] = marker;
  // With the replace handler, invalid UTF-8 in a body becomes U+FFFD; the default handler would
  // throw here.
  return out.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

Result<OJson> get_event_content_json(const Context& ctx, app::AppState& state, std::string_view room_id,
                                     std::string_view event_id, bool include_html) {
  auto client = MVX_TRY(session::client_from(state));
  auto room = MVX_TRY(matrix::RoomId::parse(room_id));
  auto ev = MVX_TRY(matrix::EventId::parse(event_id));
  auto rooms = MVX_TRY(sync::rooms_for(ctx, client));
  if (!rooms->room(room.str())) return make_error(std::string(sync::kRoomNotFound));
  auto got = MVX_TRY(matrix::get_event(ctx.with_timeout(kRequestTimeout), *client, room, ev));
  auto json = sync::decrypted_event_json_opt(ctx, *client, room, got.effective().json().dump(), true);
  if (!json) return make_error("событие не расшифровано");
  if (str_member(&*json, "type") != "m.room.message") return make_error("не message-событие");
  const std::string body = str_or_empty(obj_member(&*json, "content"), "formatted_body");
  return OJson(event_content_answer(body, include_html));
}

}  // namespace mvx::timeline
