// Our devices on the test homeserver for the encryption engine's integration tests.
//
//   auto u = MVX_TRY(tesths::register_user(ctx, hs, "alice"));
//   auto a = MVX_TRY(OurDevice::open(ctx, login_device(hs, u, tmp / "a")));   // the whole engine
//   auto ev = MVX_TRY(a->send_text(ctx, room, "hello"));
//   auto got = MVX_TRY(b->wait_decrypted(ctx, room, ev));
//
// OurDevice is a signed-in client on its own store directory with a room store, the sync
// service (sliding sync with the to-device and e2ee extensions) running on its thread and the
// engine installed through Encryption::install + start. Tests of one piece that drive an
// OlmMachine themselves use login_device / open_machine / ManualSync (or MachineDevice, with
// the cross-signing piece over the machine) instead.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/client.h"
#include "platform/matrix/e2ee/cross_signing.h"
#include "platform/matrix/e2ee/cross_signing_api.h"
#include "platform/matrix/e2ee/encryption.h"
#include "platform/matrix/e2ee/machine.h"
#include "platform/matrix/event.h"
#include "platform/matrix/ids.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_service.h"
#include "platform/matrix/test_homeserver.h"

namespace mvx::matrix::e2ee::testdev {

// Polls `pred` every 50 ms until it holds (true) or the Context ends (false).
bool wait_until(const Context& ctx, const std::function<bool()>& pred);

// A new client on `store_dir`, signed in as `user` with its password: a new device.
Result<std::shared_ptr<Client>> login_device(const Context& ctx, const tesths::Homeserver& hs,
                                             const tesths::TestUser& user, const std::filesystem::path& store_dir);

// A fresh user and its first device.
struct NewUser {
  tesths::TestUser user;
  std::shared_ptr<Client> client;
};
Result<NewUser> new_user(const Context& ctx, const tesths::Homeserver& hs, const std::filesystem::path& store_dir,
                         std::string_view prefix);

// An OlmMachine over `client` with its device and one-time keys uploaded.
Result<std::shared_ptr<OlmMachine>> open_machine(const Context& ctx, std::shared_ptr<Client> client);

// What sync says after keys of these users changed; then waits until the machine's copies
// are fresh.
Status keys_changed(const Context& ctx, OlmMachine& machine, const std::vector<std::string>& users);

// A v3 /sync loop run by hand, for tests that feed an OlmMachine without the room store: each
// round hands to-device events, device list changes and key counts to the machine and waits
// until it routed them.
class ManualSync {
 public:
  Status sync_once(const Context& ctx, Client& client, OlmMachine& machine);

 private:
  std::optional<std::string> m_since;
};

// A signed-in device with its own OlmMachine and the cross-signing piece over it, for tests
// that put the trust or verification pieces on top by hand. Whatever they add must be closed
// before this part goes (their destructors come first).
struct MachineDevice {
  std::shared_ptr<Client> client;
  std::shared_ptr<OlmMachine> machine;
  std::unique_ptr<ClientTrustApi> api;
  std::unique_ptr<CrossSigning> xs;

  MachineDevice() = default;
  MachineDevice(const MachineDevice&) = delete;
  MachineDevice& operator=(const MachineDevice&) = delete;
  ~MachineDevice();

  // Opens the machine over `client` (keys uploaded) and the cross-signing piece.
  Status open(const Context& ctx, std::shared_ptr<Client> signed_in);
  // What sync would say after keys of these users changed on the server; then waits until
  // the machine's copies are fresh.
  Status keys_changed(const Context& ctx, const std::vector<std::string>& users);
};

// One of our devices with the whole engine and a running sync loop.
class OurDevice {
 public:
  // Takes a signed-in client; the store directory is the client's (kept for restart()).
  static Result<std::unique_ptr<OurDevice>> open(const Context& ctx, std::shared_ptr<Client> client,
                                                 std::string homeserver_url, std::filesystem::path store_dir);
  ~OurDevice();
  OurDevice(const OurDevice&) = delete;
  OurDevice& operator=(const OurDevice&) = delete;

  Client& client() { return *m_client; }
  Encryption& e2ee() { return *m_e2ee; }
  sync::RoomStore& rooms() { return *m_rooms; }
  std::string user_id() const { return m_user_id; }
  std::string device_id() const { return m_device_id; }

  // Stops sync and the engine and drops the client; then builds them again on the same store
  // with the saved session (what an application restart does), through `homeserver_url` from
  // then on when one is given (e.g. the fault proxy).
  Status restart(const Context& ctx, std::optional<std::string> homeserver_url = std::nullopt);
  // Stops sync and the engine (the destructor does too).
  void close();

  // A text message through the send path (encrypted in encrypted rooms).
  Result<EventId> send_text(const Context& ctx, const RoomId& room, std::string_view body);
  // The event as the client hands it out (decrypted when it can be).
  Result<TimelineEvent> read_event(const Context& ctx, const RoomId& room, const EventId& event);
  // Reads the event again until `pred` holds; the error names the last reason it stayed
  // encrypted.
  Result<TimelineEvent> wait_event(const Context& ctx, const RoomId& room, const EventId& event,
                                   const std::function<bool(const TimelineEvent&)>& pred);
  Result<TimelineEvent> wait_decrypted(const Context& ctx, const RoomId& room, const EventId& event);
  // Until sync shows the room joined with its encryption state.
  Status wait_joined(const Context& ctx, const RoomId& room);
  // Until sync shows `user_id` with this membership in the room.
  Status wait_member(const Context& ctx, const RoomId& room, const std::string& user_id,
                     std::string_view membership = "join");
  // Until this device's directory holds `device_id` of `user_id` (after sync said the user's
  // keys changed).
  Result<DeviceInfo> wait_device(const Context& ctx, const std::string& user_id, const std::string& device_id);

 private:
  OurDevice() = default;
  Status build(const Context& ctx);

  std::string m_url;
  std::filesystem::path m_dir;
  std::string m_user_id;
  std::string m_device_id;
  std::shared_ptr<Client> m_client;
  std::shared_ptr<sync::RoomStore> m_rooms;
  std::shared_ptr<Encryption> m_e2ee;
  std::shared_ptr<sync::SyncService> m_sync;
  uint64_t m_txn = 0;
};

// An encrypted room (m.room.encryption in the initial state) made by `owner`, with `invite`
// invited.
Result<RoomId> create_encrypted_room(const Context& ctx, OurDevice& owner, const std::vector<std::string>& invite);

}  // namespace mvx::matrix::e2ee::testdev
