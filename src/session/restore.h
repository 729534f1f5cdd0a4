// Session restore at start (`ensure_session`): honours a pending forced logout, refuses to
// touch an encrypted store while the keychain is locked, replaces a plaintext client store,
// reads the stored session, builds the client, restores the session into it, starts the token
// persister and installs the client. Answers whether a signed-in client is installed now.
#pragma once

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session {

Result<bool> ensure_session(const Context& ctx, app::AppHandle& app);

}  // namespace mvx::session
