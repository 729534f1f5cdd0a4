/*
 * Reads and swaps the client slot under its mutex, and does the follow-up work of a swap after the
 * mutex is released. Readers take a copy of the shared pointer, so a client they hold outlives a
 * swap that happens meanwhile. Installing a client draws a nonce from the process-wide counter and
 * publishes it to the decryption hook while the slot is still locked; the old engine, the old
 * handle and the hook state follow in that order.
 */
#include "session/client_access.h"

#include <iostream>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "session/neighbours.h"

namespace mvx::session {

namespace {

// fetch_add returns the value before the addition, so the first call turns 0 into nonce 1.
uint64_t next_nonce() { return CLIENT_NONCE_SEQ.fetch_add(1, std::memory_order_acq_rel) + 1; }

std::optional<std::string> user_of(const ClientPtr& client) {
  if (!client) return std::nullopt;
  auto id = client->user_id();
  if (!id) return std::nullopt;
  return id->str();
}

}  // namespace

Result<ClientPtr> client_from(app::AppState& state) {
  auto g = state.client_slot.lock();
  if (!g->has_value() || !(*g)->client) return make_error(std::string(kNotSignedIn));
  return (*g)->client;
}

Result<std::string> current_access_token(app::AppState& state) {
  auto client = MVX_TRY(client_from(state));
  auto token = client->access_token();
  if (!token || token->empty()) return make_error(std::string(kNoToken));
  return std::move(*token);
}

// Both halves come from one lock hold, so the nonce names exactly this client; two separate reads
// could straddle a swap.
Result<std::pair<uint64_t, ClientPtr>> client_from_with_nonce(app::AppState& state) {
  auto g = state.client_slot.lock();
  if (!g->has_value() || !(*g)->client) return make_error(std::string(kNotSignedIn));
  return std::pair<uint64_t, ClientPtr>((*g)->generation, (*g)->client);
}

Result<std::pair<uint64_t, ClientPtr>> client_for_session_with_nonce(app::AppState& state,
                                                                     const std::optional<std::string>& session) {
  auto g = state.client_slot.lock();
  if (!g->has_value() || !(*g)->client) return make_error(std::string(kNotSignedIn));
  const uint64_t nonce = (*g)->generation;
  // A given session is compared as text and decides alone: with nonce 7, "7" passes while "07" and
  // "6" are refused, even if no client was ever swapped.
  if (session && !session->empty()) {
    if (*session == std::to_string(nonce)) return std::pair<uint64_t, ClientPtr>(nonce, (*g)->client);
    std::cerr << fmt::format("[send] STALE session={} current={} — отправка отменена\n", *session, nonce);
    return make_error(std::string(kStaleSession));
  }
  if (!CLIENT_SWAPPED.load(std::memory_order_acquire)) {
    std::cerr << "[send] без номера сессии, но подмен клиента не было — пропускаю\n";
    return std::pair<uint64_t, ClientPtr>(nonce, (*g)->client);
  }
  std::cerr << fmt::format("[send] без номера сессии при current={} — отправка отменена\n", nonce);
  return make_error(std::string(kStaleSession));
}

std::optional<std::string> current_user_id(app::AppState& state) {
  auto client = client_from(state);
  if (!client) return std::nullopt;
  return user_of(*client);
}

std::optional<uint64_t> current_client_nonce(app::AppHandle& app) {
  auto g = app.state().client_slot.lock();
  if (!g->has_value() || !(*g)->client) return std::nullopt;
  return (*g)->generation;
}

// Both ids are read from one handle, so a swap in between cannot pair one client's device with
// another's user.
std::pair<std::string, std::string> client_ids(app::AppState& state) {
  auto client = client_from(state);
  if (!client) return {};
  return {(*client)->device_id().value_or(""), user_of(*client).value_or("")};
}

void set_client(app::AppState& state, ClientPtr client) {
  std::optional<std::string> old_user;
  std::optional<std::string> new_user;
  uint64_t nonce = 0;
  ClientPtr released;
  {
    auto g = state.client_slot.lock();
    if (g->has_value() && (*g)->client) {
      CLIENT_SWAPPED.store(true, std::memory_order_release);
      old_user = user_of((*g)->client);
      // Moving the handle out postpones its release until after the engine has closed, outside the
      // slot's mutex.
      released = std::move((*g)->client);
    }
    if (client) {
      new_user = user_of(client);
      nonce = next_nonce();
      *g = app::ClientSlot{nonce, client};
    } else {
      g->reset();
    }
    neighbours::UTD_SLOT_NONCE.store(nonce, std::memory_order_release);
  }
  neighbours::release_encryption(state);  // the old client's engine closes while its store is intact
  released.reset();                       // the old handle goes outside the slot's lock
  if (auto reset = neighbours::kv_hooks().account_data_reset) reset();
  neighbours::utd_hook_reset_for_new_slot(state);
  // An absent user counts as a value here: logout and the first sign-in clear the causes too,
  // while replacing a client of the same user keeps them.
  if (old_user != new_user) {
    auto causes = neighbours::UTD_CAUSES().lock();
    causes->causes.clear();
    causes->seen.clear();
  }
  if (client) neighbours::utd_hook_for(nonce, client);
}

void reissue_client_nonce(app::AppState& state) {
  uint64_t nonce = 0;
  ClientPtr client;
  {
    auto g = state.client_slot.lock();
    if (!g->has_value() || !(*g)->client) return;
    // The same client stays installed, so CLIENT_SWAPPED is left alone: a send carrying the old
    // nonce is refused, but this call by itself does not make sends without one fail.
    nonce = next_nonce();
    (*g)->generation = nonce;
    client = (*g)->client;
    neighbours::UTD_SLOT_NONCE.store(nonce, std::memory_order_release);
  }
  neighbours::release_encryption(state);  // the engine is bound to the nonce as well
  neighbours::utd_hook_reset_for_new_slot(state);
  neighbours::utd_hook_for(nonce, client);
}

bool auth_status(app::AppState& state) { return current_user_id(state).has_value(); }

}  // namespace mvx::session
