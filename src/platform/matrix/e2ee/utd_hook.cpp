/*
 * Holds undecryptable room events for a grace period and reports them when they decrypt or the
 * delay runs out. failed() puts an event into m_pending; on_decrypted, on_deleted and poll take it
 * out, and remember() records its id so that later failures of it are ignored. m_mu guards this
 * state and is released before the refiner, the store or the reporter is called. The thread from
 * start() sleeps until the earliest entry is due and then calls poll().
 */
#include "platform/matrix/e2ee/utd_hook.h"

#include <vector>

#include <fmt/format.h>

#include "platform/matrix/e2ee/room_decryptor.h"

namespace mvx::matrix::e2ee {

namespace {

constexpr std::string_view kReportedKey = "e2ee/utd/reported";

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string server_of(const std::optional<std::string>& user_id) {
  if (!user_id) return {};
  // Splits at the first colon so that a port stays with the server: `@u:host:8448` gives
  // `host:8448`.
  auto colon = user_id->find(':');
  return colon == std::string::npos ? std::string() : user_id->substr(colon + 1);
}

}  // namespace

UtdCause utd_cause_for_reason(std::string_view reason) {
  if (reason.starts_with(kReasonWithheldPrefix)) {
    return reason.find("(m.unverified)") != std::string_view::npos ? UtdCause::WithheldUnverified
                                                                   : UtdCause::WithheldBySender;
  }
  // Only a key that has not come (or starts too late) may have a cause the app can tell.
  if (reason == kReasonMissingSession || reason == kReasonUnknownIndex) return UtdCause::Unknown;
  return UtdCause::Other;
}

UtdHookManager::UtdHookManager(std::shared_ptr<UtdReporter> reporter, CryptoStore& store, Clock clock)
    : m_reporter(std::move(reporter)), m_store(store), m_clock(std::move(clock)) {}

UtdHookManager::~UtdHookManager() { close(); }

// Called with m_mu held in several places, so an injected clock must not call back into the
// manager.
int64_t UtdHookManager::now() const { return m_clock ? m_clock() : steady_ms(); }

void UtdHookManager::set_max_delay(std::chrono::milliseconds delay) {
  std::lock_guard g(m_mu);
  // A negative delay becomes 0, which makes an entry due at the next poll. The notify lets a
  // sleeping timer work out its wake-up time again.
  m_max_delay_ms = delay.count() < 0 ? 0 : delay.count();
  m_cv.notify_all();
}

Status UtdHookManager::reload_from_store(const Context& ctx) {
  auto stored = MVX_TRY(m_store.get_json(ctx, kReportedKey));
  std::lock_guard g(m_mu);
  if (!stored || !stored->is_array()) return ok_status();
  for (const auto& id : *stored) {
    if (!id.is_string()) continue;
    auto text = id.get<std::string>();
    // The set answers lookups and the deque keeps the age order. Appending only after a successful
    // insert keeps the two equal and free of duplicates.
    if (m_reported.insert(text).second) m_reported_order.push_back(text);
  }
  // Failures may have come in before the record was read; those already reported in an earlier run
  // are taken back here.
  for (const auto& id : m_reported) m_pending.erase(id);
  return ok_status();
}

void UtdHookManager::set_cause_refiner(CauseRefiner refiner) {
  std::lock_guard g(m_mu);
  m_refiner = std::move(refiner);
}

void UtdHookManager::set_timelines_start_reports(bool only_timelines) {
  std::lock_guard g(m_mu);
  m_timelines_only = only_timelines;
}

void UtdHookManager::on_undecryptable(const Event& event, UtdCause cause, std::string_view room_id) {
  failed(event, cause, room_id, false);
}

void UtdHookManager::on_undecryptable_shown(const Event& event, UtdCause cause, std::string_view room_id) {
  failed(event, cause, room_id, true);
}

void UtdHookManager::failed(const Event& event, UtdCause cause, std::string_view room_id, bool shown) {
  auto id = event.event_id();
  if (!id) return;
  CauseRefiner refiner;
  {
    std::lock_guard g(m_mu);
    if (m_closing || m_reported.count(*id)) return;
    auto it = m_pending.find(*id);
    if (it != m_pending.end()) {
      // A waiting report that knows its cause learns nothing more.
      if (it->second.cause != UtdCause::Unknown) return;
    } else if (m_timelines_only && !shown) {
      return;  // no report is started for it here
    }
    // Copied so that it can be called after the lock is released, even if set_cause_refiner
    // replaces it meanwhile.
    refiner = m_refiner;
  }
  // Only where a report is (to be) queued, and only a cause nobody found yet.
  if (refiner && cause == UtdCause::Unknown) {
    auto own_room = event.room_id();
    cause = refiner(!room_id.empty() || !own_room ? room_id : std::string_view(*own_room), event, cause);
  }
  std::lock_guard g(m_mu);
  // The lock was released for the refiner, so the event may have been reported, queued or the
  // manager closed since; every check is made again.
  if (m_closing || m_reported.count(*id)) return;
  if (auto it = m_pending.find(*id); it != m_pending.end()) {
    // A later failure may know more (a withheld notice or our membership arrived meanwhile).
    if (it->second.cause == UtdCause::Unknown) it->second.cause = cause;
    return;
  }
  if (m_timelines_only && !shown) return;
  // A missing age counts as 0, so the local age in the report is then just the time waited.
  int64_t age = int_member(event.unsigned_data(), "age").value_or(0);
  m_pending[*id] = Pending{now(), age, cause, server_of(event.sender())};
  m_cv.notify_all();
}

void UtdHookManager::on_decrypted(const std::string& event_id) {
  std::optional<UtdReport> report;
  {
    std::lock_guard g(m_mu);
    auto it = m_pending.find(event_id);
    if (it == m_pending.end()) return;
    // With since_ms 1000, an age of 200 on arrival and a clock at 4000, the event waited 3000 and
    // its local age is 3200.
    int64_t waited = now() - it->second.since_ms;
    report = UtdReport{event_id, waited, it->second.cause, it->second.age_at_arrival_ms + waited,
                       it->second.sender_homeserver};
    m_pending.erase(it);
  }
  // Must come after the block above, because remember() takes m_mu itself.
  remember(event_id);
  m_reporter->on_utd(*report);
}

void UtdHookManager::on_deleted(const std::string& event_id) {
  {
    std::lock_guard g(m_mu);
    // Only an event that was still waiting is recorded; for others a deletion changes nothing.
    if (m_pending.erase(event_id) == 0) return;
  }
  remember(event_id);  // settled: a later failure of the same event starts nothing
}

void UtdHookManager::poll() {
  std::vector<UtdReport> due;
  {
    std::lock_guard g(m_mu);
    int64_t t = now();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      int64_t waited = t - it->second.since_ms;
      // An entry is due as soon as the wait equals the delay: with 5000, a wait of 4999 stays and
      // 5000 goes out.
      if (waited < m_max_delay_ms) {
        ++it;
        continue;
      }
      due.push_back(UtdReport{it->first, std::nullopt, it->second.cause, it->second.age_at_arrival_ms + waited,
                              it->second.sender_homeserver});
      it = m_pending.erase(it);
    }
  }
  for (const auto& r : due) {
    remember(r.event_id);
    m_reporter->on_utd(r);
  }
}

void UtdHookManager::remember(const std::string& id) {
  Json all = Json::array();
  {
    std::lock_guard g(m_mu);
    if (m_reported.insert(id).second) m_reported_order.push_back(id);
    // Drops the oldest ids first, from the set and the deque together. A dropped id may be
    // reported again if its event fails once more.
    while (m_reported_order.size() > kMaxRemembered) {
      m_reported.erase(m_reported_order.front());
      m_reported_order.pop_front();
    }
    // The whole list is written each time, oldest first, so that reload_from_store restores the
    // same order of eviction.
    for (const auto& r : m_reported_order) all.push_back(r);
  }
  // Losing the record costs at most a repeated report after a restart.
  auto st = m_store.put_json(Context::background().with_timeout(std::chrono::seconds(5)), kReportedKey, all);
  if (!st.ok()) fmt::print(stderr, "[e2ee] could not save the record of reported undecryptable events\n");
}

void UtdHookManager::start() {
  std::lock_guard g(m_mu);
  // A second call while the timer runs does nothing, and a closed manager cannot be started again.
  if (m_timer.joinable() || m_closing) return;
  m_timer = std::thread([this] {
    std::unique_lock lock(m_mu);
    while (!m_closing) {
      // Stays -1 when nothing is pending; the thread then sleeps until a new entry, a changed
      // delay or close() wakes it.
      int64_t next = -1;
      for (const auto& [id, p] : m_pending) {
        int64_t due = p.since_ms + m_max_delay_ms;
        if (next < 0 || due < next) next = due;
      }
      if (next < 0) {
        m_cv.wait(lock);
        continue;
      }
      // The due time is worked out afresh after each wake-up, so an early or spurious one only
      // leads to another wait.
      int64_t wait = next - now();
      if (wait > 0) {
        m_cv.wait_for(lock, std::chrono::milliseconds(wait));
        continue;
      }
      // poll() locks m_mu itself and calls the reporter, so the lock has to be given up first.
      lock.unlock();
      poll();
      lock.lock();
    }
  });
}

void UtdHookManager::close() {
  std::thread timer;
  {
    std::lock_guard g(m_mu);
    m_closing = true;
    m_pending.clear();
    // Taken out under the lock and joined outside it, since the timer thread needs m_mu to see
    // m_closing and leave. A second close() finds no thread to join. It must not run on the timer
    // thread, for example from a reporter's on_utd, as that thread cannot join itself.
    timer = std::move(m_timer);
    m_cv.notify_all();
  }
  if (timer.joinable()) timer.join();
}

}  // namespace mvx::matrix::e2ee
