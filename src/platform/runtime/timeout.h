// Time limits on top of Context.
#pragma once

#include <functional>
#include <utility>

#include "platform/runtime/context.h"

namespace mvx::rt {

// Runs f(child) where child ends when ctx does or `limit` has passed, whichever is first.
// A blocking call inside f that honours its context then answers "timeout: ".
template <class F>
decltype(auto) with_timeout(const Context& ctx, Millis limit, F&& f) {
  const Context child = ctx.with_timeout(limit);
  return std::invoke(std::forward<F>(f), child);
}

// Calls attempt(ctx) until it answers true, sleeping `interval` between tries, for at most
// `limit` in all. Ok once it answered true; the "timeout: " error when the limit passed
// first; the context's error when ctx ends first. attempt is always called at least once.
template <class F>
Status retry_every(const Context& ctx, Millis interval, Millis limit, F&& attempt) {
  const Context bounded = ctx.with_timeout(limit);
  for (;;) {
    if (std::invoke(attempt, bounded)) return {};
    if (ctx.done()) return ctx.check();
    Status s = bounded.sleep_for(interval);
    if (!s.ok()) return s;
  }
}

}  // namespace mvx::rt
