// Where the key hand-over (`ensure_mail_key`) gets the store key from: by default the
// keychain's store key (`storecrypto::get_or_create_store_key`). Tests and the headless driver
// may install another source.
#pragma once

#include <functional>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "session/securekv.h"

namespace mvx::session {

using StoreKeySource = std::function<Result<StoreKey>(const Context&)>;

// Replaces the process-wide source; an empty function restores the keychain's.
void set_store_key_source(StoreKeySource source);
// The store key from the installed source, or its error.
Result<StoreKey> fetch_store_key(const Context& ctx);

}  // namespace mvx::session
