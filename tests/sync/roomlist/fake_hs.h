// A scripted homeserver on loopback for the room-list tests: room history pages, the counts
// /sync, tag and account-data writes, member state and single events, recording every request.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/test_server.h"

namespace mvx::sync::testing {

// Each two-digit escape is copied into a std::string because std::stoi does not accept a
// string_view. A '+' is left unchanged.
inline std::string url_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// When end is empty, the reply carries no "end" key at all.
struct HistoryPage {
  nlohmann::json chunk = nlohmann::json::array();  // newest first
  std::optional<std::string> end;
};

// Setters and the request handler share the maps under m_mu, so a test may change the script
// between requests. Replies are looked up at request time, and a change affects the next request.
class FakeHs {
 public:
  FakeHs() : m_server([this](const testutil::ReceivedRequest& r) { return handle(r); }) {}

  std::string url() const { return m_server.url(""); }

  // History of a room: pages in order; the first page answers a request without "from", page i
  // answers "from" = "t<i>".
  void set_history(const std::string& room, std::vector<nlohmann::json> chunks) {
    std::lock_guard lock(m_mu);
    auto& pages = m_history[room];
    // Replaces any earlier history of the room instead of adding to it.
    pages.clear();
    // Two chunks give page 0 the end "t1" and page 1 the end "tend". Asking from "tend" yields an
    // empty chunk without an end, so a client sees one more empty page before history stops.
    for (size_t i = 0; i < chunks.size(); ++i)
      pages.push_back({chunks[i], i + 1 < chunks.size() ? std::optional<std::string>("t" + std::to_string(i + 1))
                                                        : std::optional<std::string>("tend")});
  }
  // Every request of this room's history answers this status and body.
  void fail_history(const std::string& room, int status, nlohmann::json body) {
    // The failure covers the pages without deleting them; after clear_history_failure the same
    // history is served again.
    std::lock_guard lock(m_mu);
    m_history_fail[room] = {status, body.dump()};
  }
  void clear_history_failure(const std::string& room) {
    std::lock_guard lock(m_mu);
    m_history_fail.erase(room);
  }
  // Runs inside every history request, before it is answered.
  void set_on_history(std::function<void()> fn) {
    // The hook is called with m_mu held, so it must not call a setter of this object: the mutex is
    // not recursive and the call would deadlock. An empty function turns the hook off.
    std::lock_guard lock(m_mu);
    m_on_history = std::move(fn);
  }
  void set_event(const std::string& event_id, nlohmann::json ev) {
    // Looked up by event id alone; the room in the request path is not compared.
    std::lock_guard lock(m_mu);
    m_events[event_id] = std::move(ev);
  }
  void set_member_state(const std::string& room, int status, nlohmann::json body) {
    // One answer per room, given for whichever user the request names.
    std::lock_guard lock(m_mu);
    m_member_state[room] = {status, body.dump()};
  }
  void set_sync(int status, nlohmann::json body) {
    std::lock_guard lock(m_mu);
    m_sync = {status, body.dump()};
  }

  std::vector<testutil::ReceivedRequest> requests() const { return m_server.requests(); }
  // The match runs over the decoded target including its query, so path_part may also be a piece
  // such as "from=t1".
  size_t count(const std::string& method, const std::string& path_part) const {
    size_t n = 0;
    for (const auto& r : m_server.requests())
      if (r.method == method && url_decode(r.target).find(path_part) != std::string::npos) ++n;
    return n;
  }

 private:
  // The body is kept as serialized text, ready to send.
  struct Canned {
    int status = 200;
    std::string body;
  };

  static testutil::Reply json_reply(int status, std::string body) {
    return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body), .mode = testutil::Reply::Mode::Normal};
  }

  // Splits at '&' before decoding, so an encoded "%26" inside a value does not cut it short. The
  // '=' is part of the comparison, so a longer name that merely starts with key does not match.
  // The first match wins.
  static std::optional<std::string> query_param(const std::string& target, const std::string& key) {
    auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string_view rest(target);
    rest.remove_prefix(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      auto part = rest.substr(0, amp);
      if (part.starts_with(key + "=")) return url_decode(part.substr(key.size() + 1));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
  }

  testutil::Reply handle(const testutil::ReceivedRequest& req) {
    const std::string path = url_decode(req.target.substr(0, req.target.find('?')));
    std::vector<std::string> seg;
    // Starts at 1 to skip the leading slash. For "/_matrix/client/v3/rooms/!r/messages" the room
    // lands in seg[4] and "messages" in seg[5]. Because i may equal the path size, a trailing
    // slash adds an empty last segment.
    for (size_t i = 1, j; i <= path.size(); i = j + 1) {
      j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      seg.push_back(path.substr(i, j - i));
    }
    // seg: _matrix client v3 ...
    std::lock_guard lock(m_mu);
    if (seg.size() >= 6 && seg[3] == "rooms" && seg[5] == "messages") {
      const std::string& room = seg[4];
      // Runs before the failure check, so it fires for requests that are scripted to fail as well.
      if (m_on_history) m_on_history();
      if (auto f = m_history_fail.find(room); f != m_history_fail.end())
        return json_reply(f->second.status, f->second.body);
      // A room without a script gets an empty list here and then an empty page, not a 404.
      auto& pages = m_history[room];
      auto from = query_param(req.target, "from");
      size_t index = 0;
      if (from) {
        if (*from == "tend") return json_reply(200, R"({"chunk":[],"start":"tend"})");
        // Drops the leading letter: "t1" selects index 1, the second page.
        index = std::stoul(from->substr(1));
      }
      if (index >= pages.size()) return json_reply(200, R"({"chunk":[],"start":"x"})");
      nlohmann::json out = {{"chunk", pages[index].chunk}, {"start", "s"}};
      if (pages[index].end) out["end"] = *pages[index].end;
      return json_reply(200, out.dump());
    }
    if (seg.size() >= 6 && seg[3] == "rooms" && seg[5] == "event") {
      if (auto e = m_events.find(seg[6]); e != m_events.end()) return json_reply(200, e->second.dump());
      return json_reply(404, R"({"errcode":"M_NOT_FOUND","error":"no"})");
    }
    if (seg.size() >= 8 && seg[3] == "rooms" && seg[5] == "state" && seg[6] == "m.room.member") {
      if (auto m = m_member_state.find(seg[4]); m != m_member_state.end()) return json_reply(m->second.status, m->second.body);
      return json_reply(404, R"({"errcode":"M_NOT_FOUND","error":"no"})");
    }
    if (seg.size() == 4 && seg[3] == "sync") return json_reply(m_sync.status, m_sync.body);
    // Writes below a user's rooms are acknowledged but not stored; a test checks them through the
    // recorded requests.
    if (seg.size() >= 8 && seg[3] == "user" && seg[5] == "rooms") return json_reply(200, "{}");
    return json_reply(404, R"({"errcode":"M_UNRECOGNIZED","error":"unknown"})");
  }

  mutable std::mutex m_mu;
  std::map<std::string, std::vector<HistoryPage>> m_history;
  std::map<std::string, Canned> m_history_fail;
  std::map<std::string, nlohmann::json> m_events;
  std::map<std::string, Canned> m_member_state;
  // Until set_sync is called, a sync succeeds with an empty object.
  Canned m_sync{200, "{}"};
  std::function<void()> m_on_history;
  testutil::TestServer m_server;  // last: stops before the maps go
};

}  // namespace mvx::sync::testing
