/*
 * Carries an outgoing event from a session and a room id to an event id or a SendFail. run_send
 * chains the steps: send_target resolves the client and room, the caller's build makes the
 * content, note_and_recheck announces it and compares session nonces, and the caller's send
 * delivers it, for which send_room_message and send_event are the building blocks. The transaction
 * id ties together the request, the local echo in the timeline and the verdict. finish_send
 * reports the outcome whichever step ended the chain.
 */
#include "send/pipeline.h"

#include <iostream>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "crypto/escrow_client.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/media.h"
#include "platform/matrix/room_actions.h"
#include "session/client_access.h"
#include "sync/channelsign.h"
#include "sync/client_sync.h"
#include "send/txn.h"
#include "timeline/local_echo.h"

namespace mvx::send {

namespace {

void log_line(const std::string& line) { std::cerr << line << '\n' << std::flush; }

}  // namespace

void dlp_note_send(const app::AppHandle& app, std::string_view room_id, const DlpNote& note) {
  crypto::dlp_note_send(app, room_id, note.kind, note.size, note.label);
}

// A t0 in the future gives 0, since casting a negative count to uint64_t would give a huge number.
// Fractions are cut off: 1999 microseconds are 1 ms.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point t0) {
  const auto d = std::chrono::steady_clock::now() - t0;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

SendStart begin_send(std::string txn) { return SendStart{std::move(txn), std::chrono::steady_clock::now()}; }

// Nothing returned means the send may go on. The note has already gone out when the second check
// fails, so a note does not prove that a send followed.
SendOutcome note_and_recheck(const app::AppHandle& app, const SendTarget& target,
                             const std::optional<std::string>& session, std::string_view room_id, const DlpNote& note) {
  dlp_note_send(app, room_id, note);
  auto again = session::client_for_session_with_nonce(app.state(), session);
  if (!again) return app::local_fail(again.error().message);
  // The session may still resolve, but to another client; the nonce taken in send_target shows the
  // difference.
  if (again->first != target.nonce) return app::local_fail(session::kStaleSession);
  return std::nullopt;
}

// The checks run in order and the first failure is returned, so a malformed room id is refused
// before the room store is asked for. The client, id and room are moved into the target only at
// the end, because the steps before still read them.
std::variant<SendTarget, SendFail> send_target(const Context& ctx, const app::AppHandle& app,
                                               const std::optional<std::string>& session, std::string_view room_id) {
  auto checked = session::client_for_session_with_nonce(app.state(), session);
  if (!checked) return app::local_fail(checked.error().message);
  const uint64_t nonce = checked->first;
  auto client = std::move(checked->second);
  auto id = matrix::RoomId::parse(room_id);
  if (!id) return app::local_fail(id.error().message);
  auto rooms = sync::rooms_for(ctx, client);
  if (!rooms) return app::local_fail(rooms.error().message);
  auto room = (*rooms)->room(id->str());
  if (!room) return app::local_fail(kRoomNotFoundSend);
  // This overload asks only the local state. A room whose encryption is undetermined passes here
  // and is decided in send_event.
  if (auto ready = encryption_ready(*room, *client); !ready) return app::local_fail(ready.error().message);
  return SendTarget{nonce, std::move(client), std::move(*rooms), std::move(*id), std::move(*room), &app.state()};
}

Status encryption_ready(const matrix::sync::Room& room, const matrix::Client& client) {
  if (room.info().encryption_state() == matrix::sync::EncryptionState::Encrypted && !client.encryptor())
    return make_error(std::string(kEncryptionNotReady));
  return ok_status();
}

Status encryption_ready(const Context& ctx, const matrix::sync::Room& room, matrix::Client& client,
                        const matrix::RoomId& id) {
  MVX_TRY(encryption_ready(room, client));
  // The server is asked only when there is no encryptor and the store cannot tell; with an
  // encryptor, or a known state, the check above is enough.
  if (client.encryptor() || room.info().encryption_state() != matrix::sync::EncryptionState::Undetermined)
    return ok_status();
  auto how = matrix::attachment_crypto(ctx.with_timeout(kSendTimeout), client, id);
  if (!how) return make_error("не удалось узнать шифрование комнаты: " + how.error().message);
  if (*how == matrix::AttachmentCrypto::NoEngine) return make_error(std::string(kEncryptionNotReady));
  return ok_status();
}

// A reply has "m.relates_to" without the "m.replace" rel_type, so it still shows; an edit does
// not.
bool shows_as_local_echo(std::string_view type, const matrix::Json& content) {
  if (type == "m.sticker") return true;
  if (type != "m.room.message") return false;
  const matrix::Json* rel = matrix::object_member(content, "m.relates_to");
  return !(rel && matrix::string_member(*rel, "rel_type") == "m.replace");
}

std::variant<std::string, SendFail> send_event(const Context& ctx, const SendTarget& target, std::string_view type,
                                               std::string_view txn, const OJson& content) {
  // Comes before the echo is noted, so a send refused here leaves no item in the timeline.
  if (auto ready = encryption_ready(ctx, target.room, *target.client, target.id); !ready)
    return app::local_fail(ready.error().message);
  // Fixed once, because the echo, the request and the later state note must all carry the same id
  // to match up.
  const std::string id = txn.empty() ? random_txn() : std::string(txn);
  matrix::Json body(content);
  // A message shows in the open timeline at once, as ours and sending, until the server's copy
  // arrives through sync; edits and other events only change what is already there.
  const bool echo = target.state != nullptr && shows_as_local_echo(type, body);
  const std::string room = target.id.str();
  if (echo) timeline::note_local_echo(*target.state, room, id, std::string(type), body);
  auto sent = matrix::send_message_event(ctx.with_timeout(kSendTimeout), *target.client, target.id, type, id, body);
  if (!sent) {
    if (echo) timeline::note_send_state(*target.state, room, id, timeline::LocalSendState::Failed, "",
                                        sent.error().message);
    // The error is moved out last: the state note above still reads its message.
    return app::sdk_fail(std::move(sent).error());
  }
  if (echo) timeline::note_send_state(*target.state, room, id, timeline::LocalSendState::Sent, sent->str(), "");
  return sent->str();
}

std::variant<std::string, SendFail> send_room_message(const Context& ctx, const SendTarget& target, OJson content,
                                                      std::string txn, bool signed_send) {
  // A failure to add the mark ends the send before send_event, so the content never goes out
  // unmarked when signed_send is set.
  if (signed_send) {
    auto marked = sync::channelsign::with_signed_mark(std::move(content));
    if (!marked) return app::local_fail(marked.error().message);
    content = std::move(*marked);
  }
  return send_event(ctx, target, "m.room.message", txn, content);
}

std::optional<std::string> finish_send(const app::AppHandle& app, std::string_view txn, std::string_view room_id,
                                       std::string_view kind, std::chrono::steady_clock::time_point t0,
                                       const SendOutcome& outcome) {
  const uint64_t ms = elapsed_ms(t0);
  OJson verdict = {{"txn", txn}, {"roomId", room_id}, {"kind", kind}, {"outcome", "sent"}, {"error", nullptr},
                   {"elapsedMs", ms}};
  if (!outcome) {
    log_line(fmt::format("[send] ok room={} kind={} txn={} ms={}", room_id, kind, txn, ms));
  } else {
    // The log tells two classes apart: Rejected, and every other one as UNKNOWN.
    const bool rejected = outcome->fail_class == app::FailClass::Rejected;
    log_line(fmt::format("[send] {} room={} kind={} txn={} ms={} err={}", rejected ? "REJECTED" : "UNKNOWN", room_id,
                         kind, txn, ms, outcome->text));
    verdict["outcome"] = outcome->class_text();
    verdict["error"] = outcome->text;
  }
  app.emit("send-verdict", verdict);
  if (outcome) return outcome->text;
  return std::nullopt;
}

SendResult run_send(const Context& ctx, const app::AppHandle& app, const SendStart& start, const SendSpec& spec,
                    const BuildContent& build, const SendContent& send) {
  SendResult result;
  // The steps sit in a lambda run on the spot, so that each early return still passes through
  // finish_send below and yields its verdict.
  result.fail = [&]() -> SendOutcome {
    auto t = send_target(ctx, app, spec.session, spec.room_id);
    if (auto* f = std::get_if<SendFail>(&t)) return *f;
    const auto& target = std::get<SendTarget>(t);
    auto content = build(target);
    if (auto* f = std::get_if<SendFail>(&content)) return *f;
    if (auto f = note_and_recheck(app, target, spec.session, spec.room_id, spec.note)) return f;
    auto sent = send(target, std::move(std::get<OJson>(content)), start.txn);
    if (auto* f = std::get_if<SendFail>(&sent)) return *f;
    result.event_id = std::get<std::string>(std::move(sent));
    return std::nullopt;
  }();
  finish_send(app, start.txn, spec.room_id, spec.kind, start.t0, result.fail);
  return result;
}

}  // namespace mvx::send
