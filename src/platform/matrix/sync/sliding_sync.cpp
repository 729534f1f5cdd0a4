#include "platform/matrix/sync/sliding_sync.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <set>

#include <fmt/format.h>

namespace mvx::matrix::sync {

namespace {

constexpr uint32_t kMaxTimelineLimit = 1000;
// After an answer this large (the first answers of an initial sync) the memory its parsing
// took is handed back to the system instead of staying with the process.
constexpr size_t kGiveBackAfterBytes = 1 << 20;

void trim_heap() { ::malloc_trim(0); }
std::atomic<MemoryGiveBack> g_give_back{trim_heap};

std::vector<std::string> sync_path() {
  return {"_matrix", "client", "unstable", "org.matrix.simplified_msc3575", "sync"};
}

Status validate(const SlidingSyncConfig& c) {
  if (c.connection_id.empty()) return Error(ErrorKind::Generic, "sliding sync: the connection id is empty");
  std::set<std::string> names;
  for (const auto& l : c.lists) {
    if (l.name.empty()) return Error(ErrorKind::Generic, "sliding sync: a list has no name");
    if (!names.insert(l.name).second)
      return Error(ErrorKind::Generic, fmt::format("sliding sync: the list \"{}\" is named twice", l.name));
    if (l.mode == ListSyncMode::Growing && l.batch_size == 0)
      return Error(ErrorKind::Generic, fmt::format("sliding sync: the list \"{}\" has batch size 0", l.name));
    if (l.mode == ListSyncMode::Selective) {
      if (l.ranges.empty())
        return Error(ErrorKind::Generic, fmt::format("sliding sync: the list \"{}\" has no ranges", l.name));
      for (const auto& [a, b] : l.ranges)
        if (a > b) return Error(ErrorKind::Generic, fmt::format("sliding sync: the list \"{}\" has a bad range", l.name));
    }
    if (l.timeline_limit > kMaxTimelineLimit)
      return Error(ErrorKind::Generic, fmt::format("sliding sync: the list \"{}\" asks for too long a timeline", l.name));
    if (l.required_state.empty())
      return Error(ErrorKind::Generic, fmt::format("sliding sync: the list \"{}\" has no required state", l.name));
  }
  return ok_status();
}

uint32_t growing_limit(const SlidingSyncListConfig& cfg, std::optional<int64_t> count) {
  int64_t limit = count.value_or(0);
  if (cfg.maximum_number_of_rooms) limit = std::min<int64_t>(limit, *cfg.maximum_number_of_rooms);
  return static_cast<uint32_t>(std::clamp<int64_t>(limit, 0, UINT32_MAX));
}

}  // namespace

SlidingSync::SlidingSync(std::shared_ptr<RoomStore> rooms, SlidingSyncConfig config)
    : m_rooms(std::move(rooms)), m_subscriptions(RoomSubscriptions::of(m_rooms.get())), m_config(std::move(config)) {
  for (const auto& l : m_config.lists) {
    ListState st;
    st.range_end = l.batch_size > 0 ? l.batch_size - 1 : 0;
    if (l.maximum_number_of_rooms && *l.maximum_number_of_rooms > 0)
      st.range_end = std::min(st.range_end, *l.maximum_number_of_rooms - 1);
    m_lists.push_back(st);
    for (const auto& rs : l.required_state)
      if (rs.type == "m.room.encryption" || rs.type == "*") m_covers_encryption = true;
  }
}

SlidingSync::~SlidingSync() {
  if (m_subscriptions && m_listener) m_subscriptions->drop_listener(m_listener);
  if (m_give_back) g_give_back.load()();
}

MemoryGiveBack set_memory_give_back(MemoryGiveBack fn) { return g_give_back.exchange(fn ? fn : trim_heap); }

Result<std::shared_ptr<SlidingSync>> SlidingSync::build(const Context& ctx, std::shared_ptr<RoomStore> rooms,
                                                        SlidingSyncConfig config) {
  if (!rooms) return Error(ErrorKind::Generic, "sliding sync: no room store");
  MVX_TRY(validate(config));
  std::shared_ptr<SlidingSync> ss(new SlidingSync(std::move(rooms), std::move(config)));
  MVX_TRY(ss->load_position(ctx));
  if (ss->m_subscriptions) {
    std::weak_ptr<SlidingSync> weak = ss;
    ss->m_listener = ss->m_subscriptions->listen([weak] {
      if (auto self = weak.lock()) self->resend_for_subscriptions();
    });
  }
  return ss;
}

Status SlidingSync::load_position(const Context& ctx) {
  auto text = MVX_TRY(m_rooms->client()->store().get(ctx, std::string(kConnectionKeyPrefix) + m_config.connection_id));
  if (!text) return ok_status();
  auto j = parse_json(*text, "sliding sync position");
  if (!j || !j->is_object()) return ok_status();  // a damaged record: start afresh
  std::lock_guard g(m_mu);
  m_pos = string_member(*j, "pos");
  m_to_device_since = string_member(*j, "to_device_since");
  if (const Json* lists = object_member(*j, "lists")) {
    for (size_t i = 0; i < m_config.lists.size(); ++i) {
      const Json* l = object_member(*lists, m_config.lists[i].name);
      if (!l) continue;
      m_lists[i].count = int_member(*l, "count");
      m_lists[i].loaded = bool_member(*l, "loaded").value_or(false);
      if (auto end = int_member(*l, "range_end"); end && *end >= 0 && *end <= UINT32_MAX)
        m_lists[i].range_end = std::max(m_lists[i].range_end, static_cast<uint32_t>(*end));
    }
  }
  return ok_status();
}

std::string SlidingSync::position_record_locked() const {
  Json j = Json::object();
  if (m_pos) j["pos"] = *m_pos;
  if (m_to_device_since) j["to_device_since"] = *m_to_device_since;
  Json lists = Json::object();
  for (size_t i = 0; i < m_config.lists.size(); ++i) {
    Json l = {{"range_end", m_lists[i].range_end}, {"loaded", m_lists[i].loaded}};
    if (m_lists[i].count) l["count"] = *m_lists[i].count;
    lists[m_config.lists[i].name] = std::move(l);
  }
  j["lists"] = std::move(lists);
  return dump_json(j);
}

Json SlidingSync::request_body() const {
  std::lock_guard g(m_mu);
  Json body = Json::object();
  body["conn_id"] = m_config.connection_id;
  Json lists = Json::object();
  for (size_t i = 0; i < m_config.lists.size(); ++i) {
    const auto& cfg = m_config.lists[i];
    Json l = Json::object();
    Json ranges = Json::array();
    if (cfg.mode == ListSyncMode::Growing) {
      ranges.push_back(Json::array({0, m_lists[i].range_end}));
    } else {
      for (const auto& [a, b] : cfg.ranges) ranges.push_back(Json::array({a, b}));
    }
    l["ranges"] = std::move(ranges);
    l["timeline_limit"] = cfg.timeline_limit;
    Json rs = Json::array();
    for (const auto& e : cfg.required_state) rs.push_back(Json::array({e.type, e.state_key}));
    l["required_state"] = std::move(rs);
    if (cfg.filters) l["filters"] = *cfg.filters;
    lists[cfg.name] = std::move(l);
  }
  body["lists"] = std::move(lists);
  if (m_subscriptions) {
    Json subs = m_subscriptions->request_json();
    if (!subs.empty()) body["room_subscriptions"] = std::move(subs);
  }
  Json ext = Json::object();
  const auto& e = m_config.extensions;
  if (e.to_device) {
    Json td = {{"enabled", true}};
    if (m_to_device_since) td["since"] = *m_to_device_since;
    ext["to_device"] = std::move(td);
  }
  if (e.e2ee) ext["e2ee"] = {{"enabled", true}};
  if (e.account_data) ext["account_data"] = {{"enabled", true}};
  if (e.receipts) ext["receipts"] = {{"enabled", true}};
  if (e.typing) ext["typing"] = {{"enabled", true}};
  body["extensions"] = std::move(ext);
  return body;
}

bool SlidingSync::next_request_waits() const {
  std::lock_guard g(m_mu);
  return next_request_waits_locked();
}

bool SlidingSync::next_request_waits_locked() const { return m_pos && fully_loaded_locked(); }

Query SlidingSync::request_query() const {
  std::lock_guard g(m_mu);
  Query q;
  if (m_pos) q.emplace_back("pos", *m_pos);
  q.emplace_back("timeout", std::to_string(next_request_waits_locked() ? m_config.poll_timeout.count() : 0));
  return q;
}

std::optional<std::string> SlidingSync::pos() const {
  std::lock_guard g(m_mu);
  return m_pos;
}

std::optional<int64_t> SlidingSync::list_count(std::string_view list) const {
  std::lock_guard g(m_mu);
  for (size_t i = 0; i < m_config.lists.size(); ++i)
    if (m_config.lists[i].name == list) return m_lists[i].count;
  return std::nullopt;
}

std::optional<uint32_t> SlidingSync::list_range_end(std::string_view list) const {
  std::lock_guard g(m_mu);
  for (size_t i = 0; i < m_config.lists.size(); ++i)
    if (m_config.lists[i].name == list) return m_lists[i].range_end;
  return std::nullopt;
}

bool SlidingSync::fully_loaded() const {
  std::lock_guard g(m_mu);
  return fully_loaded_locked();
}

bool SlidingSync::fully_loaded_locked() const {
  for (size_t i = 0; i < m_config.lists.size(); ++i) {
    const auto& cfg = m_config.lists[i];
    if (cfg.mode != ListSyncMode::Growing) continue;
    if (!m_lists[i].loaded) return false;
  }
  return true;
}

void SlidingSync::expire_session() {
  std::lock_guard g(m_mu);
  m_pos.reset();
}

void SlidingSync::stop() {
  std::vector<Context> cancel;
  {
    std::lock_guard g(m_mu);
    ++m_generation;
    for (auto& [id, f] : m_in_flight) cancel.push_back(f.ctx);
  }
  for (auto& c : cancel) c.cancel();
}

void SlidingSync::resend_for_subscriptions() {
  std::vector<Context> cut;
  {
    std::lock_guard g(m_mu);
    for (auto& [id, f] : m_in_flight) {
      f.stale = true;
      if (f.long_poll) cut.push_back(f.ctx);
    }
  }
  for (auto& c : cut) c.cancel();
}

Result<SlidingSyncUpdate> SlidingSync::sync_once(const Context& ctx) {
  std::lock_guard request_guard(m_request_mu);
  // Memory is kept for reuse while answers follow one another, and handed back once the
  // process is about to wait on the server.
  if (m_give_back && next_request_waits()) {
    g_give_back.load()();
    m_give_back = false;
  }
  size_t answer_bytes = 0;
  auto r = sync_attempt(ctx, answer_bytes);
  if (!r && r.error().kind == ErrorKind::Http && r.error().errcode == kUnknownPos) {
    expire_session();
    r = sync_attempt(ctx, answer_bytes);
  }
  if (answer_bytes >= kGiveBackAfterBytes) m_give_back = true;
  return r;
}

Result<SlidingSyncUpdate> SlidingSync::sync_attempt(const Context& ctx, size_t& answer_bytes) {
  std::optional<http::Response> resp;
  Context call = ctx;
  uint64_t flight = 0;
  struct Done {
    Done(SlidingSync* s, uint64_t i) : self(s), id(i) {}
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;
    SlidingSync* self;
    uint64_t id;
    ~Done() {
      std::lock_guard g(self->m_mu);
      self->m_in_flight.erase(id);
    }
  };
  std::optional<Done> done;
  // Sent again, from the same position, while the subscriptions change under a long poll.
  while (!resp) {
    done.reset();
    call = ctx.with_cancel();
    {
      std::lock_guard g(m_mu);
      flight = m_next_flight++;
      m_in_flight.emplace(flight, Flight{.ctx = call, .generation = m_generation});
    }
    done.emplace(this, flight);

    ApiRequest req;
    req.method = "POST";
    req.path = sync_path();
    req.query = request_query();
    req.body = dump_json(request_body());
    req.max_body_bytes = m_config.max_answer_bytes;
    bool long_poll = std::any_of(req.query.begin(), req.query.end(),
                                 [](const auto& kv) { return kv.first == "timeout" && kv.second != "0"; });
    req.timeout = m_config.network_timeout + (long_poll ? m_config.poll_timeout : std::chrono::milliseconds(0));
    {
      std::lock_guard g(m_mu);
      Flight& f = m_in_flight.at(flight);
      f.long_poll = long_poll;
      if (f.stale && long_poll) continue;  // the body missed a subscription: make it again
    }
    auto sent = m_rooms->client()->send(call, req);
    if (sent) {
      resp = std::move(sent).value();
      break;
    }
    bool again = false;
    {
      std::lock_guard g(m_mu);
      const Flight& f = m_in_flight.at(flight);
      again = f.stale && f.long_poll && f.generation == m_generation;
    }
    if (!again || ctx.done()) return std::move(sent).error();
  }
  answer_bytes = resp->body.size();
  // Parsed where the body lies (its string's spare capacity is the parser's padding), and let
  // go before the answer is applied: the parsed answer holds everything that is used of it.
  auto parsed = MVX_TRY(parse_sliding_sync_response(resp->body, resp->body.capacity() - resp->body.size()));
  resp.reset();

  SlidingSyncUpdate update;
  update.skipped = parsed.skipped;
  for (const auto& l : parsed.lists) update.lists.push_back(l.name);

  // The position as it will stand once this answer is applied.
  std::string record;
  std::vector<ListState> next_lists;
  std::optional<std::string> next_since;
  {
    std::lock_guard g(m_mu);
    next_lists = m_lists;
    next_since = parsed.extensions.to_device_next_batch ? parsed.extensions.to_device_next_batch : m_to_device_since;
    for (const auto& l : parsed.lists) {
      for (size_t i = 0; i < m_config.lists.size(); ++i) {
        if (m_config.lists[i].name != l.name) continue;
        if (l.count) next_lists[i].count = std::max<int64_t>(*l.count, 0);
        const auto& cfg = m_config.lists[i];
        if (cfg.mode == ListSyncMode::Growing) {
          uint32_t limit = growing_limit(cfg, next_lists[i].count);
          uint32_t end = next_lists[i].range_end;  // the range this answer covered
          next_lists[i].loaded = end + 1 >= limit;
          if (limit > 0 && end + 1 < limit) {
            uint64_t grown = static_cast<uint64_t>(end) + cfg.batch_size;
            next_lists[i].range_end = static_cast<uint32_t>(std::min<uint64_t>(grown, limit - 1));
          }
        }
      }
    }
    auto saved_pos = std::exchange(m_pos, parsed.pos);
    auto saved_since = std::exchange(m_to_device_since, next_since);
    auto saved_lists = std::exchange(m_lists, next_lists);
    record = position_record_locked();
    m_pos = std::move(saved_pos);
    m_to_device_since = std::move(saved_since);
    m_lists = std::move(saved_lists);
  }
  std::vector<Store::KvWrite> writes;
  writes.push_back({std::string(kConnectionKeyPrefix) + m_config.connection_id, record});
  std::string new_pos = parsed.pos;
  auto applied = MVX_TRY(m_rooms->apply(call, std::move(parsed), {.required_state_covers_encryption = m_covers_encryption},
                                        std::move(writes)));
  {
    std::lock_guard g(m_mu);
    m_pos = std::move(new_pos);
    m_to_device_since = std::move(next_since);
    m_lists = std::move(next_lists);
  }
  update.rooms = std::move(applied.changed_rooms);
  return update;
}

SlidingSync::Stream SlidingSync::stream() {
  std::lock_guard g(m_mu);
  return Stream(shared_from_this(), m_generation);
}

Result<std::optional<SlidingSyncUpdate>> SlidingSync::Stream::next(const Context& ctx) {
  auto stopped = [&] {
    std::lock_guard g(m_owner->m_mu);
    return m_owner->m_generation != m_generation;
  };
  if (m_ended || stopped() || ctx.done()) {
    m_ended = true;
    return std::optional<SlidingSyncUpdate>();
  }
  auto r = m_owner->sync_once(ctx);
  if (r) return std::optional<SlidingSyncUpdate>(std::move(r).value());
  m_ended = true;
  if (stopped() || ctx.done()) return std::optional<SlidingSyncUpdate>();
  return std::move(r).error();
}

}  // namespace mvx::matrix::sync
