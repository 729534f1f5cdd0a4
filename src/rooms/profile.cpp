/*
 * Reads and writes the user's own name, avatar, login provider, bio and presence, and reads the
 * last three for other users too. Name and avatar go through the Matrix client calls, while
 * provider, bio and presence use direct HTTP requests carrying the client's access token. Failed
 * direct reads come back as absent values, not errors. The provider and bio writers read the
 * stored value first, so an equal one is not sent again.
 */
#include "rooms/profile.h"

#include <iostream>

#include "app/utf8.h"
#include "platform/matrix/account_actions.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/media.h"
#include "platform/matrix/profile_fields.h"
#include "rooms/direct_http.h"
#include "rooms/room_settings.h"
#include "rooms/room_state.h"
#include "rooms/rooms_common.h"
#include "session/client_access.h"

namespace mvx::rooms {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kNoUserId = "нет user_id";

// The client together with a copy of its access token, for methods that build their HTTP requests
// themselves.
struct Signed {
  ClientPtr client;
  std::string token;
};

// Fails when no client can be had for the session or when the client has no token, so callers can
// use both members unchecked.
Result<Signed> signed_client(app::AppState& state, const std::optional<std::string>& session) {
  auto client = MVX_TRY(client_for_write(state, session));
  auto token = client->access_token();
  if (!token) return make_error(std::string(kNoToken));
  return Signed{client, *token};
}

// GET of one profile field: its string value, or none for any failure.
std::optional<std::string> read_field(const Context& ctx, const http::Client& http, std::string_view token,
                                      std::string_view user_id, std::string_view field) {
  auto url = direct_url({"profile", user_id, field});
  if (!url) return std::nullopt;
  http::Request req = direct_request("GET", std::move(*url), token);
  auto resp = direct_send(ctx, http, std::move(req));
  if (!resp.ok() || !direct_ok(*resp)) return std::nullopt;
  auto body = matrix::parse_json(resp->body, "profile");
  if (!body.ok()) return std::nullopt;
  // The response is an object keyed by the field's own name, so the last path segment also serves
  // as the key. A value that is not a string yields none.
  return matrix::string_member(*body, field);
}

// Unlike read_field(), this reports failures: a transport error is passed on as it is, and a
// refusing response becomes refused_text(). The field name is used twice, in the path and as the
// only key of the body.
Status write_field(const Context& ctx, const http::Client& http, std::string_view token, std::string_view user_id,
                   std::string_view field, const std::string& value) {
  http::Request req = direct_request("PUT", MVX_TRY(direct_url({"profile", user_id, field})), token);
  req.body = json{{std::string(field), value}}.dump();
  auto resp = direct_send(ctx, http, std::move(req));
  if (!resp.ok()) return std::move(resp).error();
  if (!direct_ok(*resp)) return make_error(refused_text(*resp));
  return ok_status();
}

ordered_json or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

bool is_blank(std::string_view s) { return app::utf8::trim(app::utf8::lossy(s)).empty(); }

}  // namespace

// ---- display name and avatar ---------------------------------------------------------------

Result<ordered_json> my_profile(const Context& ctx, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  auto me = client->user_id();
  std::optional<std::string> name, avatar;
  // Without a user id no request is made, and the result has an empty userId with null name and
  // avatar. With one, a failure of either request fails the whole call, so a partial profile is
  // not returned.
  if (me) {
    name = MVX_TRY(matrix::get_display_name(ctx, *client, *me));
    auto uri = MVX_TRY(matrix::get_avatar_url(ctx, *client, *me));
    if (uri) avatar = uri->str();
  }
  ordered_json j = ordered_json::object();
  j["userId"] = me ? me->str() : std::string();
  j["displayName"] = or_null(name);
  j["avatarUrl"] = or_null(avatar);
  return j;
}

Status set_display_name(const Context& ctx, app::AppState& state, const std::string& name,
                        const std::optional<std::string>& expect_user, const std::optional<std::string>& session) {
  auto client = MVX_TRY(client_for_write(state, session));
  // The caller can name the account it means to edit. If the client now belongs to another user,
  // the name is refused instead of being saved to the wrong account; a client without a user id
  // compares as an empty string.
  if (expect_user) {
    auto me = client->user_id();
    if ((me ? me->str() : std::string()) != *expect_user) return make_error("сессия сменилась — имя не сохранено");
  }
  // A name of nothing but whitespace is sent as an empty string. Any other name goes out as typed,
  // with its outer spaces kept.
  return matrix::set_display_name(ctx, *client, is_blank(name) ? std::string() : name);
}

Status set_avatar(const Context& ctx, app::AppState& state, std::string_view mime_type, const std::string& bytes,
                  const std::optional<std::string>& session) {
  auto client = MVX_TRY(client_for_write(state, session));
  // The upload must come first because it yields the URI to store; if it fails, the current avatar
  // stays in place.
  auto uri = MVX_TRY(matrix::upload_media(ctx, *client, bytes, upload_type(mime_type)));
  return matrix::set_avatar_url(ctx, *client, uri);
}

Status remove_avatar(const Context& ctx, app::AppState& state, const std::optional<std::string>& session) {
  auto client = MVX_TRY(client_for_write(state, session));
  return matrix::set_avatar_url(ctx, *client, std::nullopt);
}

// ---- login provider ------------------------------------------------------------------------

std::string fallback_provider(std::string_view user_id) {
  if (!user_id.starts_with('@')) return "vandrel_sso";
  user_id.remove_prefix(1);
  // Takes the part between "@" and the first colon, or the whole rest when there is no colon.
  // "@ann.g:hs" gives "ann.g" and so "google", while "@ann:hs" gives "vandrel_sso".
  std::string_view local = user_id.substr(0, user_id.find(':'));
  return local.size() >= 2 && local.ends_with(".g") ? "google" : "vandrel_sso";
}

Result<std::optional<std::string>> auth_provider_of(const Context& ctx, app::AppState& state,
                                                    std::string_view user_id) {
  // These two prefixes settle the answer from the id alone, so it works without a client and sends
  // no request.
  if (user_id.starts_with("@telegram_")) return std::optional<std::string>("telegram");
  if (user_id.starts_with("@whatsapp_")) return std::optional<std::string>("whatsapp");
  auto s = MVX_TRY(signed_client(state, std::nullopt));
  auto value = read_field(ctx, one_shot_http(), s.token, user_id, kProviderField);
  // Only these three stored values are passed on. Anything else, "unknown" included, is reported
  // as none, and so is an absent field, since an empty optional equals none of the strings.
  if (value == "google" || value == "password" || value == "vandrel_sso") return value;
  return std::optional<std::string>();
}

Status set_my_auth_provider(const Context& ctx, app::AppState& state, const std::optional<std::string>& session) {
  auto s = MVX_TRY(signed_client(state, session));
  auto me = s.client->user_id();
  if (!me) return make_error(std::string(kNoUserId));
  // The value to write is derived from the id alone; the stored one then decides whether it may be
  // written.
  const std::string fallback = fallback_provider(me->str());
  const http::Client http = one_shot_http();
  auto stored = read_field(ctx, http, s.token, me->str(), kProviderField);
  if (stored == fallback) return ok_status();
  // A "vandrel_sso" fallback only says that the id lacks the ".g" ending, so it does not replace a
  // more specific stored value: "password" stays. It does replace "unknown" or an absent value. A
  // "google" fallback skips this branch and overwrites whatever differs from it.
  if (fallback == "vandrel_sso" && stored && *stored != "unknown") {
    std::cerr << "[authProvider] preserve existing " << *stored << " (fallback would write vandrel_sso)\n";
    return ok_status();
  }
  MVX_TRY(write_field(ctx, http, s.token, me->str(), kProviderField, fallback));
  std::cerr << "[authProvider] self-write " << fallback << " for " << me->str() << "\n";
  return ok_status();
}

// ---- bios ----------------------------------------------------------------------------------

std::string bio_to_write(std::string_view text) {
  // Limits the bio by characters, not bytes. The loop stops at the first byte of the character
  // after the last allowed one, so a multi-byte character is not cut in half. If the limit were 2,
  // "aбв" (1 + 2 + 2 bytes) would stop at i = 3 and give "aб".
  const std::string trimmed(app::utf8::trim(app::utf8::lossy(text)));
  size_t chars = 0, i = 0;
  for (; i < trimmed.size(); ++i) {
    if (app::utf8::is_char_start(static_cast<unsigned char>(trimmed[i]))) {
      if (chars == kBioMaxChars) break;
      ++chars;
    }
  }
  return trimmed.substr(0, i);
}

Result<std::optional<std::string>> bio_of(const Context& ctx, app::AppState& state, std::string_view user_id) {
  // Ids with these prefixes have no bio here and are answered before a client is needed.
  if (user_id.starts_with("@telegram_") || user_id.starts_with("@whatsapp_")) return std::optional<std::string>();
  auto s = MVX_TRY(signed_client(state, std::nullopt));
  auto bio = read_field(ctx, one_shot_http(), s.token, user_id, kBioField);
  // A blank stored bio is reported as none, so callers see a cleared bio and one that was never
  // set alike.
  if (!bio || is_blank(*bio)) return std::optional<std::string>();
  return bio;
}

Result<std::optional<std::string>> my_bio(const Context& ctx, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  auto me = client->user_id();
  if (!me) return make_error(std::string(kNoUserId));
  return bio_of(ctx, state, me->str());
}

Status set_my_bio(const Context& ctx, app::AppState& state, std::string_view text,
                  const std::optional<std::string>& session) {
  auto s = MVX_TRY(signed_client(state, session));
  auto me = s.client->user_id();
  if (!me) return make_error(std::string(kNoUserId));
  const std::string bio = bio_to_write(text);
  const http::Client http = one_shot_http();
  // An absent bio counts as an empty one, so clearing a bio that does not exist sends nothing.
  // Clearing an existing one writes an empty string; the field itself is not deleted.
  const std::string stored = read_field(ctx, http, s.token, me->str(), kBioField).value_or("");
  if (stored == bio) return ok_status();
  return write_field(ctx, http, s.token, me->str(), kBioField, bio);
}

// ---- presence ------------------------------------------------------------------------------

std::string presence_to_server(std::string_view ui_state) {
  // Every other input, including the "raveda" that presence_info() gives the UI and an empty
  // string, is sent as "online".
  if (ui_state == "offline" || ui_state == "unavailable") return std::string(ui_state);
  return "online";
}

ordered_json presence_info(const json& body) {
  ordered_json j = ordered_json::object();
  // A missing or non-string presence is shown as "offline". "online" is renamed for the UI, and
  // other values pass through unchanged.
  std::string state = matrix::string_member(body, "presence").value_or("offline");
  if (state == "online") state = "raveda";
  j["presence"] = state;
  j["last_active_ms"] = nullptr;
  if (const json* ago = matrix::member(body, "last_active_ago"); ago && ago->is_number_integer()) {
    // The JSON parser stores non-negative integers as unsigned, so a value such as 5000 takes this
    // branch. One above INT64_MAX would not fit the signed result and stays null, as do fractions
    // and a missing member.
    if (ago->is_number_unsigned()) {
      if (ago->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) j["last_active_ms"] = ago->get<int64_t>();
    } else {
      j["last_active_ms"] = ago->get<int64_t>();
    }
  }
  j["currently_active"] = matrix::bool_member(body, "currently_active").value_or(false);
  return j;
}

// A JSON null means the presence is not known: one of these id prefixes, no URL, a failed or
// refused request, or a body that is not an object. An error is returned only when the client or
// its token is missing.
Result<ordered_json> user_presence(const Context& ctx, app::AppState& state, std::string_view user_id) {
  if (user_id.starts_with("@telegram_") || user_id.starts_with("@whatsapp_") || user_id.starts_with("@email_"))
    return ordered_json(nullptr);
  auto s = MVX_TRY(signed_client(state, std::nullopt));
  auto url = direct_url({"presence", user_id, "status"});
  if (!url) return ordered_json(nullptr);
  http::Request req = direct_request("GET", std::move(*url), s.token);
  auto resp = direct_send(ctx, one_shot_http(), std::move(req));
  if (!resp.ok() || !direct_ok(*resp)) return ordered_json(nullptr);
  auto body = matrix::parse_json(resp->body, "presence");
  if (!body.ok() || !body->is_object()) return ordered_json(nullptr);
  return presence_info(*body);
}

// The two kinds of failure differ: a missing client, user id or token is an error, while a URL
// that cannot be built or a failed or refused request gives false.
Result<bool> set_my_presence(const Context& ctx, app::AppState& state, std::string_view presence,
                             const std::optional<std::string>& status_msg, const std::optional<std::string>& session) {
  const std::string wire = presence_to_server(presence);
  auto client = MVX_TRY(client_for_write(state, session));
  auto me = client->user_id();
  if (!me) return make_error(std::string(kNoUserId));
  auto token = client->access_token();
  if (!token) return make_error(std::string(kNoToken));
  json body = {{"presence", wire}};
  // An empty status text is treated like an absent one and the key is left out of the body.
  if (status_msg && !status_msg->empty()) body["status_msg"] = *status_msg;
  auto url = direct_url({"presence", me->str(), "status"});
  if (!url) return false;
  http::Request req = direct_request("PUT", std::move(*url), *token);
  req.body = body.dump();
  auto resp = direct_send(ctx, one_shot_http(), std::move(req));
  return resp.ok() && direct_ok(*resp);
}

}  // namespace mvx::rooms
