// The room record: the text a room is stored as and its reading back.
#include "platform/matrix/sync/room_info.h"

#include <iterator>

#include <fmt/format.h>

namespace mvx::matrix::sync {

namespace {

constexpr int kFormatVersion = 1;

}  // namespace

Json RoomInfo::to_json() const {
  Json j = record_without_state();
  Json st = Json::array();
  for (const auto& [type, by_key] : state)
    for (const auto& [key, ev] : by_key) st.push_back(ev->json());
  j["state"] = std::move(st);
  Json ad = Json::object();
  for (const auto& [type, content] : account_data) ad[type] = content;
  j["account_data"] = std::move(ad);
  if (latest_event) j["latest_event"] = *latest_event;
  if (latest_event_decrypted) j["latest_event_decrypted"] = *latest_event_decrypted;
  return j;
}

namespace {

// Writes a JSON object member by member, strings escaped as dump_json escapes them.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : m_out(out) {}
  void open(char c) {
    m_out += c;
    m_first = true;
  }
  void close(char c) {
    m_out += c;
    m_first = false;
  }
  // The separator, then the key of an object member.
  void key(std::string_view k) {
    next();
    append_json_string(m_out, k);
    m_out += ':';
  }
  // The separator before an array element.
  void next() {
    if (!m_first) m_out += ',';
    m_first = false;
  }
  void string(std::string_view s) { append_json_string(m_out, s); }
  void integer(int64_t n) { fmt::format_to(std::back_inserter(m_out), "{}", n); }
  void boolean(bool b) { m_out += b ? "true" : "false"; }
  std::string& out() { return m_out; }

 private:
  std::string& m_out;
  bool m_first = true;
};

}  // namespace

std::string RoomInfo::to_text() const {
  // Written member by member: the state events as the text they came as (or their tree's
  // text), the account data and the latest event from where they are.
  std::string text;
  text.reserve(1024);
  RecordWriter w(text);
  w.open('{');
  w.key("v");
  w.integer(kFormatVersion);
  w.key("room_id");
  w.string(room_id);
  w.key("membership");
  w.string(membership_text(membership));
  w.key("stripped");
  w.boolean(stripped_state);
  w.key("members_synced");
  w.boolean(members_synced);
  w.key("encryption_synced");
  w.boolean(encryption_state_synced);
  if (heroes) {
    w.key("heroes");
    w.open('[');
    for (const auto& h : *heroes) {
      w.next();
      w.open('{');
      w.key("user_id");
      w.string(h.user_id);
      if (h.display_name) {
        w.key("displayname");
        w.string(*h.display_name);
      }
      if (h.avatar_url) {
        w.key("avatar_url");
        w.string(*h.avatar_url);
      }
      w.close('}');
    }
    w.close(']');
  }
  auto optional_integer = [&](std::string_view k, const std::optional<int64_t>& v) {
    if (!v) return;
    w.key(k);
    w.integer(*v);
  };
  optional_integer("joined_count", joined_count);
  optional_integer("invited_count", invited_count);
  optional_integer("notification_count", notification_count);
  optional_integer("highlight_count", highlight_count);
  optional_integer("unread_messages", unread_messages);
  optional_integer("local_notification_count", local_notification_count);
  optional_integer("local_highlight_count", local_highlight_count);
  optional_integer("recency_stamp", recency_stamp);
  w.key("receipts");
  w.open('{');
  for (const auto& [type, threads] : receipts) {
    w.key(type);
    w.open('{');
    for (const auto& [thread, users] : threads) {
      w.key(thread);
      w.open('{');
      for (const auto& [user, r] : users) {
        w.key(user);
        w.open('{');
        w.key("event_id");
        w.string(r.event_id);
        optional_integer("ts", r.ts);
        w.close('}');
      }
      w.close('}');
    }
    w.close('}');
  }
  w.close('}');
  if (prev_batch) {
    w.key("prev_batch");
    w.string(*prev_batch);
  }
  if (gap_after) {
    w.key("gap_after");
    w.string(*gap_after);
    w.key("gap_unread");
    w.integer(gap_unread);
  }
  w.key("recent");
  w.open('[');
  for (const auto& r : recent) {
    w.next();
    w.open('[');
    w.next();
    w.string(r.event_id);
    w.next();
    w.string(r.sender);
    for (bool b : {r.counts, r.notify, r.highlight}) {
      w.next();
      w.boolean(b);
    }
    if (r.state) {
      w.next();
      w.boolean(true);
    }
    w.close(']');
  }
  w.close(']');
  w.key("state");
  w.open('[');
  for (const auto& [type, by_key] : state) {
    for (const auto& [k, ev] : by_key) {
      w.next();
      ev->append_json_text(text);
    }
  }
  w.close(']');
  w.key("account_data");
  w.open('{');
  for (const auto& [type, content] : account_data) {
    w.key(type);
    text += dump_json(content);
  }
  w.close('}');
  if (latest_event) {
    w.key("latest_event");
    text += dump_json(*latest_event);
  }
  if (latest_event_decrypted) {
    w.key("latest_event_decrypted");
    text += dump_json(*latest_event_decrypted);
  }
  w.close('}');
  return text;
}

Json RoomInfo::record_without_state() const {
  Json j = Json::object();
  j["v"] = kFormatVersion;
  j["room_id"] = room_id;
  j["membership"] = std::string(membership_text(membership));
  j["stripped"] = stripped_state;
  j["members_synced"] = members_synced;
  j["encryption_synced"] = encryption_state_synced;
  if (heroes) {
    Json hs = Json::array();
    for (const auto& h : *heroes) {
      Json hj = {{"user_id", h.user_id}};
      if (h.display_name) hj["displayname"] = *h.display_name;
      if (h.avatar_url) hj["avatar_url"] = *h.avatar_url;
      hs.push_back(std::move(hj));
    }
    j["heroes"] = std::move(hs);
  }
  if (joined_count) j["joined_count"] = *joined_count;
  if (invited_count) j["invited_count"] = *invited_count;
  j["notification_count"] = notification_count;
  j["highlight_count"] = highlight_count;
  j["unread_messages"] = unread_messages;
  j["local_notification_count"] = local_notification_count;
  j["local_highlight_count"] = local_highlight_count;
  if (recency_stamp) j["recency_stamp"] = *recency_stamp;
  Json rc = Json::object();
  for (const auto& [type, threads] : receipts) {
    Json tj = Json::object();
    for (const auto& [thread, users] : threads) {
      Json uj = Json::object();
      for (const auto& [user, r] : users) {
        Json one = {{"event_id", r.event_id}};
        if (r.ts) one["ts"] = *r.ts;
        uj[user] = std::move(one);
      }
      tj[thread] = std::move(uj);
    }
    rc[type] = std::move(tj);
  }
  j["receipts"] = std::move(rc);
  if (prev_batch) j["prev_batch"] = *prev_batch;
  if (gap_after) {
    j["gap_after"] = *gap_after;
    j["gap_unread"] = gap_unread;
  }
  Json recent_j = Json::array();
  for (const auto& r : recent) {
    recent_j.push_back(Json::array({r.event_id, r.sender, r.counts, r.notify, r.highlight}));
    if (r.state) recent_j.back().push_back(true);
  }
  j["recent"] = std::move(recent_j);
  return j;
}

Result<RoomInfo> RoomInfo::from_json(const Json& j) {
  if (!j.is_object() || int_member(j, "v") != kFormatVersion)
    return Error(ErrorKind::Parse, "room record: unknown format");
  RoomInfo info;
  info.room_id = MVX_TRY(require_string(j, "room_id", "room record"));
  auto m = membership_from_text(string_member(j, "membership").value_or(""));
  if (!m) return Error(ErrorKind::Parse, "room record: bad membership");
  info.membership = *m;
  for (const Event& ev : parse_events(array_member(j, "state"))) {
    auto key = ev.state_key();
    if (!key) continue;
    std::string type = ev.type();
    info.state[type][*key] = std::make_shared<const Event>(ev);
  }
  info.stripped_state = bool_member(j, "stripped").value_or(false);
  info.members_synced = bool_member(j, "members_synced").value_or(false);
  info.encryption_state_synced = bool_member(j, "encryption_synced").value_or(false);
  if (const Json* hs = array_member(j, "heroes")) {
    std::vector<RoomHero> list;
    for (const auto& h : *hs) {
      auto user = string_member(h, "user_id");
      if (!user) continue;
      list.push_back({*user, string_member(h, "displayname"), string_member(h, "avatar_url")});
    }
    info.heroes = std::move(list);
  }
  info.joined_count = int_member(j, "joined_count");
  info.invited_count = int_member(j, "invited_count");
  info.notification_count = int_member(j, "notification_count").value_or(0);
  info.highlight_count = int_member(j, "highlight_count").value_or(0);
  info.unread_messages = int_member(j, "unread_messages").value_or(0);
  info.local_notification_count = int_member(j, "local_notification_count").value_or(0);
  info.local_highlight_count = int_member(j, "local_highlight_count").value_or(0);
  info.recency_stamp = int_member(j, "recency_stamp");
  if (const Json* ad = object_member(j, "account_data"))
    for (auto it = ad->begin(); it != ad->end(); ++it) info.account_data[it.key()] = it.value();
  if (const Json* rc = object_member(j, "receipts")) {
    for (auto t = rc->begin(); t != rc->end(); ++t) {
      if (!t.value().is_object()) continue;
      for (auto th = t.value().begin(); th != t.value().end(); ++th) {
        if (!th.value().is_object()) continue;
        for (auto u = th.value().begin(); u != th.value().end(); ++u) {
          auto id = string_member(u.value(), "event_id");
          if (!id) continue;
          info.receipts[t.key()][th.key()][u.key()] = Receipt{*id, int_member(u.value(), "ts")};
        }
      }
    }
  }
  if (const Json* le = object_member(j, "latest_event")) info.latest_event = *le;
  if (const Json* ld = object_member(j, "latest_event_decrypted")) info.latest_event_decrypted = *ld;
  info.prev_batch = string_member(j, "prev_batch");
  info.gap_after = string_member(j, "gap_after");
  if (info.gap_after) info.gap_unread = std::max<int64_t>(int_member(j, "gap_unread").value_or(0), 0);
  if (const Json* rs = array_member(j, "recent")) {
    for (const auto& r : *rs) {
      // [id, sender, counts]; since local push-rule counts [id, sender, counts, notify,
      // highlight]; a state event's entry has a sixth member, true.
      if (!r.is_array() || (r.size() != 3 && r.size() != 5 && r.size() != 6) || !r[0].is_string() ||
          !r[1].is_string() || !r[2].is_boolean())
        continue;
      RecentEvent e{r[0].get<std::string>(), r[1].get<std::string>(), r[2].get<bool>()};
      if (r.size() >= 5) {
        if (!r[3].is_boolean() || !r[4].is_boolean()) continue;
        e.notify = r[3].get<bool>();
        e.highlight = r[4].get<bool>();
      }
      if (r.size() == 6) {
        if (!r[5].is_boolean()) continue;
        e.state = r[5].get<bool>();
      }
      info.recent.push_back(std::move(e));
    }
  }
  return info;
}

}  // namespace mvx::matrix::sync
