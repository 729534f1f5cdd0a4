/*
 * Keeps one replaceable, process-wide source for the store key, guarded by a mutex, and falls back
 * to the keychain when none is installed.
 */
#include "session/store_key_source.h"

#include <memory>
#include <mutex>

#include "session/storecrypto.h"

namespace mvx::session {
namespace {

std::mutex g_mu;
std::shared_ptr<const StoreKeySource> g_source;

}  // namespace

void set_store_key_source(StoreKeySource source) {
  auto next = source ? std::make_shared<const StoreKeySource>(std::move(source)) : nullptr;
  std::lock_guard g(g_mu);
  g_source = std::move(next);
}

Result<StoreKey> fetch_store_key(const Context& ctx) {
  std::shared_ptr<const StoreKeySource> source;
  {
    std::lock_guard g(g_mu);
    // The copied pointer keeps the function alive if another thread replaces it during the call.
    source = g_source;
  }
  // Called outside the lock: the source may wait for the keychain.
  if (source) return (*source)(ctx);
  // The default takes no context, so a cancelled caller is stopped here.
  MVX_TRY(ctx.check());
  return storecrypto::get_or_create_store_key();
}

}  // namespace mvx::session
