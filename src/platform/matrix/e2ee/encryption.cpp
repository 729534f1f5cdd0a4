#include "platform/matrix/e2ee/encryption.h"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "platform/matrix/membership_actions.h"

namespace mvx::matrix::e2ee {

namespace {

constexpr auto kTickInterval = std::chrono::seconds(15);
// The replay records are bounded a minute after the start, then every hour.
constexpr unsigned kFirstReplayPruneTick = 4;
constexpr unsigned kReplayPruneTicks = 240;

bool not_found(const Error& e) { return e.kind == ErrorKind::Http && e.http_status == 404; }

// The content of one state event of the room from the server; nothing when it has none.
Result<std::optional<Json>> server_state(const Context& ctx, Client& client, const RoomId& room,
                                         std::string_view type) {
  auto answer = client.request(ctx, "GET",
                               {"_matrix", "client", "v3", "rooms", room.str(), "state", std::string(type), ""});
  if (!answer) {
    if (not_found(answer.error())) return std::optional<Json>{};
    return answer.error();
  }
  return std::optional<Json>{std::move(*answer)};
}

// Room settings and members for the encryptor: from the room store when sync has shown the
// room encrypted, from the server otherwise. The store's "not encrypted" is not trusted: its
// snapshot may predate the encryption event (a room sync saw while it was being created), and
// believing it would send a message in the clear. A room once seen encrypted stays so
// (encryption cannot be switched off), so a server answer saying "encrypted" is remembered.
class RoomFacts {
 public:
  RoomFacts(std::shared_ptr<Client> client, std::shared_ptr<sync::RoomStore> rooms)
      : m_client(std::move(client)), m_rooms(std::move(rooms)) {}

  Result<std::optional<RoomEncryptionSettings>> settings(const Context& ctx, const RoomId& room) {
    if (m_rooms) {
      auto r = m_rooms->room(room.str());
      if (const Event* enc = r ? r->info().state_event("m.room.encryption") : nullptr) {
        const auto& info = r->info();
        auto history = info.state_string("m.room.history_visibility", "history_visibility").value_or("shared");
        return std::optional<RoomEncryptionSettings>{RoomEncryptionSettings::from_event_content(enc->content(), history)};
      }
    }
    {
      std::lock_guard g(m_mu);
      if (auto it = m_encrypted.find(room.str()); it != m_encrypted.end()) return std::optional{it->second};
    }
    auto enc = MVX_TRY(server_state(ctx, *m_client, room, "m.room.encryption"));
    if (!enc || !enc->is_object() || !enc->contains("algorithm")) return std::optional<RoomEncryptionSettings>{};
    auto history_content = MVX_TRY(server_state(ctx, *m_client, room, "m.room.history_visibility"));
    std::string history = "shared";
    if (history_content) history = string_member(*history_content, "history_visibility").value_or("shared");
    auto settings = RoomEncryptionSettings::from_event_content(*enc, history);
    std::lock_guard g(m_mu);
    m_encrypted[room.str()] = settings;
    return std::optional{settings};
  }

  Result<std::vector<RoomMember>> members(const Context& ctx, const RoomId& room) {
    if (m_rooms) {
      if (auto r = m_rooms->room(room.str())) {
        if (r->info().members_synced) return to_members(r->info().members());
        auto fetched = m_rooms->fetch_members(ctx, room.str());
        if (fetched) return to_members(*fetched);
      }
    }
    auto events = MVX_TRY(get_members(ctx, *m_client, room));
    std::vector<RoomMember> out;
    for (const auto& e : events) {
      auto user = e.state_key();
      auto membership = string_member(e.content(), "membership");
      if (user && membership) out.push_back({*user, *membership});
    }
    return out;
  }

 private:
  static std::vector<RoomMember> to_members(const std::vector<sync::RoomMember>& members) {
    std::vector<RoomMember> out;
    out.reserve(members.size());
    for (const auto& m : members) out.push_back({m.user_id, m.membership});
    return out;
  }

  std::shared_ptr<Client> m_client;
  std::shared_ptr<sync::RoomStore> m_rooms;
  std::mutex m_mu;
  std::map<std::string, RoomEncryptionSettings> m_encrypted;
};

// Left on a client whose engine is gone: nothing is sent until a new engine is installed, so
// a message meant for an encrypted room never goes out in the clear.
class ClosedEncryptor final : public Encryptor {
 public:
  Result<std::optional<std::pair<std::string, Json>>> encrypt_if_needed(const Context&, const RoomId&,
                                                                       std::string_view, const Json&) override {
    return Error("end-to-end encryption is closed for this client");
  }
};

}  // namespace

Result<std::shared_ptr<Encryption>> Encryption::install(const Context& ctx, std::shared_ptr<Client> client,
                                                        std::shared_ptr<sync::RoomStore> rooms) {
  if (!client) return Error("end-to-end encryption: no client");
  std::shared_ptr<Encryption> e(new Encryption());
  e->m_client = client;
  e->m_rooms = rooms;
  e->m_machine = MVX_TRY(OlmMachine::open(ctx, client));
  auto& machine = e->m_machine;
  auto& store = machine->store();

  e->m_sessions = MVX_TRY(GroupSessions::open(ctx, store));
  e->m_decryptor = RoomDecryptor::create(e->m_sessions, nullptr, machine);

  auto facts = std::make_shared<RoomFacts>(client, rooms);
  e->m_encryptor = std::make_shared<RoomEncryptor>(
      e->m_sessions, store, machine, machine, machine,
      [facts](const Context& c, const RoomId& room) { return facts->members(c, room); },
      [facts](const Context& c, const RoomId& room) { return facts->settings(c, room); });

  e->m_trust_api = std::make_unique<ClientTrustApi>(client);
  e->m_cross_signing = MVX_TRY(CrossSigning::create(ctx, store, *machine, *machine, *e->m_trust_api));
  e->m_secret_storage = std::make_unique<SecretStorage>(*e->m_trust_api);
  e->m_backups = std::make_unique<Backups>(store, *machine, *machine, *e->m_cross_signing, *e->m_trust_api,
                                           *e->m_sessions);
  e->m_recovery = std::make_unique<Recovery>(*e->m_secret_storage, *e->m_cross_signing, *e->m_backups);
  e->m_gossip = std::make_shared<SecretGossip>(store, *machine, *machine, *machine, *e->m_cross_signing,
                                               *e->m_backups);
  e->m_cross_signing->set_secret_requester(
      [gossip = std::weak_ptr<SecretGossip>(e->m_gossip)](const Context& c, const DeviceRecipient& d) -> Status {
        auto g = gossip.lock();
        if (!g) return Error("end-to-end encryption closed");
        return g->request_secrets(c, d);
      });

  // Forwarded keys are taken only from our own trusted devices.
  std::weak_ptr<Encryption> weak = e;
  e->m_room_keys = std::make_shared<RoomKeyHandler>(
      e->m_sessions, machine, machine, machine, [weak](const DeviceInfo& device) {
        auto self = weak.lock();
        return self && self->is_trusted_own_device(Context::background().with_timeout(std::chrono::seconds(5)),
                                                   device);
      });
  e->m_verification = Verification::create(machine, machine, machine,
                                           std::shared_ptr<TrustSink>(e->m_cross_signing));

  machine->add_handler("m.room_key", e->m_room_keys);
  machine->add_handler("m.forwarded_room_key", e->m_room_keys);
  machine->add_handler("m.room_key.withheld", e->m_room_keys);
  machine->add_handler("m.secret.request", e->m_gossip);
  machine->add_handler("m.secret.send", e->m_gossip);
  machine->add_handler("m.key.verification.*", e->m_verification);

  client->set_decryptor(e->m_decryptor);
  client->set_encryptor(e->m_encryptor);
  if (rooms) rooms->set_encryption_hook(machine);

  e->m_ticker = std::thread([raw = e.get()] { raw->run_ticks(); });
  return e;
}

Encryption::~Encryption() {
  close();
  // The client holds the encryptor and decryptor, which hold the machine and the room facts,
  // which hold the client: take them off so that the client (and its store lock) can go.
  // Both were put on together; when the encryptor is no longer ours, a newer engine replaced
  // both and they stay. Sending stays refused until a new engine is installed.
  if (m_client && m_client->encryptor() == m_encryptor) {
    m_client->set_encryptor(std::make_shared<ClosedEncryptor>());
    m_client->set_decryptor(nullptr);
  }
}

Status Encryption::start(const Context& ctx) {
  // A failed key upload does not hold the backup and the recovery state back; it is answered
  // after them, so that the next start tries the upload again.
  Status uploaded = m_machine->ensure_keys_uploaded(ctx);
  if (!uploaded && ctx.done()) return uploaded;
  if (auto st = m_backups->resume(ctx); !st) {
    if (st.error().kind == ErrorKind::Cancelled || st.error().kind == ErrorKind::Timeout) return st;
    // The backup stays Unknown; recovery or a later start tries again.
  }
  auto state = m_recovery->refresh_state(ctx);
  if (!state) return state.error();
  return uploaded;
}

Status Encryption::wait_idle(const Context& ctx) { return m_machine->wait_idle(ctx); }

void Encryption::close() {
  {
    std::lock_guard g(m_mu);
    if (m_closed) return;
    m_closed = true;
  }
  m_ticks_ctx.cancel();
  m_cv.notify_all();
  if (m_ticker.joinable()) m_ticker.join();
  // The machine first: no handler runs once it stopped routing. Later sync answers go to the
  // room store's collecting hook, kept for the next engine, instead of to a closed one.
  if (m_machine) m_machine->close();
  if (m_rooms && m_rooms->encryption_hook() == m_machine) m_rooms->set_encryption_hook(nullptr);
  if (m_verification) m_verification->close();
  if (m_backups) m_backups->close();
  if (auto utd = m_decryptor ? m_decryptor->utd_hook() : nullptr) utd->close();
}

void Encryption::attach_utd_hook(std::shared_ptr<UtdHookManager> hook) { m_decryptor->set_utd_hook(std::move(hook)); }

bool Encryption::is_trusted_own_device(const Context& ctx, const DeviceInfo& device) {
  if (device.user_id != m_machine->user_id()) return false;
  if (device.local_trust == LocalTrust::Verified) return true;
  auto signed_ = m_cross_signing->device_cross_signed(ctx, device);
  return signed_ && *signed_;
}

void Encryption::run_ticks() {
  std::unique_lock lock(m_mu);
  unsigned ticks = 0;
  while (!m_closed) {
    m_cv.wait_for(lock, kTickInterval, [this] { return m_closed; });
    if (m_closed) break;
    lock.unlock();
    m_verification->tick(Context::background().with_timeout(std::chrono::seconds(30)));
    if (++ticks % kReplayPruneTicks == kFirstReplayPruneTick) {
      if (auto st = m_decryptor->prune_replay_records(m_ticks_ctx.with_timeout(std::chrono::seconds(60)));
          !st)
        fmt::print(stderr, "[e2ee] replay records not pruned: {}\n", st.error().message);
    }
    lock.lock();
  }
}

}  // namespace mvx::matrix::e2ee
