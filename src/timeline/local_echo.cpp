/*
 * Mirrors the progress of our own sends into the latest-event record and, when the room is open,
 * into its live timeline. The echo comes first and state changes follow under the same transaction
 * id.
 */
#include "timeline/local_echo.h"

#include <chrono>
#include <memory>

#include "app/app_state.h"
#include "platform/matrix/timeline/live_timeline.h"
#include "sync/latest_echo.h"
#include "timeline/active_timeline.h"

namespace mvx::timeline {

namespace {

// Limits how long a send can be held up by a busy slot; after that the timeline part is skipped.
constexpr std::chrono::milliseconds kSlotWait{2000};

// The open timeline when it is the one of `room_id`.
std::shared_ptr<matrix::timeline::LiveTimeline> open_timeline_of(app::AppState& state, const std::string& room_id) {
  auto slot = state.active_timeline.lock(Context::background().with_timeout(kSlotWait));
  if (!slot) return nullptr;
  const auto& active = *slot.value();
  if (!active || active->room_id != room_id) return nullptr;
  // Returns a shared copy, so the slot is already unlocked when the caller changes the timeline.
  return active->timeline;
}

}  // namespace

void note_local_echo(app::AppState& state, const std::string& room_id, const std::string& txn_id,
                     const std::string& event_type, const nlohmann::json& content) {
  sync::note_latest_echo(state, room_id, txn_id, event_type, content);  // the forum summaries' latest event
  if (auto tl = open_timeline_of(state, room_id)) tl->add_local_echo(txn_id, event_type, content);
}

void note_send_state(app::AppState& state, const std::string& room_id, const std::string& txn_id,
                     LocalSendState send_state, const std::string& event_id, const std::string& error) {
  // Only final outcomes are recorded for the summaries; a message still being sent was already
  // noted by `note_local_echo`.
  if (send_state != LocalSendState::Sending)
    sync::note_latest_echo_state(state, room_id, txn_id,
                                 send_state == LocalSendState::Sent ? sync::EchoState::Sent : sync::EchoState::Failed);
  auto tl = open_timeline_of(state, room_id);
  if (!tl) return;
  using matrix::timeline::SendState;
  const SendState s = send_state == LocalSendState::Sent     ? SendState::Sent
                      : send_state == LocalSendState::Failed ? SendState::Failed
                                                             : SendState::Sending;
  tl->set_send_state(txn_id, s, event_id, error);
}

}  // namespace mvx::timeline
