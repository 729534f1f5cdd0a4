// The engine task of start_sync: one invite pass, then the sync service (or the raw
// sliding-sync engine) until sync stops, the client is replaced or the token is dead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/matrix/client_fwd.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "platform/runtime/context.h"

namespace mvx::app {
class AppHandle;
struct AppState;
}  // namespace mvx::app

namespace mvx::sync {

struct EngineArgs {
  app::AppHandle* app = nullptr;
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::sync::RoomStore> rooms;
  uint64_t nonce = 0;           // the client nonce the engine is bound to
  uint64_t run_generation = 0;  // the start_sync that spawned it
};

void sync_engine_loop(const Context& ctx, const EngineArgs& args);

// The raw engine's connection: lists, required state and extensions.
matrix::sync::SlidingSyncConfig raw_sliding_config();

// True while `run_generation` is the latest start_sync of this state.
bool run_is_current(app::AppState& state, uint64_t run_generation);

}  // namespace mvx::sync
