// The commands of global account data and of the encrypted key-value store.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "platform/matrix/client.h"
#include "session/account_data.h"
#include "session/client_access.h"
#include "session/commands.h"
#include "session/neighbours.h"
#include "session/securekv.h"
#include "session/securekv_gate.h"
#include "session/securekv_paths.h"
#include "session/session_types.h"

namespace mvx::session {
namespace {

using app::Invocation;
using app::Json;

// ---- global account data ----

Result<Json> cmd_account_data_get(Invocation& inv) {
  auto event_type = MVX_TRY(inv.args.req<std::string>("eventType"));
  const bool prefer_server = MVX_TRY(inv.args.req<bool>("preferServer"));
  auto client = MVX_TRY(client_from(inv.app.state()));
  auto content = MVX_TRY(read_global_account_data_prefer(inv.ctx, *client, event_type, prefer_server));
  return Json(content ? std::move(*content) : std::string("{}"));
}

Result<Json> cmd_account_data_set(Invocation& inv) {
  auto event_type = MVX_TRY(inv.args.req<std::string>("eventType"));
  auto json_text = MVX_TRY(inv.args.req<std::string>("json"));
  auto owner = MVX_TRY(inv.args.opt<std::string>("owner"));

  if (!event_type.starts_with(kOwnAccountDataNamespace)) {
    return make_error(fmt::format("account_data_set: event_type вне namespace raveda.quorvel.* — {}", event_type));
  }
  std::shared_ptr<matrix::Client> client;
  {
    auto slot = inv.app.state().client_slot.lock();
    if (!slot->has_value() || !(*slot)->client) return make_error("account_data_set: нет сессии — не сохранено");
    auto user = (*slot)->client->user_id();
    const std::string user_text = user ? user->str() : std::string();
    if (!owner || owner->empty() || *owner != user_text) {
      return make_error("account_data_set: владелец не совпадает с текущей сессией — не сохранено");
    }
    client = (*slot)->client;
  }

  matrix::Json content;
  try {
    content = matrix::Json::parse(json_text);  // exactly one value; anything but white space after it fails
  } catch (const matrix::Json::exception& e) {
    return make_error(e.what());
  }
  // The whole content of the type, as given: the homeserver answers for values it refuses.
  auto user = client->user_id();
  if (!user) return make_error("matrix client: not signed in");
  MVX_TRY(client->request(inv.ctx, "PUT", {"_matrix", "client", "v3", "user", user->str(), "account_data", event_type},
                          {}, std::move(content)));
  account_data_absent_reset();
  return Json(nullptr);
}

// ---- the encrypted key-value store ----

Json pairs_json(const std::vector<std::pair<std::string, std::string>>& rows) {
  Json out = Json::array();
  for (const auto& [k, v] : rows) out.push_back(Json::array({k, v}));
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> read_pairs(Invocation& inv) {
  auto raw = MVX_TRY(inv.args.req<std::vector<std::vector<std::string>>>("pairs"));
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(raw.size());
  for (auto& pair : raw) {
    if (pair.size() != 2) {
      return make_error(fmt::format("invalid args `pairs` for command `{}`: invalid length {}, expected a tuple of size 2",
                                    inv.args.command(), pair.size()));
    }
    pairs.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  return pairs;
}

Result<Json> cmd_secure_kv_load_all(Invocation& inv) {
  auto owner = MVX_TRY(inv.args.opt<std::string>("owner"));
  auto& state = inv.app.state();
  // Read before the checks, as the writes do: a wipe meanwhile keeps the legacy move from
  // filling a store that was just wiped.
  const uint64_t epoch = state.secure_kv.current_epoch();
  // Ownership, session and keychain trouble answer null, never an error.
  auto user = current_user_id(state);
  if (!user || !owner || owner->empty() || *owner != *user) return Json(nullptr);
  if (!ensure_mail_key(inv.ctx, state)) return Json(nullptr);
  const auto dir = inv.app.data_dir();
  const auto store_path = secure_kv_path(dir, *user);
  state.secure_kv.migrate_from_mail_cache(inv.ctx, store_path, mail_cache_path(dir, *user), epoch);
  auto rows = MVX_TRY(state.secure_kv.load_all(inv.ctx, store_path));
  return pairs_json(rows);
}

// The start of every write: the epoch is read before the gate, so a wipe that runs while the
// gate waits for the keychain is seen and the write does not recreate the wiped file.
struct WriteStart {
  uint64_t epoch = 0;
  std::filesystem::path path;
};

Result<WriteStart> write_start(Invocation& inv, const std::optional<std::string>& owner) {
  auto& state = inv.app.state();
  WriteStart start;
  start.epoch = state.secure_kv.current_epoch();
  auto user = MVX_TRY(secure_kv_write_gate(inv.ctx, state, owner));
  start.path = secure_kv_path(inv.app.data_dir(), user);
  return start;
}

Result<Json> cmd_secure_kv_set(Invocation& inv) {
  auto key = MVX_TRY(inv.args.req<std::string>("key"));
  auto value = MVX_TRY(inv.args.req<std::string>("value"));
  auto owner = MVX_TRY(inv.args.opt<std::string>("owner"));
  auto start = MVX_TRY(write_start(inv, owner));
  const bool written = MVX_TRY(inv.app.state().secure_kv.set(inv.ctx, start.path, key, value, start.epoch));
  return Json(written);
}

Result<Json> cmd_secure_kv_set_many(Invocation& inv) {
  auto pairs = MVX_TRY(read_pairs(inv));
  auto owner = MVX_TRY(inv.args.opt<std::string>("owner"));
  auto start = MVX_TRY(write_start(inv, owner));
  auto applied = MVX_TRY(inv.app.state().secure_kv.set_many(inv.ctx, start.path, pairs, start.epoch));
  return Json(applied.to_json());
}

Result<Json> cmd_secure_kv_del(Invocation& inv) {
  auto key = MVX_TRY(inv.args.req<std::string>("key"));
  auto owner = MVX_TRY(inv.args.opt<std::string>("owner"));
  auto start = MVX_TRY(write_start(inv, owner));
  MVX_TRY(inv.app.state().secure_kv.del(inv.ctx, start.path, key, start.epoch));
  return Json(nullptr);
}

// How long logout's wipes wait for a store command in progress.
constexpr std::chrono::seconds kWipeWait{30};

void install_session_hooks() {
  neighbours::KvHooks hooks;
  hooks.ensure_mail_key = [](const Context& ctx, app::AppState& state) { return ensure_mail_key(ctx, state); };
  hooks.wipe_path = [](app::AppState& state, const std::filesystem::path& path) {
    return state.secure_kv.wipe_path(Context::background().with_timeout(kWipeWait), path);
  };
  hooks.wipe_current = [](app::AppState& state) {
    return state.secure_kv.wipe_current(Context::background().with_timeout(kWipeWait));
  };
  hooks.bump_epoch = [](app::AppState& state) { state.secure_kv.epoch.fetch_add(1, std::memory_order_seq_cst); };
  hooks.account_data_reset = [] { account_data_absent_reset(); };
  neighbours::set_kv_hooks(std::move(hooks));
}

}  // namespace

void register_storage_commands(app::CommandRegistry& registry) {
  // The session core's logout, reset, sign-in and set_client reach the store through these.
  install_session_hooks();
  registry.add("account_data_get", cmd_account_data_get);
  registry.add("account_data_set", cmd_account_data_set);
  registry.add("secure_kv_load_all", cmd_secure_kv_load_all);
  registry.add("secure_kv_set", cmd_secure_kv_set);
  registry.add("secure_kv_set_many", cmd_secure_kv_set_many);
  registry.add("secure_kv_del", cmd_secure_kv_del);
}

}  // namespace mvx::session
