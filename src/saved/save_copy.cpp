/*
 * Builds and sends a copy of one message into the saved room, and picks the source of the latest
 * edit that the copy is built from. The work runs as a straight line of checks, each ending the
 * call on refusal: first room verdict, content and type, source details, attachment, copy, second
 * verdict, encryption, send. Work that costs a transfer comes after the cheap checks, and the
 * checks that can go stale during a transfer are repeated after it. A remembered re-upload is kept
 * or forgotten according to how the call ends.
 */
#include "saved/save_copy.h"

#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "app/app_state.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/timeline/live_timeline.h"
#include "saved/forward_rules.h"
#include "saved/reupload.h"
#include "send/pipeline.h"
#include "session/client_access.h"
#include "sync/client_sync.h"
#include "sync/people.h"
#include "timeline/active_timeline.h"

namespace mvx::saved {

using matrix::member;
using matrix::string_member;

namespace {

using namespace std::chrono_literals;

constexpr auto kCopySendTimeout = 30s;
constexpr std::string_view kReuploadLabel = "Не удалось сохранить вложение";

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Used only before the message send is attempted, so the failure is a local one; an error of the
// send itself goes through sdk_fail instead.
SavedSendOutcome rejected(std::string_view text) { return {SavedSendOutcome::Failed, app::local_fail(text)}; }

std::string fresh_txn() {
  // One generator per thread, so concurrent sends share no generator state and need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("mvx-saved-{:016x}{:016x}", gen(), gen());
}

// Gives none as soon as one step fails: no store, a malformed user id, an unknown room or member,
// or a name that is empty after cleaning.
std::optional<std::string> sender_name(const matrix::sync::RoomStore* rooms, const std::string& room,
                                       const std::string& sender) {
  if (!rooms || !matrix::UserId::parse(sender).ok()) return std::nullopt;
  auto r = rooms->room(room);
  if (!r) return std::nullopt;
  auto m = r->info().member(sender);
  if (!m) return std::nullopt;
  auto clean = sync::clean_display_name(m->display_name);
  if (!clean) return std::nullopt;
  std::string name = saved_clean_name(*clean);
  return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

}  // namespace

std::optional<EditsFromTimeline> timeline_edit_of(const matrix::timeline::LiveTimeline& timeline,
                                                  const std::string& event_id) {
  auto item = timeline.item_by_event_id(event_id);
  if (!item) return std::nullopt;
  EditsFromTimeline out;
  out.edited = item->edited;
  if (item->latest_edit_json) {
    auto edit = matrix::parse_json(*item->latest_edit_json, "the timeline's latest edit");
    // An edit that cannot be read makes the whole answer none, not "no edit", so saved_edit_source
    // goes on to fetch the edits from the homeserver.
    if (!edit || !edit->is_object()) return std::nullopt;
    out.latest_edit = std::move(*edit);
  }
  return out;
}

// Prefers the open timeline, which costs no request, but only if it shows the source room and
// saved_timeline_source_trusted accepts its view against `event`. A failed lock, another open room
// or an unknown event all end in the fetch.
SavedEditSource saved_edit_source(const Context& ctx, app::AppState& state, matrix::Client& client,
                                  const std::string& source_room, const Json& event) {
  const std::string event_id = string_member(event, "event_id").value_or("");
  // The slot is held only to read the open room and take a handle on its timeline.
  std::shared_ptr<matrix::timeline::LiveTimeline> open;
  if (auto held = state.active_timeline.lock(ctx); held.ok()) {
    const auto& active = **held;
    // Copying the shared pointer keeps the timeline alive after the slot is released, even if the
    // user opens another room meanwhile.
    if (active.has_value() && active->room_id == source_room) open = active->timeline;
  }
  if (open)
    if (auto item = timeline_edit_of(*open, event_id); item && saved_timeline_source_trusted(item->edited, item->latest_edit, event))
      return *item;
  return EditsFetched{saved_fetch_edits(ctx, client, source_room, event_id)};
}

SavedSendOutcome forward_to_saved(const SaveRequest& req) {
  const Context& ctx = req.ctx;
  matrix::Client& client = *req.client;
  auto rooms_r = sync::rooms_for(ctx, req.client);
  // The raw pointer borrows from rooms_r, which must stay in scope to the end of the function. It
  // is null when the store is unavailable, so later uses check it or pass it on as null.
  const matrix::sync::RoomStore* rooms = rooms_r.ok() ? rooms_r->get() : nullptr;

  // 1. The first verdict.
  auto first = saved_room_verdict(ctx, client, req.dest_room, req.me, req.nonce, false);
  if (!first.ok()) {
    // An implicit save falls back to a normal forward when the room cannot be confirmed; an
    // explicit one must fail, since the user asked for this room.
    if (!req.explicit_save) return {SavedSendOutcome::NotSaved, {}};
    log_line(fmt::format("[saved] назначение не проверено: {}", first.error().message));
    return rejected(fmt::format("{} ({})", kDestNotConfirmed, first.error().message));
  }
  if (first->kind == SavedVerdict::NotMine) {
    if (!req.explicit_save) return {SavedSendOutcome::NotSaved, {}};
    return rejected(std::string(kDestNotConfirmed));
  }
  // Unlike NotMine, this verdict refuses implicit saves too and never falls back to a normal
  // forward.
  if (first->kind == SavedVerdict::Outsider) return rejected(saved_not_solo_msg(rooms, req.dest_room));

  // 2-5. Type, latest text, target type, sender.
  const auto type = string_member(req.event, "type");
  auto latest = saved_latest_edit_content(req.event, req.edits);
  if (!latest.ok()) return rejected(latest.error().message);
  // The latest edit's content replaces the caller's, so the type check, the attachment plan and
  // the copy all work on the edited message.
  const Json content = latest->has_value() ? **latest : req.content;
  const auto type_view = type ? std::optional<std::string_view>(*type) : std::nullopt;
  auto target = saved_target_msgtype(type_view, content);
  if (!target.ok()) return rejected(target.error().message);
  const auto sender = string_member(req.event, "sender");
  if (!sender) return rejected("нет sender");

  // 6-7. Where it came from.
  SavedSourceMeta meta;
  meta.room_id = req.source_room;
  if (req.attribution) {
    meta.room_name = saved_clean_name(req.attribution->display_name);
    meta.sender_id = req.attribution->sender_id;
    // With an attribution the channel stands in for the sender: its cleaned name serves as both
    // room and sender name. If cleaning leaves nothing, sender_name stays unset.
    if (!meta.room_name.empty()) meta.sender_name = meta.room_name;
  } else {
    auto room = rooms ? rooms->room(req.source_room) : std::nullopt;
    meta.room_name = saved_source_room_name(room ? &*room : nullptr);
    meta.sender_id = *sender;
    meta.sender_name = sender_name(rooms, req.source_room, *sender);
  }
  if (rooms)
    if (auto room = rooms->room(req.source_room)) meta.room_avatar = room->info().avatar_url();
  meta.orig_ts = signed_ts(req.event);

  // 8-10. Encrypted attachments.
  DestEncryption dest = DestEncryption::Unknown;
  // The destination's encryption is read only when the content has an encrypted file. A failed
  // read is logged and leaves Unknown, and saved_attachment_plan decides what that means.
  if (content_has_encrypted_media(content)) {
    auto enc = dst_encryption_fresh(ctx, client, req.dest_room, rooms);
    if (enc.ok()) {
      dest = *enc ? DestEncryption::Encrypted : DestEncryption::NotEncrypted;
    } else {
      log_line(fmt::format("[saved] шифрование назначения не проверено: {}", enc.error().message));
    }
  }
  auto plan = saved_attachment_plan(*target, content, dest);
  if (!plan.ok()) return rejected(plan.error().message);
  std::optional<std::string> url;
  const bool reuploaded = *plan == AttachmentPlan::Reupload;
  if (reuploaded) {
    // Keyed by nonce, transaction id and source file, so the early returns below that do not
    // forget it let a retry with the same txn skip the transfer.
    auto uri = reupload_encrypted_media_bounded(ctx, client, content, req.nonce, req.txn, kReuploadLabel);
    if (!uri.ok()) return rejected(uri.error().message);
    url = *uri;
  }
  // A saved room found encrypted gets the file encrypted again, under a key of its own, and
  // only through the encryption engine.
  std::optional<Json> encrypted_file;
  if (*plan == AttachmentPlan::ReuploadEncrypted) {
    // Checked before the transfer, so a client without an encryptor downloads and uploads nothing.
    if (!client.encryptor()) return rejected(std::string(send::kEncryptionNotReady));
    auto file = saved_reupload_encrypted_again(ctx, client, content, kReuploadLabel);
    if (!file.ok()) return rejected(file.error().message);
    // The URL must be read before the file object is moved out on the next line.
    url = string_member(*file, "url");
    encrypted_file = std::move(*file);
  }

  // 11-12. The copy.
  std::optional<Json> relates_to;
  // The relation is taken from the source event itself, because `content` may by now be the edit's
  // content.
  if (const Json* c = member(req.event, "content"))
    if (const Json* rel = member(*c, "m.relates_to")) relates_to = *rel;
  auto copy = build_saved_content(type_view, content, meta, url, relates_to);
  if (!copy.ok()) return rejected(copy.error().message);
  if (encrypted_file) {
    // The plain "url" must go: the copy then refers to the upload only through "file", which holds
    // the URL along with the new key.
    copy->erase("url");
    (*copy)["file"] = std::move(*encrypted_file);
  }

  // 13-14. The second verdict and the gate.
  const bool current = saved_session_current(req.state, req.nonce);
  // Stays empty when the session is no longer current, so saved_send_gate can tell "not asked"
  // from "asked and failed", and no request is made for an old session.
  std::optional<Result<SavedVerdict>> second;
  if (current) second = saved_room_verdict(ctx, client, req.dest_room, req.me, req.nonce, false);
  auto gate = saved_send_gate(*first, current, second);
  if (!gate.ok()) {
    log_line(fmt::format("[saved] назначение перед отправкой не проверено: {}", gate.error().message));
    return rejected(fmt::format("{} ({})", kDestNotConfirmed, gate.error().message));
  }
  // A stale session or a room that is no longer solo forgets the re-upload. NotConfirmed keeps it,
  // so a repeated save with the same txn can reuse the file.
  switch (*gate) {
    case SendGate::StaleSession:
      saved_reupload_forget(req.nonce, req.txn);
      return rejected(std::string(session::kStaleSession));
    case SendGate::NotSolo:
      saved_reupload_forget(req.nonce, req.txn);
      return rejected(saved_not_solo_msg(rooms, req.dest_room));
    case SendGate::NotConfirmed: return rejected(std::string(kDestNotConfirmed));
    case SendGate::Go: break;
  }

  // 15-16. The destination's encryption again where the copy depends on it.
  const bool engine = client.encryptor() != nullptr;
  // Encryption may have changed while the file was being transferred, so it is read afresh here,
  // and only for plans that depend on it.
  if (saved_final_read_needed(*plan, engine))
    if (auto refusal = saved_final_encryption_check(*plan, engine, dst_encryption_fresh(ctx, client, req.dest_room, rooms))) {
      if (refusal->forget_reupload) saved_reupload_forget(req.nonce, req.txn);
      return rejected(refusal->text);
    }
  if (rooms)
    if (auto dest_room = rooms->room(req.dest_room))
      if (auto ready = send::encryption_ready(*dest_room, client); !ready) return rejected(ready.error().message);
  auto dest_id = matrix::RoomId::parse(req.dest_room);
  if (!dest_id.ok()) return rejected(dest_id.error().message);
  const std::string txn = req.txn.empty() ? fresh_txn() : req.txn;
  // The timeout covers this request alone; the transfers above run under their own budget.
  auto sent = matrix::send_message_event(ctx.with_timeout(kCopySendTimeout), client, *dest_id, "m.room.message", txn, *copy);
  // The re-upload stays remembered here, so a retry with the same txn sends the same URI without
  // uploading again.
  if (!sent.ok()) return {SavedSendOutcome::Failed, app::sdk_fail(std::move(sent).error())};
  saved_reupload_forget(req.nonce, req.txn);
  return {SavedSendOutcome::Sent, {}};
}

}  // namespace mvx::saved
