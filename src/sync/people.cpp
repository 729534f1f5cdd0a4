/*
 * Answers from user ids, local room state and the people settings which bridge a room belongs to,
 * who the peer of a direct chat is and which accounts are not human. Bridge lookups try the heroes
 * first and then a process-wide cache keyed by room id; room_source_deep() refills that cache from
 * the joined members, while room_source() just reads it. Each change of a cached source takes the
 * next number of one growing counter, so a caller can keep a generation and later ask which rooms
 * changed after it. Clock, configuration and cache each have their own mutex, and the clock's may
 * be taken while the cache's is held.
 */
#include "sync/people.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

#include <unicode/ucasemap.h>

#include "app/utf8.h"
#include "platform/matrix/ids.h"
#include "platform/settings/settings.h"

namespace mvx::sync {
namespace {

using Clock = std::chrono::steady_clock;
// Applies to entries without a source only; a cached source is served at any age.
constexpr auto kNoneTtl = std::chrono::seconds(300);

struct Bridge {
  std::string_view source;
  std::string_view prefix;  // of the full user id
};
// The order is the priority in source_from_ids(): an earlier bridge wins whatever the order of the
// ids.
constexpr std::array<Bridge, 4> kBridges{{
    {"telegram", "@telegram_"},
    {"whatsapp", "@whatsapp_"},
    {"email", "@email_"},
    {"signal", "@signal_"},
}};

std::mutex g_clock_mu;
RoomSourceClock g_clock;  // empty: the steady clock

std::mutex g_config_mu;
std::optional<PeopleConfig> g_config;

struct CacheEntry {
  // Empty means the room was looked at and no bridge was found, which differs from having no
  // entry.
  std::optional<std::string> source;
  Clock::time_point stored_at;
  uint64_t changed_at = 0;  // the generation its source was last set at
};
std::mutex g_cache_mu;
uint64_t g_cache_generation = 0;  // guarded by g_cache_mu
uint64_t g_cache_cleared_at = 0;  // the generation the cache was last emptied at (g_cache_mu)
// Returns a reference to the shared map, so the caller must hold g_cache_mu for as long as it uses
// it.
std::map<std::string, CacheEntry, std::less<>>& source_cache() {
  static std::map<std::string, CacheEntry, std::less<>> cache;
  return cache;
}

// Removes the prefix as often as it repeats ("@@bob" gives "bob"). The prefix must not be empty,
// or the loop would not end; the result points into `text`.
std::string_view strip_prefix_all(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string host_of(std::string_view origin) {
  std::string_view rest = origin;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  if (auto p = rest.find_first_of("/?#"); p != std::string_view::npos) rest = rest.substr(0, p);
  if (!rest.starts_with('[')) {
    if (auto p = rest.rfind(':'); p != std::string_view::npos) rest = rest.substr(0, p);
  }
  return std::string(rest);
}

PeopleConfig derived_config() {
  const auto& s = settings::current();
  PeopleConfig c;
  c.homeserver_origin = s.homeserver_url;
  const std::string host = host_of(s.homeserver_url);
  c.bridge_bot_ids = {"@telegrambot:" + host, "@whatsappbot:" + host};
  // Configured bridge bots replace the two default ids, they are not added to them.
  if (!s.bridge_bot_accounts.empty()) c.bridge_bot_ids = s.bridge_bot_accounts;
  // These three lists are lower-cased because the lookups compare them with lower_text() of the id
  // asked about.
  for (const auto& id : s.hardcoded_bot_accounts) c.bot_account_ids.push_back(lower_text(id));
  for (const auto& id : s.non_human_accounts) c.extra_non_human_ids.push_back(lower_text(id));
  for (const auto& id : s.discovery_exempt_viewers) c.discovery_exempt_viewers.push_back(lower_text(id));
  return c;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::vector<std::string> hero_ids(const std::vector<matrix::sync::RoomHero>& heroes) {
  std::vector<std::string> ids;
  ids.reserve(heroes.size());
  for (const auto& h : heroes) ids.push_back(h.user_id);
  return ids;
}

}  // namespace

// Returns a copy, so the caller holds no lock. Without an installed configuration the settings are
// read again on each call, outside the mutex.
PeopleConfig people_config() {
  {
    std::lock_guard lock(g_config_mu);
    if (g_config) return *g_config;
  }
  return derived_config();
}

void set_people_config(PeopleConfig config) {
  // The same lower-casing as in derived_config(), so mixed-case ids still match; the bridge bot
  // ids are kept as given.
  for (auto* list : {&config.bot_account_ids, &config.extra_non_human_ids, &config.discovery_exempt_viewers})
    for (auto& id : *list) id = lower_text(id);
  std::lock_guard lock(g_config_mu);
  g_config = std::move(config);
}

void reset_people_config() {
  std::lock_guard lock(g_config_mu);
  g_config.reset();
}

std::string lower_text(std::string_view text) {
  // Full Unicode lower-casing, locale-independent; ill-formed bytes are copied as they are.
  static UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    // A failed open is remembered as null, and from then on each call returns its text unchanged.
    return U_SUCCESS(status) ? m : nullptr;
  }();
  // The size limit keeps the buffer of one and a half times the text, plus 4, within the int32_t
  // lengths ICU takes.
  if (text.empty() || map == nullptr || text.size() > static_cast<size_t>(INT32_MAX / 2)) return std::string(text);
  // Plain ASCII (ids, most names) lower-cases byte by byte, the same as ICU does, without it.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Lower-casing can lengthen a text (U+0130 takes three bytes for two): start with room to
  // spare and grow once to the size ICU asks for.
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    // On overflow ICU still returns the full length needed, so the second attempt has enough room.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    // A result that fills the buffer exactly raises just a warning about the missing terminator,
    // which U_FAILURE does not count.
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::string(text);
}

std::string home_server_suffix() {
  const std::string origin = people_config().homeserver_origin;
  std::string_view rest = origin;
  rest = strip_prefix_all(rest, "https://");
  rest = strip_prefix_all(rest, "http://");
  return ":" + std::string(rest);
}

// Ids of other servers are dropped before the prefixes are tried. With "@whatsapp_1" and
// "@telegram_2" both on the home server the answer is telegram, since the outer loop runs over the
// bridges.
std::optional<std::string> source_from_ids(const std::vector<std::string>& ids) {
  const std::string suffix = home_server_suffix();
  std::vector<std::string_view> kept;
  for (const auto& id : ids)
    if (std::string_view(id).ends_with(suffix)) kept.push_back(id);
  if (kept.empty()) return std::nullopt;
  for (const auto& bridge : kBridges)
    for (auto id : kept)
      if (id.starts_with(bridge.prefix)) return std::string(bridge.source);
  return std::nullopt;
}

std::optional<std::string> room_source(const matrix::sync::Room& room) {
  if (auto s = source_from_ids(hero_ids(room.heroes()))) return s;
  std::lock_guard lock(g_cache_mu);
  auto& cache = source_cache();
  // A cached "none" and a missing entry look the same to the caller here.
  if (auto it = cache.find(room.id()); it != cache.end()) return it->second.source;
  return std::nullopt;
}

std::optional<std::string> room_source_deep(const matrix::sync::Room& room) {
  return room_source_deep(room, room.heroes());
}

std::optional<std::string> room_source_deep(const matrix::sync::Room& room,
                                            const std::vector<matrix::sync::RoomHero>& heroes) {
  if (auto s = source_from_ids(hero_ids(heroes))) return s;
  {
    std::lock_guard lock(g_cache_mu);
    auto& cache = source_cache();
    if (auto it = cache.find(room.id()); it != cache.end()) {
      if (it->second.source) return it->second.source;
      // A fresh "none" ends the search; an older one falls through to the joined members below.
      if (room_source_now() - it->second.stored_at < kNoneTtl) return std::nullopt;
    }
  }
  const auto summary = room.summary();  // made once per snapshot: no event is read again here
  // For an unnamed room nothing is cached, so the next call comes this far again.
  if (!summary->explicit_name) return std::nullopt;
  const std::vector<std::string>& ids = summary->joined_member_ids;
  auto source = source_from_ids(ids);
  // A "none" drawn from at most one known member is not stored, so the next call looks again
  // instead of waiting 300 s.
  if (ids.size() > 1 || source) {
    std::lock_guard lock(g_cache_mu);
    auto& entry = source_cache()[room.id()];
    // A default stored_at marks an entry that operator[] has just made. Storing the same "none"
    // again after 301 s renews the age but keeps changed_at, so answers derived from it stay
    // current.
    const uint64_t changed_at = (entry.stored_at == Clock::time_point() || entry.source != source)
                                    ? ++g_cache_generation
                                    : entry.changed_at;
    entry = CacheEntry{source, room_source_now(), changed_at};
  }
  return source;
}

std::optional<std::string> dm_peer_user_id(const matrix::sync::Room& room, std::string_view own) {
  return dm_peer_user_id(room, own, room.heroes());
}

std::optional<std::string> dm_peer_user_id(const matrix::sync::Room& room, std::string_view own,
                                           const std::vector<matrix::sync::RoomHero>& heroes) {
  const auto targets = room.direct_targets();
  std::optional<std::string> candidate;
  // A single direct target counts if it is a valid id other than `own` and, when heroes are known,
  // one of them.
  if (targets.size() == 1 && targets[0] != own && matrix::UserId::parse(targets[0]).ok()) {
    const bool hero_ok = heroes.empty() || std::any_of(heroes.begin(), heroes.end(),
                                                       [&](const auto& h) { return h.user_id == targets[0]; });
    if (hero_ok) candidate = targets[0];
  }
  const auto summary = room.summary();
  // With no usable target, a room with an explicit name is not taken for a direct chat.
  if (!candidate && summary->explicit_name) return std::nullopt;
  if (summary->active_members() != 2) return std::nullopt;
  if (candidate) return candidate;
  if (!heroes.empty()) return heroes.front().user_id;
  return std::nullopt;
}

// Tests only the start of the id, in its given case and on any server, whereas source_from_ids()
// also requires the home server.
bool is_bridge_ghost(std::string_view user_id) {
  std::string_view rest = strip_prefix_all(user_id, "@");
  for (std::string_view p : {"telegram_", "whatsapp_", "email_", "signal_"})
    if (rest.starts_with(p)) return true;
  return false;
}

bool is_bot_account(std::string_view user_id) { return contains(people_config().bot_account_ids, lower_text(user_id)); }

bool is_non_human_member(std::string_view user_id) {
  if (is_bot_account(user_id)) return true;
  return contains(people_config().extra_non_human_ids, lower_text(user_id));
}

// An exempt viewer sees every candidate, bots included; the exemption is about who looks, not who
// is looked at.
bool hidden_from_people_discovery(std::string_view viewer, std::string_view candidate) {
  if (contains(people_config().discovery_exempt_viewers, lower_text(viewer))) return false;
  return is_non_human_member(candidate);
}

std::optional<std::string> clean_display_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string valid = app::utf8::lossy(*name);
  const std::string_view trimmed = app::utf8::trim(valid);
  if (trimmed.empty()) return std::nullopt;
  // "@bob:host" is dropped as an id. "@bob", "@bob:" and "@bob:host:8448" stay, because the test
  // wants exactly one colon with text on both sides.
  if (trimmed.starts_with('@')) {
    const std::string_view rest = trimmed.substr(1);
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && rest.find(':', colon + 1) == std::string_view::npos && colon > 0 &&
        colon + 1 < rest.size())
      return std::nullopt;
  }
  return std::string(trimmed);
}

std::string localpart(std::string_view user_id) {
  std::string_view rest = strip_prefix_all(user_id, "@");
  if (auto colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  return std::string(rest);
}

// Takes a new generation even when the source is the same as before.
void room_source_cache_put(const std::string& room_id, std::optional<std::string> source,
                           std::chrono::steady_clock::time_point stored_at) {
  std::lock_guard lock(g_cache_mu);
  source_cache()[room_id] = CacheEntry{std::move(source), stored_at, ++g_cache_generation};
}

void room_source_cache_clear() {
  std::lock_guard lock(g_cache_mu);
  source_cache().clear();
  // Emptied entries can no longer be listed one by one, so the clearing itself gets a generation.
  g_cache_cleared_at = ++g_cache_generation;
}

void set_room_source_clock(RoomSourceClock clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
}

std::chrono::steady_clock::time_point room_source_now() {
  {
    std::lock_guard lock(g_clock_mu);
    // An installed clock runs with g_clock_mu held, so it must not call set_room_source_clock() or
    // room_source_now().
    if (g_clock) return g_clock();
  }
  return Clock::now();
}

// Read it before deriving an answer from the cache; a change made meanwhile is then reported later
// rather than missed.
uint64_t room_source_cache_generation() {
  std::lock_guard lock(g_cache_mu);
  return g_cache_generation;
}

RoomSourceChanges room_source_cache_changes_since(uint64_t since) {
  std::lock_guard lock(g_cache_mu);
  RoomSourceChanges out;
  // With `since` 5 and a clearing at 7 the answer is `all`; with `since` 8 and an entry changed at
  // 9 only that room is listed.
  if (g_cache_cleared_at > since) {
    out.all = true;
    return out;
  }
  if (g_cache_generation == since) return out;
  for (const auto& [id, entry] : source_cache())
    if (entry.changed_at > since) out.room_ids.push_back(id);
  return out;
}

}  // namespace mvx::sync
