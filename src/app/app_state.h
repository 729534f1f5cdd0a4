// AppState: the one process-wide state object of the native core. Built once at start-up
// with every field in its initial value and owned by the shell for the life of the process;
// command handlers receive a reference to it. Each field has its own lock; no operation takes
// two of them. Blocking mutexes are held only for short sections that never wait; async
// mutexes may be held across waits inside tasks (auth_lock for a whole sign-in or logout).
//
// The fields whose types belong to a subsystem (the mail cache, the key-value store, the open
// timeline, the pending sign-ins, the call-member book) are named here by forward declaration
// only: they live in one block owned by the state and made by its constructor, which the
// composition root (src/main/app_state_parts.cpp) defines because it alone sees every
// subsystem. A source that uses such a field includes the subsystem's header itself. Build one
// with `app::AppState state;` as before; the target links mvx_main.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/matrix/client_fwd.h"
#include "platform/matrix/oauth/qr/check_code.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"

namespace mvx::session {
struct PendingQr;
struct PendingOauth;
struct SecureKv;
}  // namespace mvx::session
namespace mvx::timeline {
struct ActiveTimeline;
struct StopSwitch;
}  // namespace mvx::timeline
namespace mvx::mail {
class MailCache;
}
namespace mvx::calls {
struct CallMemberBook;
}

namespace mvx::app {

// The installed client and its generation (the client nonce).
struct ClientSlot {
  uint64_t generation = 0;
  std::shared_ptr<matrix::Client> client;
};

using TimelineStopKey = std::pair<std::string, std::optional<std::string>>;  // room id, connection id

struct AppState {
  // The subsystems' parts of the state, made and destroyed with it (defined by the composition
  // root); declared first so that the references below are bound after it exists.
  struct Parts;
  std::unique_ptr<Parts, void (*)(Parts*)> parts_;

  rt::BlockingMutex<std::optional<ClientSlot>> client_slot;                               // 1
  rt::BlockingMutex<bool> sync_running{false};                                             // 2
  rt::BlockingMutex<std::optional<session::PendingQr>>& pending_qr;                        // 3
  rt::BlockingMutex<std::optional<std::pair<uint64_t, matrix::oauth::SharedCheckCodeSender>>> msc_check_code;  // 4
  rt::AsyncMutex<std::map<std::string, std::string>> room_index;                           // 5
  rt::AsyncMutex<std::optional<timeline::ActiveTimeline>>& active_timeline;                // 6
  rt::AsyncMutex<std::map<TimelineStopKey, timeline::StopSwitch>>& timeline_stops;         // 7
  rt::AsyncMutex<std::shared_ptr<matrix::e2ee::VerificationRequest>> verification_request; // 8
  rt::AsyncMutex<std::shared_ptr<matrix::e2ee::SasFlow>> sas_flow;                        // 9
  mail::MailCache& mail_cache;                                                             // 10
  session::SecureKv& secure_kv;                                                            // 11
  rt::BlockingMutex<std::optional<session::PendingOauth>>& pending_oauth;                  // 12
  rt::AsyncMutex<std::monostate> auth_lock;                                                // 13
  rt::AsyncMutex<std::monostate> aux_lock;                                                 // 14
  rt::BlockingMutex<std::optional<rt::Task<void>>> msc_task;                               // 15
  rt::BlockingMutex<std::optional<std::pair<uint64_t, rt::Task<void>>>> token_persister;   // 16
  rt::BlockingMutex<std::optional<rt::Task<void>>> sync_task;                              // 17
  rt::AsyncMutex<calls::CallMemberBook>& call_members;                                     // 18
  std::atomic<bool> mail_session_swept{false};                                             // 19

  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

}  // namespace mvx::app
