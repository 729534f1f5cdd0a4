/*
 * Checks MIME types and builds state event content for a room's name, topic and avatar. Each
 * setter first resolves the room and session through room_at, then sends one state event with an
 * empty state key, which replaces the previous value. Setting an avatar has an extra step in
 * between: the bytes are uploaded and the resulting URI goes into the event. Nothing is kept
 * between calls, and the first failing step ends the setter with its error.
 */
#include "rooms/room_settings.h"

#include "app/utf8.h"
#include "platform/matrix/media.h"
#include "rooms/rooms_common.h"

namespace mvx::rooms {

namespace {

// Printable ASCII except space and the listed separators, so control bytes and non-ASCII bytes are
// refused.
bool token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!token_char(c)) return false;
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// For "image/png; q=1" the essence is "image/png" and the one parameter, once trimmed, is "q=1".
// Spaces before the type are refused, while those around the subtype are tolerated.
bool is_mime_type(std::string_view text) {
  std::string_view essence = text.substr(0, text.find(';'));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  if (!is_token(essence.substr(0, slash)) || !is_token(trim_ascii(essence.substr(slash + 1)))) return false;
  std::string_view rest = text.size() > essence.size() ? text.substr(essence.size() + 1) : std::string_view();
  // Each turn cuts one parameter off the front, so "a/b;" passes with nothing left to check, but
  // "a/b;;" fails on an empty parameter.
  while (!rest.empty()) {
    std::string_view param = rest.substr(0, rest.find(';'));
    rest = param.size() < rest.size() ? rest.substr(param.size() + 1) : std::string_view();
    // Must precede the name check, because a space is not a token character.
    param = trim_ascii(param);
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
    if (param.substr(eq + 1).empty()) return false;
  }
  return true;
}

std::string upload_type(std::string_view given) { return is_mime_type(given) ? std::string(given) : "image/jpeg"; }

nlohmann::json topic_content(std::string_view topic) {
  // Converted before it enters the JSON, since nlohmann's dump throws by default on invalid UTF-8.
  const std::string text(app::utf8::trim(app::utf8::lossy(topic)));
  return nlohmann::json{{"topic", text},
                        {"m.topic", {{"m.text", nlohmann::json::array({{{"mimetype", "text/plain"}, {"body", text}}})}}}};
}

Status set_group_name(const Context& ctx, app::AppState& state, std::string_view room_id, const std::string& name,
                      const std::optional<std::string>& session) {
  auto at = MVX_TRY(room_at(ctx, state, room_id, session));
  return send_state(ctx, *at.client, at.id, "m.room.name", "", nlohmann::json{{"name", name}});
}

Status set_room_topic(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view topic,
                      const std::optional<std::string>& session) {
  auto at = MVX_TRY(room_at(ctx, state, room_id, session));
  return send_state(ctx, *at.client, at.id, "m.room.topic", "", topic_content(topic));
}

Status set_room_avatar(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view mime_type,
                       const std::string& bytes, const std::optional<std::string>& session) {
  auto at = MVX_TRY(room_at(ctx, state, room_id, session));
  // The upload comes before the event, so when it fails the room keeps its present avatar.
  auto uri = MVX_TRY(matrix::upload_media(ctx, *at.client, bytes, upload_type(mime_type)));
  return send_state(ctx, *at.client, at.id, "m.room.avatar", "", nlohmann::json{{"url", uri.str()}});
}

Status remove_room_avatar(const Context& ctx, app::AppState& state, std::string_view room_id,
                          const std::optional<std::string>& session) {
  auto at = MVX_TRY(room_at(ctx, state, room_id, session));
  // Matrix state cannot be deleted, only replaced; content without a "url" stands for no avatar.
  return send_state(ctx, *at.client, at.id, "m.room.avatar", "", nlohmann::json::object());
}

}  // namespace mvx::rooms
