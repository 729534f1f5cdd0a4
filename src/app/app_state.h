// AppState: the one process-wide state object of the native core. Built once at start-up
// with every field in its initial value and owned by the shell for the life of the process;
// command handlers receive a reference to it. Each field has its own lock; no operation takes
// two of them. Blocking mutexes are held only for short sections that never wait; async
// mutexes may be held across waits inside tasks (auth_lock for a whole sign-in or logout).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "calls/call_member_book.h"
#include "mail/mail_cache.h"
#include "platform/matrix/client_fwd.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"
#include "session/session_types.h"
#include "timeline/active_timeline.h"

namespace mvx::app {

// The installed client and its generation (the client nonce).
struct ClientSlot {
  uint64_t generation = 0;
  std::shared_ptr<matrix::Client> client;
};

using TimelineStopKey = std::pair<std::string, std::optional<std::string>>;  // room id, connection id

struct AppState {
  rt::BlockingMutex<std::optional<ClientSlot>> client_slot;                               // 1
  rt::BlockingMutex<bool> sync_running{false};                                             // 2
  rt::BlockingMutex<std::optional<session::PendingQr>> pending_qr;                         // 3
  rt::BlockingMutex<std::optional<std::pair<uint64_t, session::CheckCodeSender>>> msc_check_code;  // 4
  rt::AsyncMutex<std::map<std::string, std::string>> room_index;                           // 5
  rt::AsyncMutex<std::optional<timeline::ActiveTimeline>> active_timeline;                 // 6
  rt::AsyncMutex<std::map<TimelineStopKey, timeline::StopSwitch>> timeline_stops;          // 7
  rt::AsyncMutex<std::shared_ptr<matrix::e2ee::VerificationRequest>> verification_request; // 8
  rt::AsyncMutex<std::shared_ptr<matrix::e2ee::SasFlow>> sas_flow;                        // 9
  mail::MailCache mail_cache;                                                              // 10
  session::SecureKv secure_kv;                                                             // 11
  rt::BlockingMutex<std::optional<session::PendingOauth>> pending_oauth;                   // 12
  rt::AsyncMutex<std::monostate> auth_lock;                                                // 13
  rt::AsyncMutex<std::monostate> aux_lock;                                                 // 14
  rt::BlockingMutex<std::optional<rt::Task<void>>> msc_task;                               // 15
  rt::BlockingMutex<std::optional<std::pair<uint64_t, rt::Task<void>>>> token_persister;   // 16
  rt::BlockingMutex<std::optional<rt::Task<void>>> sync_task;                              // 17
  rt::AsyncMutex<calls::CallMemberBook> call_members;                                      // 18
  std::atomic<bool> mail_session_swept{false};                                             // 19

  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

}  // namespace mvx::app
