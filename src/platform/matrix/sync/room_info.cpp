/*
 * Derives what a room list or room view shows (name, members, heroes, tags, encryption, power
 * levels) from the state events and account data held in a RoomInfo. Most readers look up a state
 * event and read strings from its content through a short-lived view, copying out what they
 * return. Power levels and the summary cost more, so each is kept in a small memo with its own
 * mutex that const methods may fill. The power-level memo checks itself against the events it was
 * computed from, whereas the summary memo must be told to forget when the room changes.
 */
#include "platform/matrix/sync/room_info.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/matrix/ids.h"
#include "platform/matrix/json_view.h"

namespace mvx::matrix::sync {

namespace {

// Bounds only the heroes picked from member events; a list already set in heroes is not cut to
// this size.
constexpr size_t kComputedHeroes = 5;

bool is_space_char(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trims ASCII white space and the common Unicode spaces (U+00A0, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000, U+FEFF) from both ends.
std::string_view trim(std::string_view s) {
  // Gives the byte length of one space character in UTF-8 at the start, or 0 when there is none,
  // so the caller can use the result both as test and as length. For example C2 A0 (U+00A0) gives
  // 2 and E3 80 80 (U+3000) gives 3. The size checks come first so that short text is not read
  // past its end.
  auto unicode_space_at_start = [](std::string_view t) -> size_t {
    auto u = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
    if (t.size() >= 2 && u(0) == 0xC2 && u(1) == 0xA0) return 2;
    if (t.size() >= 3 && u(0) == 0xE2 && u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
      return 3;
    if (t.size() >= 3 && u(0) == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;
    if (t.size() >= 3 && u(0) == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;
    if (t.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) return 3;
    return 0;
  };
  // Here u counts from the end: u(1) is the last byte and u(3) the lead byte of a three-byte
  // character. The whole sequence must match, since a final byte such as 0x80 also ends characters
  // that are not spaces.
  auto unicode_space_at_end = [](std::string_view t) -> size_t {
    auto u = [&](size_t back) { return static_cast<unsigned char>(t[t.size() - back]); };
    if (t.size() >= 2 && u(2) == 0xC2 && u(1) == 0xA0) return 2;
    if (t.size() >= 3 && u(3) == 0xE2 && u(2) == 0x80 && (u(1) <= 0x8A || u(1) == 0xA8 || u(1) == 0xA9 || u(1) == 0xAF))
      return 3;
    if (t.size() >= 3 && u(3) == 0xE2 && u(2) == 0x81 && u(1) == 0x9F) return 3;
    if (t.size() >= 3 && u(3) == 0xE3 && u(2) == 0x80 && u(1) == 0x80) return 3;
    if (t.size() >= 3 && u(3) == 0xEF && u(2) == 0xBB && u(1) == 0xBF) return 3;
    return 0;
  };
  // One character is removed per round, so mixed runs of ASCII and Unicode spaces go too. Text
  // made only of spaces ends up empty, and the result still points into the caller's string.
  while (!s.empty()) {
    if (is_space_char(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (size_t n = unicode_space_at_start(s)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  while (!s.empty()) {
    if (is_space_char(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
    } else if (size_t n = unicode_space_at_end(s)) {
      s.remove_suffix(n);
    } else {
      break;
    }
  }
  return s;
}

// State events are read through a view of their text: reading one builds no tree, and keeps
// none in the event (the room list reads names and members of every room, and a kept tree
// holds several times the event's text for the whole session). The view lives only inside
// `read`, which must not read another event through this parser.
template <class Read>
auto read_content(const Event& ev, Read&& read) {
  // One parser per thread lets several threads read events at once without a lock.
  thread_local JsonViewParser parser;
  return read(ev.peek_view(parser).get("content"));
}

std::optional<std::string> owned(std::optional<std::string_view> s) {
  // Views into the event's text end with the read, so anything that leaves the callback has to be
  // copied.
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// A missing membership becomes an empty string, which equals none of the memberships callers ask
// for; a missing name or avatar stays nullopt.
RoomMember member_from_event(const Event& ev) {
  RoomMember m;
  m.user_id = ev.state_key().value_or("");
  read_content(ev, [&](const JsonView& content) {
    m.membership = owned(content.get("membership").str()).value_or("");
    m.display_name = owned(content.get("displayname").str());
    m.avatar_url = owned(content.get("avatar_url").str());
  });
  return m;
}

// Whether the member event's content.membership is the string `value`.
bool has_membership(const Event& ev, std::string_view value) {
  // An absent membership is an empty optional and compares unequal to any value, including the
  // empty string.
  return read_content(ev, [&](const JsonView& content) { return content.get("membership").str() == value; });
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Only the last name gets " and ": three names give "A, B and C", two give "A and B", and one
    // stands alone.
    if (i > 0) out += (i + 1 == names.size()) ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> content_string(const Event& ev, std::string_view key) {
  return read_content(ev, [&](const JsonView& content) { return owned(content.get(key).str()); });
}

std::string_view membership_text(Membership m) {
  switch (m) {
    case Membership::Joined: return "join";
    case Membership::Invited: return "invite";
    case Membership::Left: return "leave";
    case Membership::Knocked: return "knock";
    case Membership::Banned: return "ban";
  }
  // Reached only by a value outside the enumerators.
  return "join";
}

std::optional<Membership> membership_from_text(std::string_view text) {
  if (text == "join") return Membership::Joined;
  if (text == "invite") return Membership::Invited;
  if (text == "leave") return Membership::Left;
  if (text == "knock") return Membership::Knocked;
  if (text == "ban") return Membership::Banned;
  return std::nullopt;
}

// Null means that either the type or the state key is absent. The pointer leads into the state
// map, so use it before that entry is replaced or erased; copy the EventPtr to keep the event
// longer.
const EventPtr* RoomInfo::state_event_ptr(std::string_view type, std::string_view state_key) const {
  auto t = state.find(type);
  if (t == state.end()) return nullptr;
  auto k = t->second.find(std::string(state_key));
  return k == t->second.end() ? nullptr : &k->second;
}

const Event* RoomInfo::state_event(std::string_view type, std::string_view state_key) const {
  const EventPtr* ev = state_event_ptr(type, state_key);
  return ev ? ev->get() : nullptr;
}

// The pointers are borrowed from the state map and follow its key order, which for member events
// is the order of user ids.
std::vector<const Event*> RoomInfo::state_events(std::string_view type) const {
  std::vector<const Event*> out;
  auto t = state.find(type);
  if (t == state.end()) return out;
  for (const auto& [key, ev] : t->second) out.push_back(ev.get());
  return out;
}

std::optional<std::string> RoomInfo::state_string(std::string_view type, std::string_view key) const {
  const Event* ev = state_event(type);
  if (!ev) return std::nullopt;
  return content_string(*ev, key);
}

std::optional<std::string> RoomInfo::explicit_name() const { return state_string("m.room.name", "name"); }

std::optional<std::string> RoomInfo::canonical_alias() const {
  auto alias = state_string("m.room.canonical_alias", "alias");
  // An alias that does not parse counts as none, so display_name() goes on to the heroes.
  if (!alias || !RoomAliasId::parse(*alias)) return std::nullopt;
  return alias;
}

std::optional<std::string> RoomInfo::avatar_url() const {
  auto url = state_string("m.room.avatar", "url");
  // An empty url is treated as no avatar, so callers need not test for it.
  if (url && url->empty()) return std::nullopt;
  return url;
}

std::optional<std::string> RoomInfo::topic() const { return state_string("m.room.topic", "topic"); }

std::string RoomInfo::room_version() const {
  const Event* ev = state_event("m.room.create");
  // Version "1" is answered both when the create event is absent and when it names no version.
  if (!ev) return "1";
  return content_string(*ev, "room_version").value_or("1");
}

std::optional<std::string> RoomInfo::room_type() const {
  const Event* ev = state_event("m.room.create");
  if (!ev) return std::nullopt;
  return content_string(*ev, "type");
}

namespace {

// The levels need the trees of the create and power-levels events: those are built for the
// reading and not kept (they are read once for a snapshot's summary, once for an answer's new
// events).

// What a create event says of power: the room version ("1" when it names none) and the
// creators, from one reading of the event.
struct CreateFacts {
  std::string version = "1";
  std::vector<std::string> creators;
};

CreateFacts create_facts(const Event* create) {
  CreateFacts f;
  if (!create) return f;
  // Must outlive tree, which may refer to a tree built in scratch.
  std::optional<Json> scratch;
  const Json& tree = create->peek_json(scratch);
  // The version is read first because it decides which members of the event room_creators() looks
  // at.
  f.version = string_member(event_content(tree), "room_version").value_or("1");
  f.creators = room_creators(tree, f.version);
  return f;
}

// The levels from the two events, the create event read once for its version and creators.
Result<PowerLevels> read_power_levels(const Event* create, const Event* levels) {
  auto [version, creators] = create_facts(create);
  const bool privileged = room_version_privileges_creators(version);
  // Without a levels event the creators get their power from without_event(): unlimited in
  // versions that privilege them, otherwise level 100.
  if (!levels) return PowerLevels::without_event(creators, privileged);
  std::optional<Json> scratch;
  auto pl = MVX_TRY(PowerLevels::from_content(event_content(levels->peek_json(scratch))));
  // The levels event does not carry the creators, so they are added after parsing. In older
  // versions nothing is added: once a levels event exists, a creator has just the level it gives.
  if (privileged)
    for (auto& c : creators) pl.privileged_creators.insert(std::move(c));
  return pl;
}

}  // namespace

std::vector<std::string> RoomInfo::creators() const { return create_facts(state_event("m.room.create")).creators; }

// The result is remembered under the identity of the two events, so replacing either one in the
// state leads to a new reading without any explicit reset. This holds only as long as an event is
// replaced and not edited in place.
Result<PowerLevels> RoomInfo::power_levels() const {
  const EventPtr* create = state_event_ptr("m.room.create");
  const EventPtr* levels = state_event_ptr("m.room.power_levels");
  EventPtr create_ev = create ? *create : nullptr;
  EventPtr levels_ev = levels ? *levels : nullptr;
  if (auto kept = power_levels_memo.get(create_ev, levels_ev)) return *kept;
  // Computed without holding the memo's lock. Two threads may both do the work for the same
  // events, and the later put() simply stores an equal result. Errors are remembered too, so a
  // malformed levels event is not parsed again on every call.
  auto value = std::make_shared<const Result<PowerLevels>>(read_power_levels(create_ev.get(), levels_ev.get()));
  power_levels_memo.put(std::move(create_ev), std::move(levels_ev), value);
  return *value;
}

// The kept result stays useful in a copy of the room, which refers to the same events. The mutex
// is not copied; each memo has its own.
PowerLevelsMemo::PowerLevelsMemo(const PowerLevelsMemo& other) {
  std::lock_guard g(other.m_mu);
  m_kept = other.m_kept;
}

PowerLevelsMemo& PowerLevelsMemo::operator=(const PowerLevelsMemo& other) {
  if (this == &other) return *this;
  // Copied out under the other memo's lock and stored under this one's, so the two locks are not
  // held together and opposite assignments on two threads cannot deadlock.
  Kept kept;
  {
    std::lock_guard g(other.m_mu);
    kept = other.m_kept;
  }
  std::lock_guard g(m_mu);
  m_kept = std::move(kept);
  return *this;
}

std::shared_ptr<const Result<PowerLevels>> PowerLevelsMemo::get(const EventPtr& create, const EventPtr& levels) const {
  std::lock_guard g(m_mu);
  // The events are compared by pointer, not content. A null pointer is a key like any other: a
  // room without a levels event keeps hitting the memo until it gets one.
  if (!m_kept.value || m_kept.create != create || m_kept.levels != levels) return nullptr;
  return m_kept.value;
}

void PowerLevelsMemo::put(EventPtr create, EventPtr levels, std::shared_ptr<const Result<PowerLevels>> value) const {
  std::lock_guard g(m_mu);
  // A single entry is kept. Holding the event pointers beside the value keeps those events alive,
  // so a new event cannot appear at an old address and match by accident.
  m_kept = Kept{std::move(create), std::move(levels), std::move(value)};
}

EncryptionState RoomInfo::encryption_state() const {
  // The event's presence is enough; its content is not read. Its absence proves something only
  // once encryption_state_synced is set, and until then the answer is Undetermined.
  if (state_event("m.room.encryption")) return EncryptionState::Encrypted;
  if (encryption_state_synced) return EncryptionState::NotEncrypted;
  return EncryptionState::Undetermined;
}

std::optional<RoomMember> RoomInfo::member(std::string_view user_id) const {
  const Event* ev = state_event("m.room.member", user_id);
  if (!ev) return std::nullopt;
  return member_from_event(*ev);
}

std::vector<RoomMember> RoomInfo::members() const {
  std::vector<RoomMember> out;
  for (const Event* ev : state_events("m.room.member")) out.push_back(member_from_event(*ev));
  return out;
}

std::vector<RoomMember> RoomInfo::members_with(std::string_view membership_value) const {
  std::vector<RoomMember> out;
  for (const Event* ev : state_events("m.room.member")) {
    // The membership is tested first so that strings are copied only for members that match.
    if (has_membership(*ev, membership_value)) out.push_back(member_from_event(*ev));
  }
  return out;
}

std::vector<std::string> RoomInfo::member_ids_with(std::string_view membership_value) const {
  std::vector<std::string> out;
  for (const Event* ev : state_events("m.room.member")) {
    if (has_membership(*ev, membership_value)) out.push_back(ev->state_key().value_or(""));
  }
  return out;
}

int64_t RoomInfo::joined_members_count() const {
  // A negative count is raised to 0. With stripped state the count is ignored and the known member
  // events are counted instead.
  if (joined_count && !stripped_state) return std::max<int64_t>(*joined_count, 0);
  int64_t n = 0;
  for (const Event* ev : state_events("m.room.member")) n += has_membership(*ev, "join");
  return n;
}

int64_t RoomInfo::invited_members_count() const {
  if (invited_count && !stripped_state) return std::max<int64_t>(*invited_count, 0);
  return static_cast<int64_t>(members_with("invite").size());
}

std::optional<std::string> RoomInfo::inviter(std::string_view own_user_id) const {
  const Event* ev = state_event("m.room.member", own_user_id);
  // The own member event names the inviter only while it is an invite; after a join its sender is
  // no longer the one who invited.
  if (!ev || !has_membership(*ev, "invite")) return std::nullopt;
  return ev->sender();
}

std::vector<RoomHero> RoomInfo::computed_heroes(std::string_view own_user_id) const {
  std::vector<RoomHero> out;
  // A heroes list that is set is final, even if it is empty or names only the own user: nothing is
  // then picked from the member events.
  if (heroes) {
    for (const auto& h : *heroes)
      if (h.user_id != own_user_id) out.push_back(h);
    return out;
  }
  // Adds the first members in user id order whose membership is in the list, up to
  // kComputedHeroes, so the same state gives the same heroes each time.
  auto pick = [&](std::initializer_list<std::string_view> memberships) {
    for (const Event* ev : state_events("m.room.member")) {  // ascending user id
      if (out.size() >= kComputedHeroes) break;
      auto m = member_from_event(*ev);
      if (m.user_id == own_user_id) continue;
      if (std::find(memberships.begin(), memberships.end(), m.membership) == memberships.end()) continue;
      out.push_back({m.user_id, m.display_name, m.avatar_url});
    }
  };
  pick({"join", "invite"});
  // In a room the user has left, people who left or were banned serve as heroes, but only when
  // nobody joined or invited was found. This lets the name say who the room was with.
  if (out.empty() && membership == Membership::Left) pick({"leave", "ban"});
  return out;
}

// Falls back to the user id when the member is unknown or has no name. If another joined or
// invited member has the same name, the user id is appended, as in "Ann (user id)". Each call may
// go through all member events.
std::string RoomInfo::member_display_name(std::string_view user_id) const {
  auto m = member(user_id);
  if (!m || !m->display_name || m->display_name->empty()) return std::string(user_id);
  for (const Event* ev : state_events("m.room.member")) {
    if (ev->state_key() == user_id) continue;
    auto other = member_from_event(*ev);
    // People who have left or were banned do not make a name ambiguous.
    if (other.membership != "join" && other.membership != "invite") continue;
    if (other.display_name == m->display_name) return fmt::format("{} ({})", *m->display_name, user_id);
  }
  return *m->display_name;
}

// Tries the explicit name, then the canonical alias, then a name made from the heroes; the kind
// returned tells which one applied.
RoomDisplayName RoomInfo::display_name(std::string_view own_user_id) const {
  if (auto name = explicit_name()) {
    auto trimmed = trim(*name);
    // A name made only of white space counts as none and falls through to the alias.
    if (!trimmed.empty()) return {RoomDisplayName::Kind::Named, std::string(trimmed)};
  }
  if (auto alias = canonical_alias()) return {RoomDisplayName::Kind::Aliased, *alias};

  auto heroes_now = computed_heroes(own_user_id);
  std::vector<std::string> names;
  for (const auto& h : heroes_now) {
    // A member event is preferred to the hero entry because it allows telling apart members with
    // the same name. Without one, the hero's own name is used, then the user id.
    if (member(h.user_id)) {
      names.push_back(member_display_name(h.user_id));
    } else if (h.display_name && !h.display_name->empty()) {
      names.push_back(*h.display_name);
    } else {
      names.push_back(h.user_id);
    }
  }
  int64_t total = active_members_count();
  // total includes the own user, so 1 or less means nobody else is there. Having no names gives
  // "Empty Room" even when the total is larger.
  if (total <= 1 || names.empty()) {
    if (names.empty()) return {RoomDisplayName::Kind::Empty, "Empty Room"};
    return {RoomDisplayName::Kind::EmptyWas, fmt::format("Empty Room (was {})", join_names(names))};
  }
  // The own user and the listed names are taken off: with 8 members and 5 names, 8 - 1 - 5 leaves
  // 2, giving "A, B, C, D, E and 2 others". With 3 members and 2 names it is 0, and the result is
  // "A and B".
  int64_t others = total - 1 - static_cast<int64_t>(names.size());
  if (others <= 0) return {RoomDisplayName::Kind::Calculated, join_names(names)};
  // Joined with commas only, as the one "and" belongs before the number of others.
  std::string listed;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += names[i];
  }
  return {RoomDisplayName::Kind::Calculated,
          fmt::format("{} and {} other{}", listed, others, others == 1 ? "" : "s")};
}

std::optional<RoomTags> RoomInfo::tags() const {
  auto it = account_data.find("m.tag");
  // nullopt means no tag data is known, while an "m.tag" entry without a "tags" object gives an
  // empty set of tags.
  if (it == account_data.end()) return std::nullopt;
  RoomTags out;
  if (const Json* tags = object_member(it->second, "tags")) {
    for (auto t = tags->begin(); t != tags->end(); ++t) {
      std::optional<double> order;
      if (t.value().is_object()) {
        // Qualified because RoomInfo::member() would otherwise hide the JSON helper of the same
        // name.
        const Json* o = mvx::matrix::member(t.value(), "order");
        if (o && o->is_number()) {
          double d = o->get<double>();
          // An order that is missing, not a number or not finite is left out, but the tag itself
          // is kept.
          if (std::isfinite(d)) order = d;
        }
      }
      out.emplace(t.key(), order);
    }
  }
  return out;
}

bool RoomInfo::marked_unread() const {
  for (std::string_view type : {"m.marked_unread", "com.famedly.marked_unread"}) {
    auto it = account_data.find(type);
    if (it == account_data.end()) continue;
    // The first type present decides, even when it lacks "unread": "m.marked_unread" set to false
    // wins over an older-style entry set to true.
    return bool_member(it->second, "unread").value_or(false);
  }
  return false;
}

std::optional<Receipt> RoomInfo::receipt(std::string_view type, std::string_view thread,
                                         std::string_view user_id) const {
  // Receipts are nested by type, thread and user, and a miss at any level gives nullopt. The
  // thread string has to match exactly.
  auto t = receipts.find(type);
  if (t == receipts.end()) return std::nullopt;
  auto th = t->second.find(std::string(thread));
  if (th == t->second.end()) return std::nullopt;
  auto u = th->second.find(std::string(user_id));
  if (u == th->second.end()) return std::nullopt;
  return u->second;
}

std::optional<int64_t> RoomInfo::latest_event_ts() const {
  if (!latest_event) return std::nullopt;
  return int_member(*latest_event, "origin_server_ts");
}

// --- summary ---

void RoomSummaryMemo::forget() {
  std::lock_guard g(m_mu);
  m_summary.reset();
}

// Only the own user id is compared, so a summary goes on being served after the room changed until
// forget() is called.
std::shared_ptr<const RoomSummary> RoomSummaryMemo::get(std::string_view own_user_id) const {
  std::lock_guard g(m_mu);
  if (m_summary && m_summary->own_user_id == own_user_id) return m_summary;
  return nullptr;
}

void RoomSummaryMemo::put(std::shared_ptr<const RoomSummary> summary) const {
  std::lock_guard g(m_mu);
  m_summary = std::move(summary);
}

std::shared_ptr<const RoomSummary> RoomInfo::summary(std::string_view own_user_id) const {
  if (auto s = summary_memo.get(own_user_id)) return s;
  // Computed outside the memo's lock, so concurrent callers may each compute one. The summary is
  // immutable and shared: a caller's copy stays valid after forget() or a newer put().
  auto s = std::make_shared<const RoomSummary>(compute_summary(own_user_id));
  summary_memo.put(s);
  return s;
}

RoomSummary RoomInfo::compute_summary(std::string_view own_user_id) const {
  RoomSummary s;
  s.own_user_id = std::string(own_user_id);
  s.heroes = computed_heroes(own_user_id);
  s.display_name = display_name(own_user_id);
  s.explicit_name = explicit_name();
  s.canonical_alias = canonical_alias();
  s.avatar_url = avatar_url();
  s.room_type = room_type();
  s.encryption_state = encryption_state();
  s.joined_members = joined_members_count();
  s.invited_members = invited_members_count();
  // These ids come from the known member events, whereas joined_members may come from
  // joined_count, so the list can be shorter than the number.
  for (const Event* ev : state_events("m.room.member"))
    if (has_membership(*ev, "join")) s.joined_member_ids.push_back(ev->state_key().value_or(""));
  s.tags = tags();
  s.marked_unread = marked_unread();
  s.latest_event_ts = latest_event_ts();
  // Levels that fail to parse do not fail the summary; its power_levels then keeps its initial
  // value.
  if (auto pl = power_levels()) s.power_levels = std::move(pl).value();
  return s;
}

}  // namespace mvx::matrix::sync
