#include "mail/db_lanes.h"

#include <limits>

namespace mvx::mail {

namespace {

// Undoes a registration that was never granted (its context ended while it waited).
class WaitGuard {
 public:
  WaitGuard(DbLanes::Shared& shared, Lane lane, uint64_t ticket) : m_shared(shared), m_lane(lane), m_ticket(ticket) {}
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  // Called with the state mutex held once the request is granted.
  void disarm() { m_registered = false; }
  // Called with the state mutex held; the caller wakes the others after unlocking.
  void withdraw_locked() {
    if (!m_registered) return;
    m_registered = false;
    LaneState& s = m_shared.state;
    switch (m_lane) {
      case Lane::Read:
        if (s.waiting_read > 0) --s.waiting_read;
        break;
      case Lane::Write:
        if (s.waiting_write > 0) --s.waiting_write;
        break;
      case Lane::Ui:
        s.ui_tickets.erase(m_ticket);
        break;
    }
  }

 private:
  DbLanes::Shared& m_shared;
  Lane m_lane;
  uint64_t m_ticket;
  bool m_registered = true;
};

void grant_locked(LaneState& s, Lane lane, uint64_t ticket) {
  s.busy = true;
  switch (lane) {
    case Lane::Read:
      --s.waiting_read;
      if (s.read_streak < std::numeric_limits<uint32_t>::max()) ++s.read_streak;
      break;
    case Lane::Ui:
      s.ui_tickets.erase(ticket);
      s.read_streak = 0;
      break;
    case Lane::Write:
      --s.waiting_write;
      s.read_streak = 0;
      break;
  }
}

}  // namespace

bool lane_grantable(const LaneState& s, Lane lane, uint64_t ticket) {
  if (s.busy) return false;
  const bool streak_done = s.read_streak >= kReadStreakLimit;
  const bool readers_yield = s.waiting_read == 0 || streak_done;
  switch (lane) {
    case Lane::Read:
      return !streak_done || (s.waiting_write == 0 && s.ui_tickets.empty());
    case Lane::Ui:
      return readers_yield && !s.ui_tickets.empty() && *s.ui_tickets.begin() == ticket;
    case Lane::Write:
      return readers_yield && s.ui_tickets.empty();
  }
  return false;
}

LaneState DbLanes::snapshot() const {
  std::lock_guard g(m_shared->mu);
  return m_shared->state;
}

Result<LanePermit> DbLanes::acquire(const Context& ctx, Lane lane) const {
  Shared& sh = *m_shared;
  std::unique_lock lk(sh.mu);
  LaneState& s = sh.state;
  uint64_t ticket = 0;
  switch (lane) {
    case Lane::Read:
      ++s.waiting_read;
      break;
    case Lane::Write:
      ++s.waiting_write;
      break;
    case Lane::Ui:
      ticket = s.next_ticket++;
      s.ui_tickets.insert(ticket);
      break;
  }
  WaitGuard guard(sh, lane, ticket);
  // The state and the wake-ups share one mutex, so a release between a check and the wait
  // cannot be missed.
  Status waited = ctx.wait(lk, sh.cv, [&] { return lane_grantable(s, lane, ticket); });
  if (!waited.ok()) {
    guard.withdraw_locked();
    lk.unlock();
    sh.cv.notify_all();  // a waiter held back by this one may be eligible now
    return std::move(waited).error();
  }
  grant_locked(s, lane, ticket);
  guard.disarm();
  return LanePermit(m_shared);
}

void LanePermit::release() {
  auto shared = std::move(m_shared);
  if (!shared) return;
  {
    std::lock_guard g(shared->mu);
    shared->state.busy = false;
  }
  shared->cv.notify_all();
}

}  // namespace mvx::mail
