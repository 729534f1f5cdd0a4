/*
 * Decides whether the signed-in user may open an app installed in a room and builds its address,
 * adding a fresh OpenID handoff in the fragment when the registry entry asks for one. A launch
 * captures AUTH_EPOCH and MINIAPP_GEN before its first slow step and compares them again on both
 * sides of minting the token. Closing moves the same generation, so a close that lands during an
 * OpenID launch makes it fail. Focusing is separate and works through the locked map from window
 * label to instance id.
 */
#include "apps/launch.h"

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/error_mappers.h"
#include "apps/registry.h"
#include "apps/room_apps.h"
#include "apps/url_policy.h"
#include "platform/shell/shell.h"
#include "rooms/room_state.h"
#include "session/auth_epoch.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "session/openid.h"

namespace mvx::apps {
namespace {

namespace nb = session::neighbours;

constexpr const char* kSessionChanged = "сессия изменилась — откройте приложение заново";

// The flag is read afresh as well as the two counters: a launch that passed the entry check just
// before a teardown, but captured after the generation moved, holds matching numbers, and only
// MINIAPP_BLOCKED gives it away.
struct Captured {
  uint64_t epoch;
  uint64_t gen;
  bool still_current() const {
    return session::AUTH_EPOCH.load() == epoch && nb::MINIAPP_GEN.load() == gen && !nb::MINIAPP_BLOCKED.load();
  }
};

}  // namespace

rt::BlockingMutex<std::map<std::string, std::string>>& MINIAPP_INSTANCES() {
  static rt::BlockingMutex<std::map<std::string, std::string>> m;
  return m;
}

// Encoding each value keeps a "&" or "=" inside it from starting another parameter: a raw token
// "a&b" would be read as "a" and a stray "b".
std::string handoff_fragment(std::string_view token, std::string_view user_id, std::string_view server_name) {
  return fmt::format("qv_token={}&qv_user={}&qv_matrix_server={}", app::pct(token), app::pct(user_id),
                     app::pct(server_name));
}

Result<nlohmann::ordered_json> launch_room_app(const Context& ctx, app::AppHandle& app, std::string_view room_id,
                                               std::string_view app_id) {
  if (nb::MINIAPP_BLOCKED.load()) return make_error("сессия завершается — откройте приложение заново");
  const Captured cap{session::AUTH_EPOCH.load(), nb::MINIAPP_GEN.load()};

  auto snap = rooms::room_state_snapshot(ctx, app.state(), room_id);
  if (!snap.ok()) return make_error("Не удалось проверить чат. Попробуйте ещё раз.");
  const auto m = membership_from_snapshot(*snap);
  if (m.bridged || m.small) return make_error("Приложение недоступно в этом чате.");
  // Only a member of the room may open its apps: a user who left (or was never let in) still
  // reads the state up to that point, and must not get a token for the room's apps.
  const auto me = session::current_user_id(app.state());
  if (!me || !joined_in_snapshot(*snap, *me)) return make_error("Приложение недоступно в этом чате.");
  bool installed = false;
  for (const auto& [id, content] : app_states_from_snapshot(*snap)) installed = installed || id == app_id;
  if (!installed) return make_error("Это приложение не установлено в чате.");

  // The room state only proves that the app is installed; its address and auth kind come from the
  // registry entry, so the event's content is not used here.
  const auto registry = merge_app_registry({});
  const AppRegistryEntry* entry = find_app(registry, app_id);
  if (!entry) return make_error("Это приложение недоступно в текущей версии.");
  auto url = MiniappUrl::parse(entry->url);
  if (!url.ok()) return make_error(fmt::format("каталог: битый URL: {}", url.error().message));
  if (!miniapp_host_allowed(*url)) return make_error("каталог: URL не разрешён");

  nlohmann::ordered_json out;
  out["mode"] = "iframe";
  if (entry->auth != "matrix_openid") {
    out["url"] = url->str();
    out["instance"] = nullptr;
    return out;
  }
  // Checked before minting so that a stale launch requests no token, and again afterwards because
  // the session can change during the exchange.
  if (!cap.still_current()) return make_error(kSessionChanged);
  auto handoff = MVX_TRY(session::mint_openid_handoff(ctx, app.state()));
  const auto now = session::current_user_id(app.state());
  if (!now || *now != handoff.user_id || !cap.still_current()) return make_error(kSessionChanged);
  url->set_fragment(handoff_fragment(handoff.token, handoff.user_id, handoff.server_name));
  out["url"] = url->str();
  out["instance"] = nullptr;
  return out;
}

void close_miniapp_windows_now(app::AppHandle& app, bool teardown) {
  if (teardown) nb::MINIAPP_BLOCKED.store(true);
  nb::MINIAPP_GEN.fetch_add(1);
  nb::close_miniapp_windows(app);
}

void focus_miniapp_window(app::AppHandle& app, std::string_view instance) {
  std::optional<std::string> label;
  {
    // The label is copied out and the lock released before the shell is called, so window work
    // never runs under the mutex.
    auto map = MINIAPP_INSTANCES().lock();
    for (const auto& [l, id] : *map)
      if (id == instance) {
        label = l;
        break;
      }
  }
  if (!label || !app.shell().has_window(*label)) return;
  (void)app.shell().unminimize_window(*label);
  (void)app.shell().show_window(*label);
  (void)app.shell().focus_window(*label);
}

}  // namespace mvx::apps
