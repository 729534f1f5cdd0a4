// The subsystems' parts of the application state: the composition root is the one place that
// sees every subsystem's state type, so the state's constructor is defined here.
#include "app/app_state.h"

#include "calls/call_member_book.h"
#include "mail/mail_cache.h"
#include "session/securekv.h"
#include "session/session_types.h"
#include "timeline/active_timeline.h"

namespace mvx::app {

struct AppState::Parts {
  rt::BlockingMutex<std::optional<session::PendingQr>> pending_qr;
  rt::AsyncMutex<std::optional<timeline::ActiveTimeline>> active_timeline;
  rt::AsyncMutex<std::map<TimelineStopKey, timeline::StopSwitch>> timeline_stops;
  mail::MailCache mail_cache;
  session::SecureKv secure_kv;
  rt::BlockingMutex<std::optional<session::PendingOauth>> pending_oauth;
  rt::AsyncMutex<calls::CallMemberBook> call_members;
};

namespace {
void drop_parts(AppState::Parts* parts) { delete parts; }
}  // namespace

AppState::AppState()
    : parts_(new Parts, &drop_parts),
      pending_qr(parts_->pending_qr),
      active_timeline(parts_->active_timeline),
      timeline_stops(parts_->timeline_stops),
      mail_cache(parts_->mail_cache),
      secure_kv(parts_->secure_kv),
      pending_oauth(parts_->pending_oauth),
      call_members(parts_->call_members) {}

}  // namespace mvx::app
