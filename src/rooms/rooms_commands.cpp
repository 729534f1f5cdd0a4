// The commands of membership, administration and people: each reads its arguments, then calls
// the plain function that does the work.
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "rooms/admin.h"
#include "rooms/commands.h"
#include "rooms/contacts.h"
#include "rooms/members.h"
#include "rooms/privacy.h"
#include "rooms/profile.h"
#include "rooms/room_lifecycle.h"
#include "rooms/room_settings.h"
#include "session/base64.h"

namespace mvx::rooms {
namespace {

using app::Invocation;
using app::Json;


// Turns the outcome of a write into a reply: an error passes on as it is, and success becomes
// null, because a Status has no value to show.
Result<Json> done(Status s) {
  if (!s.ok()) return std::move(s).error();
  return Json(nullptr);
}

// Unwraps two layers: the Result says whether the lookup worked, the optional whether it found
// anything. An empty optional is therefore a successful null reply, which the UI must keep apart
// from an error.
template <class T>
Result<Json> optional_json(Result<std::optional<T>> r) {
  if (!r.ok()) return std::move(r).error();
  return *r ? Json(**r) : Json(nullptr);
}

// The Result reports a failure to read the argument, while an empty optional stands for no session
// given. The value is not judged here; the called function gets it as read.
Result<std::optional<std::string>> session_arg(Invocation& inv) { return inv.args.opt<std::string>("session"); }

// Bytes from the UI: an array of byte values, or standard Base64 text.
Result<std::string> bytes_arg(Invocation& inv, std::string_view key) {
  // A string argument is settled here: bad Base64 returns the decoder's error and the array form
  // is not tried. "AQI=" gives the bytes 1 and 2, the same as the array [1, 2].
  if (auto text = inv.args.req<std::string>(key); text.ok()) return session::base64_decode_strict(*text);
  // Reached whenever the text read failed, a missing key included, so the error the UI sees in
  // that case is the one about the array.
  auto bytes = MVX_TRY(inv.args.req<std::vector<uint8_t>>(key));
  // The string serves as a byte buffer. Building it from two iterators keeps the full length, so a
  // zero byte in an image does not cut it short.
  return std::string(bytes.begin(), bytes.end());
}

// ---- admin rights ----
Result<Json> cmd_transfer_admin(Invocation& inv) {
  // MVX_TRY leaves the handler with the error as soon as a read fails, so the work function runs
  // only after the arguments have been read. The order of reads also decides which error is
  // reported: with both ids missing, it is the one for roomId.
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto user = MVX_TRY(inv.args.req<std::string>("userId"));
  // This command reads no `session`, unlike set_member_power_level, and transfer_admin has no
  // parameter for one.
  return done(transfer_admin(inv.ctx, inv.app.state(), room, user));
}

// The level goes on as a signed 64-bit number with no range applied here, so negative values also
// reach set_member_power_level.
Result<Json> cmd_set_member_power_level(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto user = MVX_TRY(inv.args.req<std::string>("userId"));
  auto level = MVX_TRY(inv.args.req<int64_t>("level"));
  auto session = MVX_TRY(session_arg(inv));
  return done(set_member_power_level(inv.ctx, inv.app.state(), room, user, level, session));
}

// The UI sends a yes or no rather than a power level; turning adminsOnly into room state is left
// to set_room_permission, as is the choice of valid keys.
Result<Json> cmd_set_room_permission(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto key = MVX_TRY(inv.args.req<std::string>("key"));
  auto admins_only = MVX_TRY(inv.args.req<bool>("adminsOnly"));
  auto session = MVX_TRY(session_arg(inv));
  return done(set_room_permission(inv.ctx, inv.app.state(), room, key, admins_only, session));
}

Result<Json> cmd_claim_ownership(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto session = MVX_TRY(session_arg(inv));
  return done(claim_ownership(inv.ctx, inv.app.state(), room, session));
}

// The reply's fields come from the verdict's own to_json, so a change to them is made in that type
// and reaches the UI without a change here.
Result<Json> cmd_legacy_admin_check(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto v = MVX_TRY(legacy_admin_verdict(inv.ctx, inv.app.state(), room));
  return Json(v.to_json());
}

// No user id is accepted, so a caller cannot name someone else as the target.
Result<Json> cmd_legacy_admin_self_demote(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  return done(legacy_admin_self_demote(inv.ctx, inv.app.state(), room));
}

// Replies with the gate alone. This handler does not call leave_room, which the UI reaches through
// a command of its own.
Result<Json> cmd_leave_gate(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto gate = MVX_TRY(leave_gate_inner(inv.ctx, inv.app.state(), room));
  return Json(gate.to_json());
}

// ---- members and moderation ----
Result<Json> cmd_room_members(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  // The result is returned whole, errors included, so neither `done` nor MVX_TRY is needed around
  // it.
  return room_members(inv.ctx, inv.app.state(), room);
}

Result<Json> cmd_banned_members(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  return banned_members(inv.ctx, inv.app.state(), room);
}

Result<Json> cmd_knock_requests(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  return knock_requests(inv.ctx, inv.app.state(), room);
}

// Shared body of the four moderation commands, which differ only in the action and in whether a
// reason is read. It takes more than an Invocation, so it is registered through the thin wrappers
// below.
Result<Json> moderation(Invocation& inv, Moderation action, bool with_reason) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto user = MVX_TRY(inv.args.req<std::string>("userId"));
  std::optional<std::string> reason;
  // Without with_reason the key is not even looked at, so a badly typed reason cannot fail the
  // call and a valid one is ignored.
  if (with_reason) reason = MVX_TRY(inv.args.opt<std::string>("reason"));
  auto session = MVX_TRY(session_arg(inv));
  return done(moderate_member(inv.ctx, inv.app.state(), action, room, user, reason, session));
}

Result<Json> cmd_kick_member(Invocation& inv) { return moderation(inv, Moderation::Kick, true); }
Result<Json> cmd_ban_member(Invocation& inv) { return moderation(inv, Moderation::Ban, true); }
// Given the reason "spam", a kick passes it on to moderate_member, while an unban or an invite
// passes an empty optional.
Result<Json> cmd_unban_member(Invocation& inv) { return moderation(inv, Moderation::Unban, false); }
Result<Json> cmd_invite_member(Invocation& inv) { return moderation(inv, Moderation::Invite, false); }

// ---- leaving, disbanding, join rules, invite links ----
Result<Json> cmd_leave_room(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto session = MVX_TRY(session_arg(inv));
  return done(leave_room(inv.ctx, inv.app.state(), room, session));
}

Result<Json> cmd_disband_group(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto session = MVX_TRY(session_arg(inv));
  return done(disband_group(inv.ctx, inv.app.state(), room, session));
}

Result<Json> cmd_set_room_join_rule(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  // The rule stays plain text in this layer; which values are accepted is up to
  // set_room_join_rule.
  auto rule = MVX_TRY(inv.args.req<std::string>("rule"));
  auto session = MVX_TRY(session_arg(inv));
  return done(set_room_join_rule(inv.ctx, inv.app.state(), room, rule, session));
}

Result<Json> cmd_create_room_invite_link(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto session = MVX_TRY(session_arg(inv));
  // The work function returns a value rather than a Status, so it is unwrapped with MVX_TRY and
  // becomes the reply itself, with no object around it.
  auto link = MVX_TRY(create_room_invite_link(inv.ctx, inv.app.state(), room, session));
  return Json(link);
}

// ---- creation ----
Result<Json> create_room_kind(Invocation& inv, RoomKind kind) {
  auto name = MVX_TRY(inv.args.req<std::string>("name"));
  // The list is required: leaving userIds out fails the call before anything is created, so a UI
  // with nobody to add must send an empty array.
  auto users = MVX_TRY(inv.args.req<std::vector<std::string>>("userIds"));
  auto id = MVX_TRY(create_group_or_channel(inv.ctx, inv.app.state(), kind, name, users));
  return Json(id);
}

Result<Json> cmd_create_group(Invocation& inv) { return create_room_kind(inv, RoomKind::Group); }
Result<Json> cmd_create_channel(Invocation& inv) { return create_room_kind(inv, RoomKind::Channel); }

// Replies with the room id or an error, whereas cmd_resolve_dm can also reply null.
Result<Json> cmd_create_dm(Invocation& inv) {
  auto user = MVX_TRY(inv.args.req<std::string>("userId"));
  auto id = MVX_TRY(create_dm(inv.ctx, inv.app.state(), user));
  return Json(id);
}

Result<Json> cmd_resolve_dm(Invocation& inv) {
  auto user = MVX_TRY(inv.args.req<std::string>("userId"));
  // Null here means that the lookup succeeded without giving a room.
  return optional_json(resolve_dm(inv.ctx, inv.app.state(), user));
}

// ---- room settings ----
Result<Json> cmd_set_group_name(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto name = MVX_TRY(inv.args.req<std::string>("name"));
  auto session = MVX_TRY(session_arg(inv));
  return done(set_group_name(inv.ctx, inv.app.state(), room, name, session));
}

Result<Json> cmd_set_room_topic(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto topic = MVX_TRY(inv.args.req<std::string>("topic"));
  auto session = MVX_TRY(session_arg(inv));
  return done(set_room_topic(inv.ctx, inv.app.state(), room, topic, session));
}

Result<Json> cmd_set_room_avatar(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto mime = MVX_TRY(inv.args.req<std::string>("mimeType"));
  // Decoding happens before `session` is read, so malformed image data is reported ahead of a
  // malformed session and nothing is uploaded.
  auto bytes = MVX_TRY(bytes_arg(inv, "data"));
  auto session = MVX_TRY(session_arg(inv));
  return done(set_room_avatar(inv.ctx, inv.app.state(), room, mime, bytes, session));
}

// Removal has its own command because cmd_set_room_avatar requires both the type and the data and
// has no form that means "no picture".
Result<Json> cmd_remove_room_avatar(Invocation& inv) {
  auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
  auto session = MVX_TRY(session_arg(inv));
  return done(remove_room_avatar(inv.ctx, inv.app.state(), room, session));
}

// ---- privacy ----
Result<Json> cmd_get_group_invite_policy(Invocation& inv) {
  auto mode = MVX_TRY(get_group_invite_policy(inv.ctx, inv.app.state()));
  return Json(mode);
}

Result<Json> cmd_set_group_invite_policy(Invocation& inv) {
  auto mode = MVX_TRY(inv.args.req<std::string>("mode"));
  auto session = MVX_TRY(session_arg(inv));
  return done(set_group_invite_policy(inv.ctx, inv.app.state(), mode, session));
}

Result<Json> cmd_block_user(Invocation& inv) {
  auto user = MVX_TRY(inv.args.req<std::string>("userId"));
  auto session = MVX_TRY(session_arg(inv));
  return done(block_user(inv.ctx, inv.app.state(), user, session));
}

Result<Json> cmd_unblock_user(Invocation& inv) {
  auto user = MVX_TRY(inv.args.req<std::string>("userId"));
  auto session = MVX_TRY(session_arg(inv));
  return done(unblock_user(inv.ctx, inv.app.state(), user, session));
}

Result<Json> cmd_blocked_users(Invocation& inv) { return blocked_users(inv.ctx, inv.app.state()); }

// ---- own profile ----
Result<Json> cmd_my_profile(Invocation& inv) { return my_profile(inv.ctx, inv.app.state()); }

Result<Json> cmd_set_display_name(Invocation& inv) {
  auto name = MVX_TRY(inv.args.req<std::string>("name"));
  // Both optional values go on unjudged. Nothing is compared in this handler, so set_display_name
  // has to cope with either being absent.
  auto expect = MVX_TRY(inv.args.opt<std::string>("expectUser"));
  auto session = MVX_TRY(session_arg(inv));
  return done(set_display_name(inv.ctx, inv.app.state(), name, expect, session));
}

Result<Json> cmd_set_avatar(Invocation& inv) {
  auto mime = MVX_TRY(inv.args.req<std::string>("mimeType"));
  auto bytes = MVX_TRY(bytes_arg(inv, "data"));
  auto session = MVX_TRY(session_arg(inv));
  return done(set_avatar(inv.ctx, inv.app.state(), mime, bytes, session));
}

Result<Json> cmd_remove_avatar(Invocation& inv) {
  auto session = MVX_TRY(session_arg(inv));
  return done(remove_avatar(inv.ctx, inv.app.state(), session));
}

Result<Json> cmd_auth_provider_of(Invocation& inv) {
  auto user = MVX_TRY(inv.args.req<std::string>("userId"));
  return optional_json(auth_provider_of(inv.ctx, inv.app.state(), user));
}

// Only the session is read. The provider is not an argument, so the UI cannot choose it through
// this command.
Result<Json> cmd_set_my_auth_provider(Invocation& inv) {
  auto session = MVX_TRY(session_arg(inv));
  return done(set_my_auth_provider(inv.ctx, inv.app.state(), session));
}

// ---- bios and presence ----
Result<Json> cmd_bio_of(Invocation& inv) {
  auto user = MVX_TRY(inv.args.req<std::string>("userId"));
  return optional_json(bio_of(inv.ctx, inv.app.state(), user));
}

Result<Json> cmd_my_bio(Invocation& inv) { return optional_json(my_bio(inv.ctx, inv.app.state())); }

Result<Json> cmd_set_my_bio(Invocation& inv) {
  auto text = MVX_TRY(inv.args.req<std::string>("text"));
  auto session = MVX_TRY(session_arg(inv));
  return done(set_my_bio(inv.ctx, inv.app.state(), text, session));
}

Result<Json> cmd_user_presence(Invocation& inv) {
  auto user = MVX_TRY(inv.args.req<std::string>("userId"));
  return user_presence(inv.ctx, inv.app.state(), user);
}

Result<Json> cmd_set_my_presence(Invocation& inv) {
  auto presence = MVX_TRY(inv.args.req<std::string>("presence"));
  auto msg = MVX_TRY(inv.args.opt<std::string>("statusMsg"));
  auto session = MVX_TRY(session_arg(inv));
  // The other setters reply null through `done`; this one replies with the value set_my_presence
  // returned, so the UI has to look at the reply and not just at the absence of an error.
  auto ok = MVX_TRY(set_my_presence(inv.ctx, inv.app.state(), presence, msg, session));
  return Json(ok);
}

// ---- people ----
Result<Json> cmd_list_contacts(Invocation& inv) { return list_contacts(inv.ctx, inv.app.state()); }

Result<Json> cmd_search_users(Invocation& inv) {
  // The query is passed on exactly as typed, with no trimming or minimum length applied in this
  // layer.
  auto query = MVX_TRY(inv.args.req<std::string>("query"));
  return search_users(inv.ctx, inv.app.state(), query);
}

}  // namespace

// The handlers sit in an unnamed namespace, so this table is the way to reach them from outside,
// and a new handler does nothing until it is added. Each name is the handler's own without `cmd_`.
// The names are what callers use, so renaming one here breaks them without a compile error.
void register_rooms_commands(app::CommandRegistry& r) {
  r.add("transfer_admin", cmd_transfer_admin);
  r.add("set_member_power_level", cmd_set_member_power_level);
  r.add("set_room_permission", cmd_set_room_permission);
  r.add("claim_ownership", cmd_claim_ownership);
  r.add("legacy_admin_check", cmd_legacy_admin_check);
  r.add("legacy_admin_self_demote", cmd_legacy_admin_self_demote);
  r.add("leave_gate", cmd_leave_gate);
  r.add("room_members", cmd_room_members);
  r.add("banned_members", cmd_banned_members);
  r.add("knock_requests", cmd_knock_requests);
  r.add("kick_member", cmd_kick_member);
  r.add("ban_member", cmd_ban_member);
  r.add("unban_member", cmd_unban_member);
  r.add("invite_member", cmd_invite_member);
  r.add("leave_room", cmd_leave_room);
  r.add("disband_group", cmd_disband_group);
  r.add("set_room_join_rule", cmd_set_room_join_rule);
  r.add("create_room_invite_link", cmd_create_room_invite_link);
  r.add("create_group", cmd_create_group);
  r.add("create_channel", cmd_create_channel);
  r.add("create_dm", cmd_create_dm);
  r.add("resolve_dm", cmd_resolve_dm);
  r.add("set_group_name", cmd_set_group_name);
  r.add("set_room_topic", cmd_set_room_topic);
  r.add("set_room_avatar", cmd_set_room_avatar);
  r.add("remove_room_avatar", cmd_remove_room_avatar);
  r.add("get_group_invite_policy", cmd_get_group_invite_policy);
  r.add("set_group_invite_policy", cmd_set_group_invite_policy);
  r.add("block_user", cmd_block_user);
  r.add("unblock_user", cmd_unblock_user);
  r.add("blocked_users", cmd_blocked_users);
  r.add("my_profile", cmd_my_profile);
  r.add("set_display_name", cmd_set_display_name);
  r.add("set_avatar", cmd_set_avatar);
  r.add("remove_avatar", cmd_remove_avatar);
  r.add("auth_provider_of", cmd_auth_provider_of);
  r.add("set_my_auth_provider", cmd_set_my_auth_provider);
  r.add("bio_of", cmd_bio_of);
  r.add("my_bio", cmd_my_bio);
  r.add("set_my_bio", cmd_set_my_bio);
  r.add("user_presence", cmd_user_presence);
  r.add("set_my_presence", cmd_set_my_presence);
  r.add("list_contacts", cmd_list_contacts);
  r.add("search_users", cmd_search_users);
}

}  // namespace mvx::rooms
