#include "platform/matrix/e2ee/encryption.h"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "platform/matrix/e2ee/room_facts.h"

namespace mvx::matrix::e2ee {

namespace {

constexpr auto kTickInterval = std::chrono::seconds(15);
// The replay records are bounded a minute after the start, then every hour.
constexpr unsigned kFirstReplayPruneTick = 4;
constexpr unsigned kReplayPruneTicks = 240;

// Left on a client whose engine is gone: nothing is sent until a new engine is installed, so
// a message meant for an encrypted room never goes out in the clear.
class ClosedEncryptor final : public Encryptor {
 public:
  Result<std::optional<std::pair<std::string, Json>>> encrypt_if_needed(const Context&, const RoomId&,
                                                                       std::string_view, const Json&) override {
    return Error("end-to-end encryption is closed for this client");
  }
  Result<bool> encrypts_room(const Context&, const RoomId&) override {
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
