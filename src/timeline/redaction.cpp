/*
 * Redacts one event on request, or walks back through a room's history and redacts the user's own
 * messages. Both commands first resolve the room and client through timeline_room, and compare the
 * nonce they got with the installed client before they send a redaction, so an account switch
 * stops them. Clearing runs in two phases: it first collects the ids of all candidates page by
 * page, then redacts them one at a time. Only the clearing retries on a rate limit; the single
 * redaction makes one attempt.
 */
#include "timeline/redaction.h"

#include <atomic>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "platform/matrix/api_error.h"
#include "platform/matrix/room_actions.h"
#include "timeline/timeline_common.h"

namespace mvx::timeline {

namespace {

// With kClearPageSize this bounds one clearing: 60 pages of 100 events are 6,000 events read,
// whoever sent them.
constexpr int kClearPages = 60;
constexpr int kClearPageSize = 100;
constexpr int kRateLimitRetries = 5;
constexpr auto kDefaultRetryWait = std::chrono::milliseconds(1000);
constexpr auto kMaxRetryWait = std::chrono::milliseconds(30000);

// The id joins a per-process random salt, the clock and a counter. The counter separates two ids
// made in the same clock tick, and the salt separates two runs of the program whose counters both
// start at 0.
std::string next_txn_id() {
  static std::atomic<uint64_t> seq{0};
  static const uint64_t salt = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return fmt::format("mvx-redact-{:x}-{:x}-{}", salt, now, seq.fetch_add(1));
}

// One redaction, waiting out the server's rate limit a few times.
Status redact_one(const Context& ctx, matrix::Client& client, const matrix::RoomId& room, const matrix::EventId& ev) {
  const std::string txn = next_txn_id();  // the same id on every try: a repeat is not a new redaction
  for (int attempt = 0;; ++attempt) {
    auto r = matrix::redact_event(ctx.with_timeout(kRequestTimeout), client, room, ev, txn);
    if (r.ok()) return ok_status();
    // This checks the caller's context, not the shorter one made for the request, so a caller that
    // has given up gets its own error instead of another try.
    MVX_TRY(ctx.check());
    // Attempts count from 0, so a request that stays rate limited is sent six times, with five
    // waits between. Any other error returns at once.
    if (!matrix::is_rate_limited(r.error()) || attempt >= kRateLimitRetries) return std::move(r).error();
    // A missing hint means 1 s, and a long one is cut to 30 s: a server asking for 120 s is tried
    // again after 30 s.
    auto wait = matrix::retry_after(r.error().body, std::nullopt).value_or(kDefaultRetryWait);
    MVX_TRY(ctx.sleep_for(std::min(wait, kMaxRetryWait)));
  }
}

}  // namespace

// The event_id() test also serves clear_history, which dereferences the id of each accepted event
// without looking again.
bool is_clear_candidate(const matrix::Event& event, std::string_view own_user_id) {
  const auto& type = event.type();
  if (type != "m.room.message" && type != matrix::kEncryptedEventType && type != "m.sticker") return false;
  if (event.sender() != own_user_id || event.is_redacted() || !event.event_id()) return false;
  if (event.is_encrypted()) {
    // The relation of an encrypted event stays in the clear: an annotation is a reaction.
    const matrix::Json* rel = matrix::object_member(event.content(), "m.relates_to");
    if (rel && matrix::string_member(*rel, "rel_type") == "m.annotation") return false;
  }
  return true;
}

Result<OJson> redact_event(const Context& ctx, app::AppState& state, std::string_view room_id,
                           std::string_view event_id, const std::optional<std::string>& session) {
  auto r = MVX_TRY(timeline_room(ctx, state, room_id, session));
  auto ev = MVX_TRY(matrix::EventId::parse(event_id));
  MVX_TRY(still_installed(state, r.nonce));
  MVX_TRY(matrix::redact_event(ctx.with_timeout(kRequestTimeout), *r.client, r.id, ev, next_txn_id()));
  return OJson(nullptr);
}

Result<OJson> clear_history(const Context& ctx, app::AppState& state, std::string_view room_id,
                            const std::optional<std::string>& session) {
  auto r = MVX_TRY(timeline_room(ctx, state, room_id, session));
  const std::string own = own_user_id(*r.client);
  // Candidates are found by comparing the sender with this id, so without one the command fails
  // before it reads a page.
  if (own.empty()) return make_error("нет user_id");

  // Reading ends before the first redaction, so a page that cannot be fetched returns its error
  // with nothing yet removed.
  std::vector<std::string> candidates;
  std::optional<std::string> token;
  for (int page = 0; page < kClearPages; ++page) {
    matrix::MessagesOptions opt;
    opt.dir = matrix::Direction::Backward;
    opt.from = token;
    opt.limit = kClearPageSize;
    auto got = MVX_TRY(matrix::get_messages(ctx.with_timeout(kRequestTimeout), *r.client, r.id, opt));
    for (const auto& e : got.chunk)
      if (is_clear_candidate(e.effective(), own)) candidates.push_back(*e.effective().event_id());
    // An answer without an end token means there is no older history, which ends the walk before
    // page 60.
    if (!got.end) break;
    token = got.end;
  }

  uint32_t redacted = 0, failed = 0;
  for (const auto& id : candidates) {
    auto ev = matrix::EventId::parse(id);
    if (!ev.ok()) continue;
    // An account switch while the history was read or redacted ends the clearing here.
    if (auto current = still_installed(state, r.nonce); !current.ok()) {
      std::cerr << fmt::format("[clear_history] {}: клиент сменился — остановлено после {}\n", room_id, redacted);
      return std::move(current).error();
    }
    auto done = redact_one(ctx, *r.client, r.id, *ev);
    if (done.ok()) {
      ++redacted;
    } else {
      // Separates a caller that has ended from one event that failed. Without it, the loop would
      // go on through the remaining ids and count each as failed.
      MVX_TRY(ctx.check());
      ++failed;
    }
  }
  if (failed > 0) {
    std::cerr << fmt::format("[clear_history] {}: удалено {}, не удалось {}\n", room_id, redacted, failed);
    return make_error(fmt::format("история очищена не полностью: удалено {}, не удалось удалить {}", redacted, failed));
  }
  return OJson(redacted);
}

}  // namespace mvx::timeline
