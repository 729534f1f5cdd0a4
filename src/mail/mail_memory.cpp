#include "mail/mail_memory.h"

#include <malloc.h>

#include "mail/mail_page_reader.h"
#include "platform/runtime/task.h"

namespace mvx::mail {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The release waits at most this long for its turn: the database is busy again by then, and
// the next idle time ends with another release.
constexpr std::chrono::seconds kReleaseTurnBound{10};

void wait_then_release(const Context& ctx, MailCache& cache) {
  IdleRelease& r = cache.idle_release;
  for (;;) {
    SteadyClock::duration left{};
    SteadyClock::time_point mark;
    {
      std::lock_guard g(r.mu);
      mark = r.last_use;
      left = r.last_use + r.after - SteadyClock::now();
    }
    if (left > SteadyClock::duration::zero()) {
      if (!ctx.sleep_for(left).ok()) break;
      continue;
    }
    (void)release_mail_memory(ctx.with_timeout(kReleaseTurnBound), cache);
    std::lock_guard g(r.mu);
    // A use during the release: its memory waits for an idle time of its own.
    if (r.last_use == mark) break;
  }
  std::lock_guard g(r.mu);
  r.waiting = false;
}

}  // namespace

void note_mail_db_use(MailCache& cache) {
  IdleRelease& r = cache.idle_release;
  std::lock_guard g(r.mu);
  r.last_use = SteadyClock::now();
  if (r.waiting || r.closing) return;
  r.waiting = true;
  // The handle of a wait that ended is dropped here; a running one is never replaced.
  r.task = rt::spawn_blocking([&cache](const Context& ctx) { wait_then_release(ctx, cache); });
}

Status release_mail_memory(const Context& ctx, MailCache& cache) {
  {
    LanePermit permit = MVX_TRY(cache.lanes.acquire(ctx, Lane::Read));
    auto slot = MVX_TRY(cache.db.lock(ctx));
    if (slot->has_value()) (*slot)->conn.release_memory();
  }
  release_kept_page_parser();
  // The heap keeps what was freed (in every thread's arena) for the process's next requests;
  // the pages that are wholly free go back to the system.
  (void)::malloc_trim(0);
  return ok_status();
}

}  // namespace mvx::mail
