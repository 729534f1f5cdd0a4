// DbLanes: the one-holder scheduler in front of the mail cache database.
//
//   auto permit = MVX_TRY(cache.lanes.acquire(ctx, Lane::Read));   // first the lane ...
//   auto db = MVX_TRY(cache.db.lock(ctx));                         // ... then the connection
//   ... work ...                                                   // released in reverse order
//
// At most one permit exists at a time, whatever the lane. Waiters are served by one rule:
// reads first while fewer than 8 reads have been granted since the last Ui or Write grant;
// then the Ui waiter with the smallest ticket (strict arrival order); a Write only when no Ui
// ticket waits. Every Ui or Write grant restarts the read streak, so under steady reads one Ui
// or Write turn comes every 8 reads. Among reads, and among writes, there is no order.
//
// A waiter whose context ends (cancelled, deadline) withdraws its registration and wakes the
// others, so it never leaves a count or a ticket behind; acquire() then answers the context's
// error. Dropping a permit releases the database and wakes every waiter, which re-checks the
// rule under the state mutex. The state mutex is held only for the few field updates of one
// step, never across a wait. The handle is cheap to copy; copies share one state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::mail {

enum class Lane : uint8_t { Read = 0, Ui = 1, Write = 2 };

// Reads granted in a row before waiting Ui and Write requests get their turn.
inline constexpr uint32_t kReadStreakLimit = 8;

struct LaneState {
  bool busy = false;
  uint32_t waiting_read = 0;
  uint32_t waiting_write = 0;
  std::set<uint64_t> ui_tickets;
  uint64_t next_ticket = 0;
  uint32_t read_streak = 0;
};

class LanePermit;

// Header-only construction: the application state holds one, and every target that builds a
// state does not link the mail library.
class DbLanes {
 public:
  DbLanes() : m_shared(std::make_shared<Shared>()) {}

  // Waits until the rule grants `lane`. Fails only with the context's error, having withdrawn.
  Result<LanePermit> acquire(const Context& ctx, Lane lane) const;

  // A copy of the state, for tests and diagnostics.
  LaneState snapshot() const;

  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    LaneState state;
  };

 private:
  std::shared_ptr<Shared> m_shared;
};

// The right to use the database; dropping it ends the holder's turn.
class [[nodiscard]] LanePermit {
 public:
  LanePermit(LanePermit&& o) noexcept : m_shared(std::move(o.m_shared)) {}
  LanePermit& operator=(LanePermit&& o) noexcept {
    if (this != &o) {
      release();
      m_shared = std::move(o.m_shared);
    }
    return *this;
  }
  LanePermit(const LanePermit&) = delete;
  LanePermit& operator=(const LanePermit&) = delete;
  ~LanePermit() { release(); }

  bool held() const { return m_shared != nullptr; }
  void release();

 private:
  friend class DbLanes;
  explicit LanePermit(std::shared_ptr<DbLanes::Shared> s) : m_shared(std::move(s)) {}
  std::shared_ptr<DbLanes::Shared> m_shared;
};

// Whether the rule grants a waiter of `lane` (with `ticket` for Ui) in `s` now.
bool lane_grantable(const LaneState& s, Lane lane, uint64_t ticket);

}  // namespace mvx::mail
