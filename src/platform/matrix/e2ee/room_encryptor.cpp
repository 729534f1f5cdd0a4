#include "platform/matrix/e2ee/room_encryptor.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/matrix/event.h"

namespace mvx::matrix::e2ee {

namespace {

constexpr std::string_view kRoomPrefix = "e2ee/ogs/r/";
constexpr std::string_view kNoOlmKey = "e2ee/ogs/no_olm";
constexpr std::string_view kNoOlmReason = "Unable to establish a secure channel.";

std::string room_key_name(const RoomId& room) { return std::string(kRoomPrefix) + room.str(); }

}  // namespace

RoomEncryptionSettings RoomEncryptionSettings::from_event_content(const Json& content,
                                                                  std::string history_visibility) {
  RoomEncryptionSettings s;
  // A redacted encryption event keeps no algorithm: the room stays encrypted, with Megolm.
  s.algorithm = content.contains("algorithm") ? string_member(content, "algorithm").value_or("") : std::string(kMegolmAlgorithm);
  // Periods below the protocol's sense (zero, negative) fall back to the defaults; a room may
  // ask for more frequent rotation but not disable it.
  if (auto ms = int_member(content, "rotation_period_ms"); ms && *ms > 0) s.rotation_period_ms = *ms;
  if (auto n = int_member(content, "rotation_period_msgs"); n && *n > 0) s.rotation_period_msgs = uint64_t(*n);
  s.history_visibility = std::move(history_visibility);
  return s;
}

RoomEncryptor::RoomEncryptor(std::shared_ptr<GroupSessions> sessions, CryptoStore& store,
                             std::shared_ptr<OwnDevice> own, std::shared_ptr<DeviceDirectory> directory,
                             std::shared_ptr<ToDeviceSender> sender, MembersFn members, SettingsFn settings,
                             Clock clock)
    : m_sessions(std::move(sessions)), m_store(store), m_own(std::move(own)), m_directory(std::move(directory)),
      m_sender(std::move(sender)), m_members(std::move(members)), m_settings(std::move(settings)),
      m_clock(std::move(clock)) {}

int64_t RoomEncryptor::now() const {
  if (m_clock) return m_clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<RoomEncryptor::Outbound*> RoomEncryptor::load_locked(const Context& ctx, const RoomId& room) {
  if (!m_pickle_key) m_pickle_key = MVX_TRY(m_store.pickle_key(ctx));
  if (auto it = m_rooms.find(room.str()); it != m_rooms.end()) return &it->second;
  if (m_loaded.count(room.str())) return static_cast<Outbound*>(nullptr);
  m_loaded.insert(room.str());
  auto rec = MVX_TRY(m_store.get_json(ctx, room_key_name(room)));
  if (!rec) return static_cast<Outbound*>(nullptr);
  auto pickle = string_member(*rec, "pickle");
  if (!pickle) return static_cast<Outbound*>(nullptr);
  auto session = crypto::MegolmOutbound::unpickle(*pickle, *m_pickle_key);
  // An unreadable session is replaced by a new one rather than blocking the room.
  if (!session) return static_cast<Outbound*>(nullptr);
  Outbound out{std::move(*session), int_member(*rec, "created_ms").value_or(0),
               uint64_t(int_member(*rec, "message_count").value_or(0)), {}};
  if (const Json* shared = object_member(*rec, "shared_with")) {
    for (const auto& [user, devices] : shared->items()) {
      if (!devices.is_object()) continue;
      for (const auto& [device, key] : devices.items())
        if (key.is_string()) out.shared_with[user][device] = key.get<std::string>();
    }
  }
  return &m_rooms.insert_or_assign(room.str(), std::move(out)).first->second;
}

Status RoomEncryptor::save_locked(const Context& ctx, const RoomId& room, const Outbound& out) {
  Json shared = Json::object();
  for (const auto& [user, devices] : out.shared_with)
    for (const auto& [device, key] : devices) shared[user][device] = key;
  std::string pickle = MVX_TRY(out.session.pickle(*m_pickle_key));
  return m_store.put_json(ctx, room_key_name(room),
                          Json{{"pickle", std::move(pickle)},
                               {"created_ms", out.created_ms},
                               {"message_count", out.message_count},
                               {"shared_with", std::move(shared)}});
}

Result<std::vector<DeviceInfo>> RoomEncryptor::recipients(const Context& ctx, const RoomId& room,
                                                          const RoomEncryptionSettings& settings) {
  auto members = MVX_TRY(m_members(ctx, room));
  std::set<std::string> users{m_own->user_id()};
  for (const auto& m : members) {
    if (m.membership == "join" || (m.membership == "invite" && settings.history_visibility != "joined"))
      users.insert(m.user_id);
  }
  std::vector<std::string> list(users.begin(), users.end());
  MVX_TRY(m_directory->ensure_fresh(ctx, list));
  std::vector<DeviceInfo> out;
  for (const auto& user : list) {
    for (auto& d : MVX_TRY(m_directory->devices(ctx, user))) {
      if (d.deleted || d.local_trust == LocalTrust::Blacklisted || d.curve25519.empty()) continue;
      if (d.user_id == m_own->user_id() && d.device_id == m_own->device_id()) continue;
      out.push_back(std::move(d));
    }
  }
  return out;
}

Result<RoomEncryptor::Outbound*> RoomEncryptor::prepare_locked(const Context& ctx, const RoomId& room,
                                                               const RoomEncryptionSettings& settings) {
  if (settings.algorithm != kMegolmAlgorithm) return Error("encrypted room: unsupported algorithm");
  auto devices = MVX_TRY(recipients(ctx, room, settings));
  Outbound* out = MVX_TRY(load_locked(ctx, room));

  if (out) {
    bool rotate = out->message_count >= settings.rotation_period_msgs ||
                  now() - out->created_ms >= settings.rotation_period_ms;
    if (!rotate) {
      // Someone who had the key and is no longer a recipient (left, deleted, blacklisted, or a
      // new identity key under the same device id) must not read what follows.
      std::map<std::string, std::map<std::string, std::string>> current;
      for (const auto& d : devices) current[d.user_id][d.device_id] = d.curve25519;
      for (const auto& [user, ds] : out->shared_with) {
        for (const auto& [device, key] : ds) {
          auto u = current.find(user);
          if (u == current.end()) {
            rotate = true;
            break;
          }
          auto dv = u->second.find(device);
          if (dv == u->second.end() || dv->second != key) {
            rotate = true;
            break;
          }
        }
        if (rotate) break;
      }
    }
    if (rotate) {
      m_rooms.erase(room.str());
      out = nullptr;
    }
  }

  if (!out) {
    auto session = MVX_TRY(crypto::MegolmOutbound::create());
    auto key = MVX_TRY(session.session_key());
    SessionOrigin origin;
    origin.room_id = room.str();
    origin.sender_key = m_own->curve25519();
    origin.claimed_ed25519 = m_own->ed25519();
    origin.verified = true;
    origin.sender_user_id = m_own->user_id();
    origin.sender_device_id = m_own->device_id();
    MVX_TRY(m_sessions->add_room_key(ctx, key.view(), origin));
    out = &m_rooms.insert_or_assign(room.str(), Outbound{std::move(session), now(), 0, {}}).first->second;
    MVX_TRY(save_locked(ctx, room, *out));
  }

  std::vector<DeviceInfo> to_share;
  for (auto& d : devices) {
    auto u = out->shared_with.find(d.user_id);
    if (u != out->shared_with.end() && u->second.count(d.device_id)) continue;
    to_share.push_back(std::move(d));
  }
  if (to_share.empty()) return out;

  auto key = MVX_TRY(out->session.session_key());
  Json content{{"algorithm", kMegolmAlgorithm},
               {"room_id", room.str()},
               {"session_id", out->session.session_id()},
               {"session_key", std::string(key.view())}};
  auto failures = MVX_TRY(m_sender->send_encrypted(ctx, to_share, "m.room_key", content));
  std::set<DeviceRecipient> failed;
  for (const auto& f : failures) failed.insert(f.device);
  for (const auto& d : to_share)
    if (!failed.count({d.user_id, d.device_id})) out->shared_with[d.user_id][d.device_id] = d.curve25519;
  MVX_TRY(save_locked(ctx, room, *out));
  MVX_TRY(send_no_olm_notices(ctx, failures));
  return out;
}

Status RoomEncryptor::send_no_olm_notices(const Context& ctx, const std::vector<DeviceFailure>& failures) {
  if (!m_no_olm_told) {
    m_no_olm_told.emplace();
    auto rec = MVX_TRY(m_store.get_json(ctx, kNoOlmKey));
    if (rec && rec->is_array())
      for (const auto& e : *rec)
        if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string())
          m_no_olm_told->insert({e[0].get<std::string>(), e[1].get<std::string>()});
  }
  std::map<std::string, std::map<std::string, Json>> messages;
  std::vector<DeviceRecipient> told;
  for (const auto& f : failures) {
    if (f.code != "m.no_olm" || m_no_olm_told->count(f.device)) continue;
    messages[f.device.user_id][f.device.device_id] = Json{{"algorithm", kMegolmAlgorithm},
                                                          {"code", "m.no_olm"},
                                                          {"reason", kNoOlmReason},
                                                          {"sender_key", m_own->curve25519()},
                                                          {"from_device", m_own->device_id()}};
    told.push_back(f.device);
  }
  if (told.empty()) return ok_status();
  MVX_TRY(m_sender->send_plain(ctx, "m.room_key.withheld", messages));
  for (const auto& d : told) m_no_olm_told->insert(d);
  Json all = Json::array();
  for (const auto& d : *m_no_olm_told) all.push_back(Json::array({d.user_id, d.device_id}));
  return m_store.put_json(ctx, kNoOlmKey, all);
}

Result<Json> RoomEncryptor::encrypt_room_event(const Context& ctx, const RoomId& room, std::string_view type,
                                               const Json& content) {
  auto settings = MVX_TRY(m_settings(ctx, room));
  if (!settings) return Error("room is not encrypted");
  return encrypt_with(ctx, room, *settings, type, content);
}

Result<Json> RoomEncryptor::encrypt_with(const Context& ctx, const RoomId& room,
                                         const RoomEncryptionSettings& settings, std::string_view type,
                                         const Json& content) {
  std::lock_guard g(m_mu);
  Outbound* out = MVX_TRY(prepare_locked(ctx, room, settings));
  Json payload{{"type", std::string(type)}, {"content", content}, {"room_id", room.str()}};
  std::string ciphertext = MVX_TRY(out->session.encrypt(dump_json(payload)));
  out->message_count += 1;
  MVX_TRY(save_locked(ctx, room, *out));
  Json wire{{"algorithm", kMegolmAlgorithm},
            {"sender_key", m_own->curve25519()},
            {"ciphertext", std::move(ciphertext)},
            {"session_id", out->session.session_id()},
            {"device_id", m_own->device_id()}};
  // The relation also rides in the clear, so that the server can aggregate edits, replies,
  // threads and reactions (and its push rules see an edit as one).
  if (const Json* relation = object_member(content, "m.relates_to")) wire["m.relates_to"] = *relation;
  return wire;
}

Status RoomEncryptor::share_room_key(const Context& ctx, const RoomId& room) {
  auto settings = MVX_TRY(m_settings(ctx, room));
  if (!settings) return ok_status();
  std::lock_guard g(m_mu);
  MVX_TRY(prepare_locked(ctx, room, *settings));
  return ok_status();
}

Status RoomEncryptor::discard_session(const Context& ctx, const RoomId& room) {
  std::lock_guard g(m_mu);
  m_rooms.erase(room.str());
  m_loaded.insert(room.str());
  return m_store.remove(ctx, room_key_name(room));
}

std::optional<std::string> RoomEncryptor::current_session_id(const RoomId& room) {
  std::lock_guard g(m_mu);
  auto it = m_rooms.find(room.str());
  if (it == m_rooms.end()) return std::nullopt;
  return it->second.session.session_id();
}

Result<std::optional<std::pair<std::string, Json>>> RoomEncryptor::encrypt_if_needed(const Context& ctx,
                                                                                    const RoomId& room,
                                                                                    std::string_view type,
                                                                                    const Json& content) {
  using Answer = std::optional<std::pair<std::string, Json>>;
  auto settings = MVX_TRY(m_settings(ctx, room));
  if (!settings) return Answer{};
  Json encrypted = MVX_TRY(encrypt_with(ctx, room, *settings, type, content));
  return Answer{std::make_pair(std::string(kEncryptedEventType), std::move(encrypted))};
}

Result<bool> RoomEncryptor::encrypts_room(const Context& ctx, const RoomId& room) {
  auto settings = MVX_TRY(m_settings(ctx, room));
  return settings.has_value();
}

}  // namespace mvx::matrix::e2ee
