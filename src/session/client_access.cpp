#include "session/client_access.h"

#include "app/app_state.h"

namespace mvx::session {

Result<std::shared_ptr<matrix::Client>> client_from(app::AppState& state) {
  auto g = state.client_slot.lock();
  if (!g->has_value() || !(*g)->client) return make_error(std::string(kNotSignedIn));
  return (*g)->client;
}

std::pair<std::string, std::string> client_ids(app::AppState& state) {
  auto client = client_from(state);
  if (!client) return {};
  // The Matrix client layer is not built yet, so no client can be installed.
  return {};
}

}  // namespace mvx::session
