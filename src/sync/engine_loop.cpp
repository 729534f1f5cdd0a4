#include "sync/engine_loop.h"

#include <iostream>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "platform/matrix/sync/sync_service.h"
#include "platform/runtime/channel.h"
#include "sync/engine.h"
#include "sync/invites.h"

namespace mvx::sync {

namespace ms = matrix::sync;

ms::SlidingSyncConfig raw_sliding_config() {
  ms::SlidingSyncConfig cfg;
  cfg.connection_id = std::string(kRawConnectionId);
  // Typing is asked for too, so the typing handler works in this engine as well.
  cfg.extensions = {.to_device = true, .e2ee = true, .account_data = true, .receipts = true, .typing = true};
  cfg.lists.push_back({.name = "all",
                       .mode = ms::ListSyncMode::Growing,
                       .batch_size = 50,
                       .maximum_number_of_rooms = std::nullopt,
                       .timeline_limit = 10,
                       .required_state = {{"m.room.name", ""},
                                          {"m.room.avatar", ""},
                                          {"m.room.canonical_alias", ""},
                                          {"m.room.encryption", ""},
                                          {"m.room.power_levels", ""},
                                          {"m.room.create", ""},
                                          {"org.matrix.msc3401.call.member", "*"},
                                          {"m.room.member", "$LAZY"},
                                          {"m.space.child", "*"},
                                          {"m.space.parent", "*"},
                                          // the bridge portal status reads these from the store
                                          {"m.bridge", "*"},
                                          {"uk.half-shot.bridge", "*"}}});
  return cfg;
}

namespace {

class Engine {
 public:
  Engine(const Context& ctx, const EngineArgs& args)
      : m_ctx(ctx), m_args(args), m_app(*args.app), m_state(args.app->state()), m_timings(engine_timings()) {}

  void run() {
    resolve_pending_invites(m_ctx, m_app, m_args.client, "snapshot", m_args.nonce);
    m_backoff = kFirstBackoffSecs;
    m_build_failures = 0;
    while (bound()) {
      bool again = (rls_disabled_by_env() || RLS_FAILED_OVER.load()) ? raw_engine() : service_engine();
      if (!again) break;
    }
    // Only the latest start owns the flag: an engine that outlived its session leaves it alone.
    {
      auto running = m_state.sync_running.lock();
      if (run_is_current(m_state, m_args.run_generation)) *running = false;
    }
  }

 private:
  // Still this engine's turn: not cancelled, sync on, the same start and the same client.
  bool bound() const {
    return !m_ctx.done() && sync_running(m_state) && run_is_current(m_state, m_args.run_generation) &&
           slot_holds_nonce(m_state, m_args.nonce);
  }

  void record_progress() {
    LAST_SYNC_PROGRESS_MS.store(now_ms());
    m_app.emit("synced", nullptr);
  }

  // Once per engine, and only while the slot still holds the client whose token died.
  void expire_session() {
    if (m_expired) return;
    m_expired = true;
    if (slot_holds_nonce(m_state, m_args.nonce)) m_app.emit("session-expired", nullptr);
  }

  bool wait_backoff() {
    bool ok = m_ctx.sleep_for(m_timings.backoff_unit * static_cast<int64_t>(m_backoff)).ok();
    m_backoff = next_backoff(m_backoff);
    return ok;
  }

  // One life of the sync service; true to go round the loop again.
  bool service_engine() {
    ms::SyncServiceConfig cfg;
    cfg.timeline_limit = kServiceTimelineLimit;
    cfg.poll_timeout = m_timings.service_poll_timeout;
    // The service is built only against a homeserver that answers: one that cannot be reached,
    // or answers its versions with 5xx, fails the build like a service that cannot start. Any
    // other answer (a proxy in front of the homeserver may answer the path 404) is no reason to
    // wait: the service's own requests tell. Asked without the token, so that a dead one still
    // shows in the service's own requests.
    matrix::ApiRequest versions_req;
    versions_req.path = {"_matrix", "client", "versions"};
    versions_req.authenticated = false;
    auto versions = m_args.client->send(m_ctx.with_timeout(m_timings.probe_deadline), versions_req);
    const bool answers = versions || (!m_ctx.done() && !probe_found_no_homeserver(versions.error()));
    auto built = answers ? ms::SyncService::build(m_ctx.with_timeout(m_timings.request_deadline), m_args.rooms, cfg)
                         : Result<std::shared_ptr<ms::SyncService>>(versions.error());
    auto updates = m_args.rooms->subscribe_updates();
    Status started = built ? (*built)->start() : Status(built.error());
    if (!started) {
      ++m_build_failures;
      if (m_build_failures < kFailuresBeforeRaw) {
        std::cerr << fmt::format("[sync] sync service build failed ({}/{}): {} → retry in {}s\n", m_build_failures,
                                 kFailuresBeforeRaw, started.error().message, m_backoff);
        return wait_backoff();
      }
      std::cerr << fmt::format("[sync] sync service build failed ({}/{}): {} → raw engine\n", m_build_failures,
                               kFailuresBeforeRaw, started.error().message);
      RLS_FAILED_OVER.store(true);
      return true;
    }
    auto service = *built;
    std::cerr << fmt::format("[sync] sync service started (room list timeline_limit={})\n", kServiceTimelineLimit);
    record_progress();
    uint32_t runtime_failures = 0;
    bool end = false;
    while (true) {
      if (!bound()) {
        end = true;
        break;
      }
      auto item = updates.recv(m_ctx.with_timeout(m_timings.health_poll));
      if (item.ok()) {  // an update, or the notice that some were missed
        record_progress();
        continue;
      }
      if (m_ctx.done()) {
        end = true;
        break;
      }
      if (rt::is_channel_closed(item.error())) {
        std::cerr << "[sync] room-updates broadcast closed → break\n";
        end = true;
        break;
      }
      auto st = service->current_state();
      if (st.kind == ms::SyncServiceState::Kind::Terminated || st.kind == ms::SyncServiceState::Kind::Error) {
        if (st.kind == ms::SyncServiceState::Kind::Error) {
          std::cerr << fmt::format("[sync] sync service error: {}\n", st.error);
          if (is_dead_token_text(st.error)) {
            std::cerr << "[sync] session expired → engine exits\n";
            expire_session();
            end = true;
            break;
          }
        }
        ++runtime_failures;
        if (runtime_failures < kFailuresBeforeRaw) {
          std::cerr << fmt::format("[sync] sync service {} ({}/{}) → restart\n", ms::sync_state_name(st.kind),
                                   runtime_failures, kFailuresBeforeRaw);
          (void)service->start();
          continue;
        }
        std::cerr << fmt::format("[sync] sync service {} ({}/{}) → raw engine\n", ms::sync_state_name(st.kind),
                                 runtime_failures, kFailuresBeforeRaw);
        RLS_FAILED_OVER.store(true);
        break;
      }
      runtime_failures = 0;
      record_progress();
    }
    service->stop();
    std::cerr << "[sync] sync service stopped\n";
    if (!end && RLS_FAILED_OVER.load()) {
      std::cerr << "[sync] RLS → переключаюсь на raw-движок (fallback)\n";
      return true;
    }
    return false;
  }

  // One connection of the raw engine; true to go round the loop again.
  bool raw_engine() {
    auto cfg = raw_sliding_config();
    cfg.poll_timeout = m_timings.raw_poll_timeout;
    auto built = ms::SlidingSync::build(m_ctx.with_timeout(m_timings.request_deadline), m_args.rooms, std::move(cfg));
    if (!built) {
      std::cerr << fmt::format("[sync] sliding build failed: {} → retry in {}s\n", built.error().message, m_backoff);
      return wait_backoff();
    }
    auto sliding = *built;
    auto stream = sliding->stream();
    bool auth_dead = false;
    while (bound()) {
      auto item = stream.next(m_ctx);
      if (!item) {
        std::cerr << fmt::format("[sync] sliding error: {}\n", item.error().message);
        if (is_dead_token(item.error())) {
          expire_session();
          auth_dead = true;
        }
        break;
      }
      if (!item->has_value()) break;
      m_backoff = kFirstBackoffSecs;
      record_progress();
      nlohmann::ordered_json ids = nlohmann::ordered_json::array();
      for (const auto& id : (*item)->rooms) ids.push_back(id.str());
      m_app.emit("synced-rooms", ids);
    }
    sliding->stop();
    if (auth_dead || !bound()) return false;
    std::cerr << fmt::format("[sync] stream ended → reconnect in {}s\n", m_backoff);
    return wait_backoff();
  }

  const Context& m_ctx;
  EngineArgs m_args;
  app::AppHandle& m_app;
  app::AppState& m_state;
  EngineTimings m_timings;
  uint64_t m_backoff = kFirstBackoffSecs;
  uint32_t m_build_failures = 0;
  bool m_expired = false;
};

}  // namespace

void sync_engine_loop(const Context& ctx, const EngineArgs& args) {
  Engine engine(ctx, args);
  engine.run();
}

}  // namespace mvx::sync
