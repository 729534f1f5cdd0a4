/*
 * Keeps a list of callbacks of several kinds and calls the matching ones for each event it is
 * given. Registration wraps a callback in a shared entry and returns its id. Dispatch walks a copy
 * of the list taken under the mutex and calls the handlers with the mutex released, so a handler
 * may add or remove handlers without deadlock. A flag on the shared entry tells a running dispatch
 * about removals its copy cannot show.
 */
#include "platform/matrix/sync/event_handlers.h"

#include <algorithm>
#include <exception>
#include <string>

#include "platform/runtime/failure.h"

namespace mvx::matrix::sync {

namespace {

// A handler's failure is its own and sync goes on, but it is a failure of background work like
// an escaped task's: reported through the runtime's failure hook (the panic log, once the
// application installed it), inside the catch block so the hook sees the exception.
template <class F, class... A>
void call_guarded(const F& f, A&&... args) {
  try {
    f(std::forward<A>(args)...);
  } catch (const std::exception& e) {
    rt::report_task_failure(std::string("sync event handler: ") + e.what());
  } catch (...) {
    rt::report_task_failure("sync event handler: unknown exception");
  }
}

}  // namespace

HandlerId EventHandlers::add(std::shared_ptr<Entry> entry) {
  std::lock_guard g(m_mu);
  // The id is set under the lock, before the entry can be seen by a dispatch. Ids count up from 1
  // and are not reused after a removal.
  entry->id = m_next++;
  m_entries.push_back(entry);
  return entry->id;
}

HandlerId EventHandlers::add_message_handler(MessageHandler f) {
  auto e = std::make_shared<Entry>();
  e->kind = Kind::Message;
  e->message = std::move(f);
  return add(std::move(e));
}

HandlerId EventHandlers::add_typing_handler(TypingHandler f) {
  auto e = std::make_shared<Entry>();
  e->kind = Kind::Typing;
  e->typing = std::move(f);
  return add(std::move(e));
}

HandlerId EventHandlers::add_redaction_handler(RedactionHandler f) {
  auto e = std::make_shared<Entry>();
  e->kind = Kind::Redaction;
  e->event = std::move(f);
  return add(std::move(e));
}

HandlerId EventHandlers::add_stripped_member_handler(StrippedMemberHandler f) {
  auto e = std::make_shared<Entry>();
  e->kind = Kind::StrippedMember;
  e->event = std::move(f);
  return add(std::move(e));
}

HandlerId EventHandlers::add_timeline_handler(TimelineHandler f) {
  auto e = std::make_shared<Entry>();
  e->kind = Kind::Timeline;
  // Timeline handlers share the message slot because the signatures match; kind alone tells the
  // two apart.
  e->message = std::move(f);
  return add(std::move(e));
}

bool EventHandlers::remove(HandlerId id) {
  std::lock_guard g(m_mu);
  auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e->id == id; });
  if (it == m_entries.end()) return false;
  (*it)->removed = true;
  // Erasing affects later snapshots only. Copies already taken still own the entry, which is why
  // removed is set as well.
  m_entries.erase(it);
  return true;
}

size_t EventHandlers::size() const {
  std::lock_guard g(m_mu);
  return m_entries.size();
}

// Copies shared pointers, not entries, so an entry removed meanwhile stays alive until the
// dispatch ends. A handler added during a dispatch is first called in the next one.
std::vector<std::shared_ptr<EventHandlers::Entry>> EventHandlers::snapshot() const {
  std::lock_guard g(m_mu);
  return m_entries;
}

void EventHandlers::dispatch_timeline(const Room& room, const TimelineEvent& ev) const {
  // Kinds are matched on the effective event: if ev.effective() is an "m.room.message", message
  // handlers run whatever type was received. They get the whole ev, while redaction handlers get
  // only the effective event.
  const Event& effective = ev.effective();
  for (const auto& e : snapshot()) {
    // Checked right before each call, since a handler called earlier in this loop may have removed
    // this one.
    if (e->removed) continue;
    switch (e->kind) {
      case Kind::Timeline: call_guarded(e->message, room, ev); break;
      case Kind::Message:
        if (effective.type() == "m.room.message") call_guarded(e->message, room, ev);
        break;
      case Kind::Redaction:
        if (effective.type() == "m.room.redaction") call_guarded(e->event, room, effective);
        break;
      default: break;
    }
  }
}

void EventHandlers::dispatch_typing(const Room& room, const std::vector<std::string>& user_ids) const {
  for (const auto& e : snapshot())
    if (!e->removed && e->kind == Kind::Typing) call_guarded(e->typing, room, user_ids);
}

void EventHandlers::dispatch_stripped_member(const Room& room, const Event& ev) const {
  for (const auto& e : snapshot())
    if (!e->removed && e->kind == Kind::StrippedMember) call_guarded(e->event, room, ev);
}

}  // namespace mvx::matrix::sync
