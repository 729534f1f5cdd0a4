// EventHandlers: callbacks for what sync delivers, each told the room the event belongs to.
//
//   auto id = rooms->handlers().add_message_handler([](const Room& room, const TimelineEvent& ev) {...});
//   rooms->handlers().remove(id);
//
// Kinds: message events ("m.room.message", after decryption: an encrypted event that decrypts
// to a message counts), typing (the user ids now typing), redactions ("m.room.redaction"),
// stripped member events of invitations, and every timeline event as received.
//
// Threads: handlers run on the thread that applies the sync answer (the sync service's or the
// caller's of SlidingSync), after the room model and the store have been updated, one at a
// time, in the order of the answer. Keep them short: hand anything that waits (requests,
// the UI) to another task. A handler may add or remove handlers, itself included; a handler
// removed while a dispatch runs is not called again in it (a call already running on
// another thread finishes). An exception thrown by a handler is caught and reported through
// the runtime's task-failure hook (rt::report_task_failure); the dispatch goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/matrix/event.h"

namespace mvx::matrix::sync {

class Room;

using HandlerId = uint64_t;
using MessageHandler = std::function<void(const Room&, const TimelineEvent&)>;
using TypingHandler = std::function<void(const Room&, const std::vector<std::string>& user_ids)>;
using RedactionHandler = std::function<void(const Room&, const Event&)>;
using StrippedMemberHandler = std::function<void(const Room&, const Event&)>;
using TimelineHandler = std::function<void(const Room&, const TimelineEvent&)>;

class EventHandlers {
 public:
  HandlerId add_message_handler(MessageHandler f);
  HandlerId add_typing_handler(TypingHandler f);
  HandlerId add_redaction_handler(RedactionHandler f);
  HandlerId add_stripped_member_handler(StrippedMemberHandler f);
  HandlerId add_timeline_handler(TimelineHandler f);
  // False when no handler has that id (any more).
  bool remove(HandlerId id);
  size_t size() const;

  // --- dispatch (RoomStore) ---
  void dispatch_timeline(const Room& room, const TimelineEvent& ev) const;
  void dispatch_typing(const Room& room, const std::vector<std::string>& user_ids) const;
  void dispatch_stripped_member(const Room& room, const Event& ev) const;

 private:
  enum class Kind { Message, Typing, Redaction, StrippedMember, Timeline };
  struct Entry {
    HandlerId id;
    Kind kind;
    MessageHandler message;  // also the timeline handler
    TypingHandler typing;
    RedactionHandler event;  // redaction and stripped member handlers
    std::atomic<bool> removed{false};
  };
  HandlerId add(std::shared_ptr<Entry> entry);
  std::vector<std::shared_ptr<Entry>> snapshot() const;

  mutable std::mutex m_mu;
  std::vector<std::shared_ptr<Entry>> m_entries;
  HandlerId m_next = 1;
};

}  // namespace mvx::matrix::sync
