/*
 * Signs test users in on a homeserver and builds devices on top of the resulting clients. An
 * OurDevice gets its events from a running sync service, while a MachineDevice has no loop and is
 * told of changes by the test. OurDevice::open and restart() share build(), so a restarted device
 * comes up in the same order as a new one: room store, engine, then sync. The waiting methods poll
 * through wait_until, so the caller's Context sets how long a test can wait.
 */
#include "platform/matrix/e2ee/e2ee_devices.h"

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/matrix/integration_support.h"
#include "platform/matrix/room_actions.h"

namespace mvx::matrix::e2ee::testdev {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// One generator serves the whole process, and the mutex lets devices on different threads share
// it. The width of 16 pads small values with zeros.
std::string random_tag() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard g(mu);
  return fmt::format("{:016x}", rng());
}

}  // namespace

// The condition is tried before the first sleep, so one that already holds succeeds even on a
// Context that has ended. It is tried once more when the sleep is cut short, so a change during
// the last interval still counts.
bool wait_until(const Context& ctx, const std::function<bool()>& pred) {
  for (;;) {
    if (pred()) return true;
    if (!ctx.sleep_for(kPollInterval).ok()) return pred();
  }
}

// A password login creates a new device on each call, so every call needs a store directory of its
// own.
Result<std::shared_ptr<Client>> login_device(const Context& ctx, const tesths::Homeserver& hs,
                                             const tesths::TestUser& user, const std::filesystem::path& store_dir) {
  auto client = MVX_TRY(
      Client::build(ctx, {.homeserver_url = hs.base_url, .store_dir = store_dir, .http = tesths::app_http_options()}));
  MVX_TRY(client->login_password(ctx, user.localpart, user.password));
  return client;
}

Result<NewUser> new_user(const Context& ctx, const tesths::Homeserver& hs, const std::filesystem::path& store_dir,
                         std::string_view prefix) {
  NewUser out;
  out.user = MVX_TRY(tesths::register_user(ctx, hs, prefix));
  out.client = MVX_TRY(login_device(ctx, hs, out.user, store_dir));
  return out;
}

Result<std::shared_ptr<OlmMachine>> open_machine(const Context& ctx, std::shared_ptr<Client> client) {
  // The fixture's second_login returns nullptr when sign-in fails; this turns that into an error
  // instead of a crash further in.
  if (!client) return Error("no client");
  auto machine = MVX_TRY(OlmMachine::open(ctx, std::move(client)));
  MVX_TRY(machine->ensure_keys_uploaded(ctx));
  return machine;
}

// Makes up the notice locally, with no request to /sync. The machine has to take it in before
// ensure_fresh runs, otherwise the old copies could still count as fresh; hence wait_idle in
// between.
Status keys_changed(const Context& ctx, OlmMachine& machine, const std::vector<std::string>& users) {
  sync::EncryptionSyncData data;
  data.device_lists_changed = users;
  MVX_TRY(machine.on_encryption_sync(ctx, std::move(data)));
  MVX_TRY(machine.wait_idle(ctx));
  return machine.ensure_fresh(ctx, users);
}

// The cross-signing piece was created on references to the machine, its store and the api, so it
// goes before the machine closes. After a failed open() the machine may be null.
MachineDevice::~MachineDevice() {
  xs.reset();
  if (machine) machine->close();
}

// Each piece needs the one before it: the machine and the api stand on the client, and
// cross-signing takes both. A failure midway leaves the later members null, which the destructor
// allows for.
Status MachineDevice::open(const Context& ctx, std::shared_ptr<Client> signed_in) {
  client = std::move(signed_in);
  machine = MVX_TRY(open_machine(ctx, client));
  api = std::make_unique<ClientTrustApi>(client);
  xs = MVX_TRY(CrossSigning::create(ctx, machine->store(), *machine, *machine, *api));
  return {};
}

Status MachineDevice::keys_changed(const Context& ctx, const std::vector<std::string>& users) {
  // The namespace has to be spelled out: inside the struct, the plain name finds this method and
  // hides the free function.
  return testdev::keys_changed(ctx, *machine, users);
}

Status ManualSync::sync_once(const Context& ctx, Client& client, OlmMachine& machine) {
  // A zero timeout makes the server answer at once, even with nothing new, so a test calls this as
  // often as it needs. The first round sends no token and gets the initial state; later rounds get
  // only what came since.
  Query q{{"timeout", "0"}};
  if (m_since) q.emplace_back("since", *m_since);
  auto r = MVX_TRY(client.request(ctx, "GET", {"_matrix", "client", "v3", "sync"}, q));
  // The token moves on before the machine sees the data, so if the machine then fails, the next
  // round does not fetch these events again.
  m_since = string_member(r, "next_batch");
  sync::EncryptionSyncData data;
  if (const Json* td = object_member(r, "to_device")) data.to_device_events = parse_events(array_member(*td, "events"));
  if (const Json* dl = object_member(r, "device_lists")) {
    if (const Json* c = array_member(*dl, "changed"))
      for (const auto& u : *c)
        if (u.is_string()) data.device_lists_changed.push_back(u.get<std::string>());
    if (const Json* l = array_member(*dl, "left"))
      for (const auto& u : *l)
        if (u.is_string()) data.device_lists_left.push_back(u.get<std::string>());
  }
  if (const Json* counts = object_member(r, "device_one_time_keys_count"))
    for (const auto& [k, v] : counts->items())
      if (v.is_number_integer()) data.one_time_keys_count[k] = v.get<int64_t>();
  if (const Json* fb = array_member(r, "device_unused_fallback_key_types")) {
    // An empty list and a missing one mean different things: empty says the server has no unused
    // fallback key left, missing says nothing about it. Creating the list before the loop keeps
    // the two apart.
    data.unused_fallback_key_types.emplace();
    for (const auto& t : *fb)
      if (t.is_string()) data.unused_fallback_key_types->push_back(t.get<std::string>());
  }
  MVX_TRY(machine.on_encryption_sync(ctx, std::move(data)));
  return machine.wait_idle(ctx);
}

Result<std::unique_ptr<OurDevice>> OurDevice::open(const Context& ctx, std::shared_ptr<Client> client,
                                                   std::string homeserver_url, std::filesystem::path store_dir) {
  if (!client || !client->logged_in()) return Error("the device's client is not signed in");
  // The constructor is private, so make_unique cannot reach it. If build() fails, destroying d
  // closes whatever had already started.
  std::unique_ptr<OurDevice> d(new OurDevice());
  d->m_url = std::move(homeserver_url);
  d->m_dir = std::move(store_dir);
  d->m_client = std::move(client);
  MVX_TRY(d->build(ctx));
  return d;
}

OurDevice::~OurDevice() { close(); }

// Needs a signed-in client, because user_id() is dereferenced unchecked; open() tests for that and
// restart() restores the session first. Sync starts last, so the engine is already installed and
// running when the first response arrives.
Status OurDevice::build(const Context& ctx) {
  m_user_id = m_client->user_id()->str();
  m_device_id = m_client->device_id().value_or("");
  m_rooms = MVX_TRY(sync::RoomStore::open(ctx, m_client));
  m_e2ee = MVX_TRY(Encryption::install(ctx, m_client, m_rooms));
  MVX_TRY(m_e2ee->start(ctx));
  // Short polls, so that stop() and the tests' waits are quick.
  m_sync = MVX_TRY(sync::SyncService::build(
      ctx, m_rooms, {.timeline_limit = 10, .poll_timeout = std::chrono::seconds(2)}));
  MVX_TRY(m_sync->start());
  return {};
}

// Sync stops first, so that it no longer feeds an engine being closed. The null checks cover a
// build() or restart() that failed halfway, and the destructor calls this again after an explicit
// close().
void OurDevice::close() {
  if (m_sync) m_sync->stop();
  if (m_e2ee) m_e2ee->close();
}

Status OurDevice::restart(const Context& ctx, std::optional<std::string> homeserver_url) {
  if (homeserver_url) m_url = std::move(*homeserver_url);
  // The session is copied out before the client is dropped, since the new client needs it to sign
  // in.
  auto session = m_client->session();
  if (!session) return Error("the device has no session to restart with");
  close();
  // The store allows one client at a time: everything holding the old one goes first.
  m_sync.reset();
  // The order is the reverse of build(): the engine and the sync service hold the room store, and
  // the room store holds the client.
  m_e2ee.reset();
  m_rooms.reset();
  m_client.reset();
  m_client = MVX_TRY(Client::build(ctx, {.homeserver_url = m_url, .store_dir = m_dir}));
  // Restoring keeps the device id that the keys in the store belong to; a new password login would
  // create another device.
  MVX_TRY(m_client->restore_session(ctx, *session));
  return build(ctx);
}

Result<EventId> OurDevice::send_text(const Context& ctx, const RoomId& room, std::string_view body) {
  // A homeserver treats a repeated transaction id from the same device as a resend and returns the
  // first event. The random tag keeps ids apart between runs, and the counter, which restart()
  // does not reset, within one.
  auto txn = fmt::format("e2ee-test-{}-{}", random_tag(), ++m_txn);
  return matrix::send_text(ctx, *m_client, room, txn, body);
}

Result<TimelineEvent> OurDevice::read_event(const Context& ctx, const RoomId& room, const EventId& event) {
  return get_event(ctx, *m_client, room, event);
}

// A failed read does not end the wait, as the event may not be available yet. The latest event and
// the latest error are kept so that a timeout can say what went wrong.
Result<TimelineEvent> OurDevice::wait_event(const Context& ctx, const RoomId& room, const EventId& event,
                                            const std::function<bool(const TimelineEvent&)>& pred) {
  std::optional<TimelineEvent> last;
  std::optional<Error> last_error;
  bool ok = wait_until(ctx, [&] {
    auto ev = read_event(ctx, room, event);
    if (!ev) {
      last_error = ev.error();
      return false;
    }
    last = std::move(*ev);
    return pred(*last);
  });
  if (ok && last) return std::move(*last);
  // Once any read has succeeded, the error describes that event, even if later reads failed;
  // last_error is used only when none did.
  if (last && last->utd_reason) {
    return Error(fmt::format("event {} stayed as it was; still encrypted: {}", event.str(), *last->utd_reason));
  }
  if (last) return Error(fmt::format("event {} never got the expected form", event.str()));
  return Error(fmt::format("event {} could not be read: {}", event.str(),
                           last_error ? last_error->message : std::string("no answer")));
}

Result<TimelineEvent> OurDevice::wait_decrypted(const Context& ctx, const RoomId& room, const EventId& event) {
  return wait_event(ctx, room, event, [](const TimelineEvent& ev) { return ev.decrypted.has_value(); });
}

Status OurDevice::wait_joined(const Context& ctx, const RoomId& room) {
  bool ok = wait_until(ctx, [&] {
    auto r = m_rooms->room(room.str());
    // Both have to hold in the same poll: membership alone does not tell whether the room's
    // encryption state has arrived.
    return r && r->membership() == sync::Membership::Joined && r->info().encryption_state_synced;
  });
  if (!ok) return Error(fmt::format("{} never showed {} joined", m_device_id, room.str()));
  return {};
}

Status OurDevice::wait_member(const Context& ctx, const RoomId& room, const std::string& user_id,
                              std::string_view membership) {
  bool ok = wait_until(ctx, [&] {
    auto r = m_rooms->room(room.str());
    // An unknown room or member means not yet, not an error, since sync may still bring it. The
    // membership must match exactly, so waiting for "join" does not end on "invite".
    if (!r) return false;
    auto m = r->info().member(user_id);
    return m && m->membership == membership;
  });
  if (!ok) return Error(fmt::format("{} never saw {} as {} in {}", m_device_id, user_id, membership, room.str()));
  return {};
}

Result<DeviceInfo> OurDevice::wait_device(const Context& ctx, const std::string& user_id, const std::string& device_id) {
  std::optional<DeviceInfo> found;
  bool ok = wait_until(ctx, [&] {
    auto d = m_e2ee->machine().device(ctx, user_id, device_id);
    // The lookup can fail or succeed without finding the device; both count as not yet, and the
    // next poll asks again.
    if (d && *d) found = **d;
    return found.has_value();
  });
  if (!ok) return Error(fmt::format("{} never learnt device {} of {}", m_device_id, device_id, user_id));
  return *found;
}

Result<RoomId> create_encrypted_room(const Context& ctx, OurDevice& owner, const std::vector<std::string>& invite) {
  CreateRoomOptions opts;
  opts.preset = RoomPreset::PrivateChat;
  // With encryption in the initial state the room is encrypted from its creation, so no message
  // can be sent before it applies.
  opts.initial_state.push_back({"m.room.encryption", "", Json{{"algorithm", std::string(kMegolmAlgorithm)}}});
  // An invalid user id returns here, before any room is created.
  for (const auto& u : invite) opts.invite.push_back(MVX_TRY(UserId::parse(u)));
  return create_room(ctx, owner.client(), opts);
}

}  // namespace mvx::matrix::e2ee::testdev
