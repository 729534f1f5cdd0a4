// The Telegram portal status of a bridged room.
#include "apps/portal_status.h"

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/error_mappers.h"
#include "app/utf8.h"
#include "platform/http/http.h"
#include "platform/matrix/client.h"
#include "platform/matrix/ids.h"
#include "rooms/direct_http.h"
#include "session/client_access.h"
#include "sync/client_sync.h"

namespace mvx::apps {
namespace {


// The pointer aims into the caller's JSON and copies nothing, so it is good only as long as that
// JSON lives. A missing key and a value that is no object both give nullptr, which lets nested_id
// step down without asking why a level is absent.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// "content" → `outer` → "id", when it is a string.
const std::string* nested_id(const nlohmann::json& event, const char* outer) {
  // Each level is looked up only if the one above was found, so an event with empty or oddly
  // shaped content ends as nullptr.
  const auto* content = member(event, "content");
  const auto* obj = content ? member(*content, outer) : nullptr;
  const auto* id = obj ? member(*obj, "id") : nullptr;
  return id && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<std::string> telegram_portal_id(const matrix::sync::RoomInfo& room) {
  // The outer loop runs over the types, so a matching "m.bridge" event wins over every
  // "uk.half-shot.bridge" one.
  for (const char* type : {"m.bridge", "uk.half-shot.bridge"}) {
    for (const matrix::Event* ev : room.state_events(type)) {
      if (ev == nullptr) continue;
      const std::string* protocol = nested_id(ev->json(), "protocol");
      const std::string* channel = nested_id(ev->json(), "channel");
      // An event that fails a condition is skipped and the search goes on: protocol "telegram"
      // with a numeric channel id does not hide a later complete event.
      if (protocol && *protocol == "telegram" && channel) return *channel;
    }
  }
  return std::nullopt;
}

Result<std::optional<std::string>> tg_portal_status(const Context& ctx, app::AppState& state,
                                                    std::string_view room_id, const PortalStatusOptions& options) {
  auto client = MVX_TRY(session::client_from(state));
  auto id = MVX_TRY(matrix::RoomId::parse(room_id));
  auto rooms = MVX_TRY(sync::rooms_for(ctx, client));
  auto room = rooms->room(id.str());
  // An unknown room is a success holding nothing, not an error. This and the portal check come
  // before the token check, so a room that is no portal answers null even when there is no token.
  if (!room) return std::optional<std::string>();
  auto portal = telegram_portal_id(room->info());
  if (!portal) return std::optional<std::string>();
  auto token = client->access_token();
  if (!token || token->empty()) return make_error(std::string(session::kNoToken));

  http::Request req;
  req.url = MVX_TRY(rooms::homeserver_origin()) + std::string(kPortalStatusPath) + app::pct(*portal);
  req.bearer = *token;
  // With this off, a refusal arrives as a response whose body can be quoted in the "HTTP {status}:
  // {body}" error below.
  req.fail_on_status = false;
  req.follow_redirects = false;
  req.timeout = options.timeout;
  const http::Client http;
  auto resp = http.send(ctx, req);
  if (!resp.ok()) return make_error(resp.error().message);
  std::string text = app::utf8::lossy(resp->body);
  // A 302 also ends here, since redirects are not followed.
  if (resp->status < 200 || resp->status > 299) return make_error(fmt::format("HTTP {}: {}", resp->status, text));
  return std::optional<std::string>(std::move(text));
}

void register_portal_status_commands(app::CommandRegistry& r) {
  r.add("tg_portal_status", [](app::Invocation& inv) -> Result<app::Json> {
    auto room = MVX_TRY(inv.args.req<std::string>("roomId"));
    auto answer = MVX_TRY(tg_portal_status(inv.ctx, inv.app.state(), room));
    if (!answer) return app::Json(nullptr);
    // The body becomes one JSON string and is not parsed, even when it holds JSON itself.
    return app::Json(std::move(*answer));
  });
}

}  // namespace mvx::apps
