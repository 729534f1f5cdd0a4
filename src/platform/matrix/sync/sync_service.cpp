/*
 * Drives one sliding-sync connection from a thread of its own, one request after another, until it
 * is cancelled, finds the client without a session or meets a failure it will not retry. start()
 * hands the thread a copy of a fresh cancellable context, and stop() cancels that context and
 * joins the thread. The outcome is published through m_state_tx: start() and stop() write Running
 * and Idle, the loop itself Terminated and Error. The loop never takes m_mu, which is why stop()
 * can hold it while joining.
 */
#include "platform/matrix/sync/sync_service.h"

#include <algorithm>

#include <fmt/format.h>

namespace mvx::matrix::sync {

namespace {

// For HTTP the status decides: a 503 or 429 is worth another try, a 401 is not.
bool is_transient(const Error& e) {
  switch (e.kind) {
    case ErrorKind::Transport:
    case ErrorKind::Timeout: return true;
    case ErrorKind::Http: return e.http_status >= 500 || e.http_status == 429;
    default: return false;
  }
}

}  // namespace

std::string_view sync_state_name(SyncServiceState::Kind kind) {
  switch (kind) {
    case SyncServiceState::Kind::Idle: return "idle";
    case SyncServiceState::Kind::Running: return "running";
    case SyncServiceState::Kind::Terminated: return "terminated";
    case SyncServiceState::Kind::Error: return "error";
  }
  return "idle";
}

std::vector<RequiredStateEntry> default_room_list_required_state() {
  return {{"m.room.create", ""},        {"m.room.name", ""},         {"m.room.avatar", ""},
          {"m.room.topic", ""},         {"m.room.canonical_alias", ""}, {"m.room.encryption", ""},
          {"m.room.power_levels", ""},  {"m.room.join_rules", ""},   {"m.room.tombstone", ""},
          {"m.room.member", "$LAZY"},   {"m.room.member", "$ME"},    {"m.space.child", "*"},
          {"m.space.parent", "*"},      {"org.matrix.msc3401.call.member", "*"},
          {"m.bridge", "*"},            {"uk.half-shot.bridge", "*"}};
}

SyncService::SyncService(std::shared_ptr<RoomStore> rooms, std::shared_ptr<SlidingSync> sliding,
                         SyncServiceConfig config)
    : m_rooms(std::move(rooms)),
      m_sliding(std::move(sliding)),
      m_config(std::move(config)),
      m_state_tx(rt::Watch<SyncServiceState>::channel(SyncServiceState{}).first) {}

SyncService::~SyncService() { stop(); }

Result<std::shared_ptr<SyncService>> SyncService::build(const Context& ctx, std::shared_ptr<RoomStore> rooms,
                                                        SyncServiceConfig config) {
  if (!rooms) return Error(ErrorKind::Generic, "sync service: no room store");
  SlidingSyncConfig sc;
  sc.connection_id = config.connection_id;
  sc.poll_timeout = config.poll_timeout;
  sc.network_timeout = config.network_timeout;
  sc.extensions = {.to_device = true, .e2ee = true, .account_data = true, .receipts = true, .typing = true};
  sc.lists.push_back({.name = "all",
                      .mode = ListSyncMode::Growing,
                      .batch_size = config.batch_size,
                      .timeline_limit = config.timeline_limit,
                      .required_state = config.required_state});
  // `rooms` is copied here because the next statement moves it; `config` is still whole, since its
  // fields were copied into `sc`.
  auto sliding = MVX_TRY(SlidingSync::build(ctx, rooms, std::move(sc)));
  return std::shared_ptr<SyncService>(new SyncService(std::move(rooms), std::move(sliding), std::move(config)));
}

Status SyncService::start() {
  std::lock_guard g(m_mu);
  // A thread that has finished stays joinable until it is joined, and assigning to a joinable
  // std::thread terminates the process.
  if (m_thread.joinable()) {
    if (m_state_tx.get().kind == SyncServiceState::Kind::Running) return ok_status();
    m_thread.join();  // the loop ended by itself
  }
  if (!m_rooms->client()->logged_in()) return Error(ErrorKind::Generic, "sync service: the client is not signed in");
  Context run_ctx = Context::background().with_cancel();
  m_run_ctx = run_ctx;
  // Sent before the thread exists, so a loop that fails at once overwrites Running with its Error
  // and not the other way round.
  m_state_tx.send({SyncServiceState::Kind::Running, {}});
  m_thread = std::thread([this, run_ctx] { run(run_ctx); });
  return ok_status();
}

void SyncService::stop() {
  std::lock_guard g(m_mu);
  if (m_run_ctx) m_run_ctx->cancel();
  m_sliding->stop();
  if (m_thread.joinable()) m_thread.join();
  m_run_ctx.reset();
  // The thread is joined, so the loop can no longer change the state. Terminated and Error are
  // left as they are, which keeps the reason readable after stop().
  auto kind = m_state_tx.get().kind;
  if (kind == SyncServiceState::Kind::Running) m_state_tx.send({SyncServiceState::Kind::Idle, {}});
}

uint64_t SyncService::answers() const {
  std::lock_guard g(m_count_mu);
  return m_answers;
}

void SyncService::run(Context ctx) {
  uint32_t failures = 0;
  auto delay = m_config.first_retry_delay;
  while (!ctx.done()) {
    if (!m_rooms->client()->logged_in()) {
      m_state_tx.send({SyncServiceState::Kind::Terminated, {}});
      return;
    }
    auto r = m_sliding->sync_once(ctx);
    if (r) {
      failures = 0;
      delay = m_config.first_retry_delay;
      std::lock_guard g(m_count_mu);
      ++m_answers;
      continue;
    }
    if (ctx.done()) break;  // stop()
    const Error& e = r.error();
    // With the default settings the waits are 1, 2 and 4 seconds, and a fourth transient failure
    // in a row ends in Error. One success resets both the count and the delay.
    if (is_transient(e) && failures < m_config.max_transient_failures) {
      ++failures;
      if (!ctx.sleep_for(delay)) break;
      delay = std::min(delay * 2, m_config.max_retry_delay);
      continue;
    }
    m_state_tx.send({SyncServiceState::Kind::Error, e.message});
    return;
  }
  // Stopped: stop() settles the state.
}

}  // namespace mvx::matrix::sync
