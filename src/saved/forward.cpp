#include "saved/forward.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/room_actions.h"
#include "saved/forward_rules.h"
#include "saved/reupload.h"
#include "saved/save_copy.h"
#include "send/pipeline.h"
#include "session/client_access.h"
#include "sync/client_sync.h"

namespace mvx::saved {

using matrix::member;
using matrix::string_member;

namespace {

using namespace std::chrono_literals;

constexpr auto kSavedEventReadTimeout = 8s;
constexpr std::string_view kReuploadLabel = "Не удалось переслать вложение";
constexpr std::string_view kEncryptionChanged = "Шифрование чата изменилось — повторите пересылку";
const send::DlpNote kForwardNote{.kind = "forward", .size = 0};

std::optional<app::SendFail> fail(std::string_view text) { return app::local_fail(text); }

// The content as a room message: an object with a text "msgtype" and a text "body".
Result<send::OJson> as_room_message(const Json& content) {
  auto missing = [](std::string_view key) { return make_error(fmt::format("parse content: missing field `{}`", key)); };
  if (!content.is_object()) return make_error("parse content: invalid type: expected struct RoomMessageEventContent");
  if (!string_member(content, "msgtype")) return missing("msgtype");
  if (!string_member(content, "body")) return missing("body");
  return send::OJson::parse(matrix::dump_json(content));
}

}  // namespace

std::optional<app::SendFail> forward_event_inner(const Context& ctx, app::AppHandle& app, const ForwardArgs& args) {
  app::AppState& state = app.state();
  // 1. The attribution belongs to the source room.
  auto attribution = sync::channelsign::checked_channel_attribution(args.attribution, args.src_room);
  if (!attribution.ok()) return fail(attribution.error().message);

  // 2. The session.
  auto slot = session::client_for_session_with_nonce(state, args.session);
  if (!slot.ok()) return fail(slot.error().message);
  auto [nonce, client] = std::move(*slot);

  // 3-4. Rooms and the user.
  auto src_id = matrix::RoomId::parse(args.src_room);
  if (!src_id.ok()) return fail(src_id.error().message);
  auto dst_id = matrix::RoomId::parse(args.dst_room);
  if (!dst_id.ok()) return fail(dst_id.error().message);
  auto rooms_r = sync::rooms_for(ctx, client);
  auto rooms = rooms_r.ok() ? *rooms_r : nullptr;
  if (!rooms || !rooms->room(args.src_room)) return fail("источник не найден");
  auto dst_room = rooms->room(args.dst_room);
  if (!dst_room) return fail(send::kRoomNotFoundSend);
  auto uid = client->user_id();
  if (!uid) return fail("нет user_id");
  const std::string me = uid->str();

  // 5. A saved copy, asked for or because the destination is known locally as the saved room.
  bool saving = args.saved;
  if (!saving) saving = memo_room(nonce) == args.dst_room || saved_marker_from_store(*dst_room, me) == StoreMarker::Mine;

  // 6-7. The source event, as the homeserver holds it (decrypted when we have the key).
  auto ev_id = matrix::EventId::parse(args.event_id);
  if (!ev_id.ok()) return fail(ev_id.error().message);
  const Context read_ctx = saving ? ctx.with_timeout(kSavedEventReadTimeout) : ctx;
  auto fetched = matrix::get_event(read_ctx, *client, *src_id, *ev_id);
  if (!fetched.ok()) return fail(fetched.error().message);
  const Json event = fetched->effective().json();

  // 8. Where a saved copy's latest text comes from.
  SavedEditSource edits;
  if (saving) edits = saved_edit_source(ctx, state, *client, args.src_room, event);

  // 9. The content without what belongs to the source room.
  const Json* original = member(event, "content");
  if (!original) return fail("нет content");
  Json content = *original;
  forward_strip_source_fields(content);

  // 10. The saved copy (an implicit one that is not confirmed goes on as a forward).
  if (saving) {
    auto out = forward_to_saved({.ctx = ctx, .state = state, .client = client, .nonce = nonce,
                                 .source_room = args.src_room, .dest_room = args.dst_room, .me = me, .event = event,
                                 .content = content, .edits = edits, .txn = args.txn, .explicit_save = args.saved,
                                 .attribution = *attribution});
    if (out.kind == SavedSendOutcome::Sent) {
      // The copy has gone out: its note, while the session it went out on is still current.
      if (saved_session_current(state, nonce)) send::dlp_note_send(app, args.dst_room, kForwardNote);
      return std::nullopt;
    }
    if (out.kind == SavedSendOutcome::Failed) return out.fail;
  }

  // 11. Where it came from.
  std::optional<FromPair> attributed;
  if (*attribution) attributed = FromPair{(*attribution)->sender_id, (*attribution)->display_name};
  add_forwarded_from(content, forward_from_pair(event, me, attributed, rooms.get(), args.src_room));

  // 12. Encrypted media.
  const bool has_media = content_has_encrypted_media(content);
  const bool has_keys = !saved_assert_no_secrets(content).ok();
  DestEncryption dst = DestEncryption::Unknown;
  if (has_keys) {
    auto enc = dst_encryption_fresh(ctx, *client, args.dst_room, rooms.get());
    if (enc.ok()) dst = *enc ? DestEncryption::Encrypted : DestEncryption::NotEncrypted;
  }
  auto action = forward_media_action(has_media, forward_msgtype_is_media(content), dst, has_keys);
  if (!action.ok()) return fail(action.error().message);
  const bool reuploaded = *action == MediaAction::Reupload;
  if (reuploaded) {
    auto uri = reupload_encrypted_media_bounded(ctx, *client, content, nonce, args.txn, kReuploadLabel);
    if (!uri.ok()) return fail(uri.error().message);
    auto rekeyed = forward_plain_rekey_content(content, *uri);
    if (!rekeyed.ok()) return fail(rekeyed.error().message);
    content = std::move(*rekeyed);
    if (auto s = saved_assert_no_secrets(content); !s.ok()) return fail(s.error().message);
  }

  // 13. The send.
  if (!saved_session_current(state, nonce)) {
    saved_reupload_forget(nonce, args.txn);
    return fail(session::kStaleSession);
  }
  if (reuploaded) {
    auto enc = dst_encryption_fresh(ctx, *client, args.dst_room, rooms.get());
    if (enc.ok() && *enc) {
      saved_reupload_forget(nonce, args.txn);
      return fail(kEncryptionChanged);
    }
    if (!enc.ok()) {
      std::fprintf(stderr, "[forward] шифрование назначения после перезалива не проверено: %s\n",
                   enc.error().message.c_str());
      return fail(kEncryptionUnknown);
    }
  }
  if (has_keys && !reuploaded) {
    // Key material goes only where the room is still encrypted as far as we know locally.
    auto now = rooms->room(args.dst_room);
    if (!now || now->info().encryption_state() != matrix::sync::EncryptionState::Encrypted)
      return fail(kEncryptionChanged);
  }
  if (!saved_session_current(state, nonce)) return fail(session::kStaleSession);
  auto message = as_room_message(content);
  if (!message.ok()) return fail(message.error().message);
  auto target = send::send_target(ctx, app, args.session, args.dst_room);
  if (auto* f = std::get_if<app::SendFail>(&target)) return *f;
  // The DLP note only for a forward that is about to go out, as for every other send.
  const auto& to = std::get<send::SendTarget>(target);
  if (auto f = send::note_and_recheck(app, to, args.session, args.dst_room, kForwardNote)) return f;
  auto sent = send::send_room_message(ctx, to, std::move(*message), args.txn, args.signed_mark);
  if (auto* f = std::get_if<app::SendFail>(&sent)) return *f;
  if (reuploaded) saved_reupload_forget(nonce, args.txn);
  return std::nullopt;
}

}  // namespace mvx::saved
