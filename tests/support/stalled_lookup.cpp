/*
 * Answers stalled names itself after a sleep on the calling thread, and forwards other lookups
 * unchanged.
 */
#include "support/stalled_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <thread>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // RTLD_NEXT skips this definition, so forwarding does not call itself; the static keeps one
  // lookup for all threads.
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  // A numeric-only call asks no name server, so it does not stall.
  const bool numeric = hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0;
  // The null test comes first because string_view cannot be built from a null node.
  if (node != nullptr && !numeric && std::string_view(node).ends_with(mvx::testutil::kStalledSuffix)) {
    std::this_thread::sleep_for(mvx::testutil::kStalledLookup);
    return EAI_AGAIN;
  }
  return real ? real(node, service, hints, res) : EAI_SYSTEM;
}
