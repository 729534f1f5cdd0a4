// The unable-to-decrypt hook: tells a reporter about room events that stayed undecryptable.
//
// The decryptor tells the manager about each failure (on_undecryptable) and each success
// (on_decrypted). A failure waits for `max_delay`: when the event decrypts meanwhile (a late
// key) the report carries the time it took; otherwise it goes out without one once the delay
// has passed. Each event is reported once, also across restarts: the ids already reported are
// kept under "e2ee/utd/" (the newest few thousand).
//
// Pending reports fire from poll(), which the manager's own timer thread calls (start()) or a
// caller drives with its own clock. close() stops the timer; pending reports are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "platform/matrix/e2ee/crypto_store.h"
#include "platform/matrix/event.h"

namespace mvx::matrix::e2ee {

enum class UtdCause {
  Unknown,
  UnknownDevice,               // the sending device is not in our copy of its owner's devices
  UnsignedDevice,              // the sending device is not signed by its owner
  WithheldBySender,
  SentBeforeWeJoined,
  VerificationViolation,
  HistoricalBackupOff,
  WithheldUnverified,          // withheld because this device is unverified or insecure
  HistoricalDeviceUnverified,
  // Refused or unreadable (a replay, another sender, a malformed payload, an unsupported
  // algorithm, …): not a missing key, so no cause is guessed for it.
  Other,
};

struct UtdReport {
  std::string event_id;
  std::optional<int64_t> time_to_decrypt_ms;  // absent when it stayed undecryptable
  UtdCause cause = UtdCause::Unknown;
  int64_t local_age_ms = 0;                   // the event's unsigned.age when it came, plus the wait
  std::string sender_homeserver;
};

class UtdReporter {
 public:
  virtual ~UtdReporter() = default;
  virtual void on_utd(const UtdReport& report) = 0;
};

class UtdHookManager {
 public:
  // Milliseconds of a monotonic clock.
  using Clock = std::function<int64_t()>;
  UtdHookManager(std::shared_ptr<UtdReporter> reporter, CryptoStore& store, Clock clock = {});
  ~UtdHookManager();
  UtdHookManager(const UtdHookManager&) = delete;
  UtdHookManager& operator=(const UtdHookManager&) = delete;

  void set_max_delay(std::chrono::milliseconds delay);
  // The app's later say on a cause, with what it knows of the room (for example that the
  // event came before we joined). `room_id` is the room the event was decrypted for (events of
  // a sync answer carry none of their own). Called without the manager's lock, only for a
  // failure whose cause is Unknown and only when a report is started or waits for it.
  using CauseRefiner = std::function<UtdCause(std::string_view room_id, const Event& event, UtdCause cause)>;
  void set_cause_refiner(CauseRefiner refiner);
  // Reads the record of events already reported.
  Status reload_from_store(const Context& ctx);

  // `event` is the encrypted room event as received. A failure of an event already waiting
  // gives it its cause when the first one had none ("unknown").
  void on_undecryptable(const Event& event, UtdCause cause, std::string_view room_id = {});
  // The same failure as a timeline shows it: always starts a report.
  void on_undecryptable_shown(const Event& event, UtdCause cause, std::string_view room_id = {});
  // When set, only on_undecryptable_shown starts a report; on_undecryptable (the decryptor's
  // failures of sync, previews and paged history) then only gives a waiting report its cause.
  void set_timelines_start_reports(bool only_timelines);
  void on_decrypted(const std::string& event_id);
  // The event was deleted (redacted) while its report waited: it is dropped, never sent.
  void on_deleted(const std::string& event_id);

  // Reports every pending event whose delay has passed.
  void poll();
  // A timer thread that calls poll() when a report is due.
  void start();
  void close();

  static constexpr size_t kMaxRemembered = 5000;

 private:
  struct Pending {
    int64_t since_ms = 0;
    int64_t age_at_arrival_ms = 0;
    UtdCause cause = UtdCause::Unknown;
    std::string sender_homeserver;
  };
  int64_t now() const;
  void failed(const Event& event, UtdCause cause, std::string_view room_id, bool shown);
  // Records `id` as reported (in memory and in the store). Called without m_mu.
  void remember(const std::string& id);

  std::shared_ptr<UtdReporter> m_reporter;
  CryptoStore& m_store;
  Clock m_clock;
  std::mutex m_mu;
  std::condition_variable m_cv;
  int64_t m_max_delay_ms = 5000;
  CauseRefiner m_refiner;
  bool m_timelines_only = false;
  std::map<std::string, Pending> m_pending;
  std::set<std::string> m_reported;
  std::deque<std::string> m_reported_order;
  std::thread m_timer;
  bool m_closing = false;
};

// The cause a decryptor's "still encrypted" reason stands for: a withheld code, Unknown for a
// missing key or a key that starts too late, Other for every refusal.
UtdCause utd_cause_for_reason(std::string_view reason);

}  // namespace mvx::matrix::e2ee
