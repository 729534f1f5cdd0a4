// Whether this process owns the local client store.
#pragma once

#include "platform/runtime/context.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session {

bool owner_probe(const Context& ctx, app::AppHandle& app);

}  // namespace mvx::session
