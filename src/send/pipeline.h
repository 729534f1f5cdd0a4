// The send pipeline every outgoing message goes through: transaction id and start time, the
// session check and room lookup, the command's own checks, the DLP note with a second session
// check after it, the send, and the verdict.
//
//   SendStart start = begin_send(or_new_txn(txn));
//   SendResult r = run_send(ctx, app, start, {room_id, session, "text", {"text", body.size()}},
//       [&](const SendTarget&) -> std::variant<OJson, SendFail> { return text_content(body, {}); },
//       [&](const SendTarget& t, OJson c, const std::string& txn) {
//         return send_room_message(ctx, t, std::move(c), txn, signed_send); });
//   if (r.fail) return r.fail->text;                                  // verdict already emitted
//
// run_send is send_target -> build -> note_and_recheck -> send -> finish_send; commands with
// another shape use the steps themselves.
//
// The DLP note goes out only once everything that could stop the send locally has passed, so
// a send refused by a check (stale session, unknown room, bad reply target) announces
// nothing; the session is checked again after the note and the send uses that client. Every
// failure after the transaction id is taken ends in exactly one "send-verdict" event and one
// "[send]" line. Sends are not serialised and nothing is retried here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/error_mappers.h"
#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
struct AppState;
}

namespace mvx::send {

using OJson = nlohmann::ordered_json;
using app::SendFail;

inline constexpr std::string_view kRoomNotFoundSend = "ROOM_NOT_FOUND: комната не найдена";
inline constexpr std::string_view kRoomNotFound = "комната не найдена";
inline constexpr std::string_view kEncryptionNotReady = "шифрование ещё не готово — отправка отменена";

// A send's outcome: nothing when sent, else its failure.
using SendOutcome = std::optional<SendFail>;

// What the DLP note of a send says: kind, size in bytes and an optional label.
struct DlpNote {
  std::string_view kind;
  uint64_t size = 0;
  std::optional<std::string> label{};
};

// The announcement of an outgoing content to the DLP service ("dlp-egress" to the main window).
void dlp_note_send(const app::AppHandle& app, std::string_view room_id, const DlpNote& note);

struct SendStart {
  std::string txn;
  std::chrono::steady_clock::time_point t0;
};

// The transaction id (chosen by the caller) and the start time elapsedMs counts from.
SendStart begin_send(std::string txn);

// The client and room a send goes to.
struct SendTarget {
  uint64_t nonce = 0;
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::sync::RoomStore> rooms;
  matrix::RoomId id;
  matrix::sync::Room room;
  // Where the open live timeline is found, for the local echo of a message being sent.
  app::AppState* state = nullptr;
};

// The session check, the room id and the room. Failures are rejected.
std::variant<SendTarget, SendFail> send_target(const Context& ctx, const app::AppHandle& app,
                                               const std::optional<std::string>& session, std::string_view room_id);

// The DLP note, then the session checked again: a client swapped since send_target stops the
// send (rejected, "STALE_SESSION: ...").
SendOutcome note_and_recheck(const app::AppHandle& app, const SendTarget& target,
                             const std::optional<std::string>& session, std::string_view room_id, const DlpNote& note);

// Nothing for a sent event, else its failure.
template <class T>
SendOutcome outcome_of(const std::variant<T, SendFail>& r) {
  if (auto* f = std::get_if<SendFail>(&r)) return *f;
  return std::nullopt;
}

// Refuses (kEncryptionNotReady) a send into a room known as encrypted while the client has no
// encryption engine, which would otherwise send it in clear.
Status encryption_ready(const matrix::sync::Room& room, const matrix::Client& client);
// The same, and when the store has not yet determined the room's encryption (a room just
// joined) the server's "m.room.encryption" state decides (matrix::attachment_crypto): only
// the server's "no such state" lets the event go in clear; a failed read refuses it.
Status encryption_ready(const Context& ctx, const matrix::sync::Room& room, matrix::Client& client,
                        const matrix::RoomId& id);

// One "m.room.message" into the room: typed, or as a signed publication with the signed mark.
// An empty transaction id is replaced by a random one. Answers the event id or the failure.
std::variant<std::string, SendFail> send_room_message(const Context& ctx, const SendTarget& target, OJson content,
                                                      std::string txn, bool signed_send);

// Whether an outgoing event shows in the open timeline as a local echo: messages and stickers,
// not edits (they change an item already there) nor other events.
bool shows_as_local_echo(std::string_view type, const matrix::Json& content);

// The raw send of any message-like event; a client error becomes a SendFail through sdk_fail.
// Messages are handed to the open live timeline as local echoes by their transaction id.
std::variant<std::string, SendFail> send_event(const Context& ctx, const SendTarget& target, std::string_view type,
                                               std::string_view txn, const OJson& content);

// Steps 9 and 10: the log line, the "send-verdict" event, and the command's answer text
// (nothing when sent).
std::optional<std::string> finish_send(const app::AppHandle& app, std::string_view txn, std::string_view room_id,
                                       std::string_view kind, std::chrono::steady_clock::time_point t0,
                                       const SendOutcome& outcome);

// The whole sequence for one command. `build` makes the content once the room is known (its
// failures are local, rejected); `send` sends it (an upload included) and answers the event id.
struct SendSpec {
  std::string_view room_id;
  const std::optional<std::string>& session;
  std::string_view kind;  // the verdict kind
  DlpNote note;
};
using BuildContent = std::function<std::variant<OJson, SendFail>(const SendTarget&)>;
using SendContent = std::function<std::variant<std::string, SendFail>(const SendTarget&, OJson, const std::string& txn)>;
struct SendResult {
  std::optional<std::string> event_id;  // when sent
  SendOutcome fail;                     // when not
};
SendResult run_send(const Context& ctx, const app::AppHandle& app, const SendStart& start, const SendSpec& spec,
                    const BuildContent& build, const SendContent& send);

// Whole milliseconds since t0 (never negative).
uint64_t elapsed_ms(std::chrono::steady_clock::time_point t0);

// A client's request bound for the sends and reads of this subsystem without one of their own.
inline constexpr std::chrono::seconds kSendTimeout{30};

}  // namespace mvx::send
