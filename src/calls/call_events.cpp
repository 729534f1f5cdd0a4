#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "calls/call_services.h"
#include "rooms/room_state.h"
#include "send/pipeline.h"
#include "send/txn.h"
#include "session/client_access.h"

namespace mvx::calls {

bool is_sendable_call_event(std::string_view type) {
  return type == kCallLogType || type == kCallReactionType || type == kCallMissedType;
}

// Through the sending pipeline: the room checked, the DLP note, the normal send path (encrypted
// in an encrypted room) and one verdict. Only the call events the UI has any business sending.
Status send_call_event(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                       const std::string& event_type, const nlohmann::json& content) {
  auto client = MVX_TRY(session::client_from(app.state()));
  if (!client->access_token()) return make_error(std::string(rooms::kNoToken));
  if (!is_sendable_call_event(event_type))
    return make_error(fmt::format("событие {} звонком не отправляется", event_type));
  if (!content.is_object()) return make_error("содержимое события звонка должно быть объектом");
  const std::optional<std::string> no_session;
  send::SendStart start = send::begin_send(send::next_txn());
  const send::OJson body = send::OJson(content);
  send::SendResult r = send::run_send(
      ctx, app, start, {room_id, no_session, "call_event", {"call_event", body.dump().size()}},
      [&](const send::SendTarget&) -> std::variant<send::OJson, app::SendFail> { return body; },
      [&](const send::SendTarget& t, send::OJson c, const std::string& txn) {
        return send::send_event(ctx.with_timeout(send::kSendTimeout), t, event_type, txn, c);
      });
  if (r.fail) return make_error(r.fail->text);
  return ok_status();
}

}  // namespace mvx::calls
