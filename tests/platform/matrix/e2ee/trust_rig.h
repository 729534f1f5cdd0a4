// One of our devices with the trust pieces built over the fakes.
#pragma once

#include "platform/matrix/e2ee/backups.h"
#include "platform/matrix/e2ee/cross_signing.h"
#include "platform/matrix/e2ee/recovery.h"
#include "platform/matrix/e2ee/secret_gossip.h"
#include "platform/matrix/e2ee/secret_storage_service.h"
#include "trust_fakes.h"

namespace mvx::matrix::e2ee::trust_test {

// Rigs given the same Published see each other's devices and identities, while the store, room
// keys, sender and directory belong to one rig. That is how several devices of one account are
// modelled.
struct DeviceRig {
  DeviceRig(std::shared_ptr<Published> published, FakeTrustApi& api, const std::string& user,
            const std::string& device_id)
      : device(user, device_id), dir(published), api(api), storage(api) {
    // Published first, so that other rigs can look this device up through their own directories.
    dir.publish(device.info());
    auto made = CrossSigning::create(ctx(), *store.crypto, device, dir, api);
    // A constructor cannot use ASSERT, so a failure is recorded with EXPECT and execution goes on.
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
    xs = std::move(made).value();
    backups = std::make_unique<Backups>(*store.crypto, device, dir, *xs, api, keys);
    recovery = std::make_unique<Recovery>(storage, *xs, *backups);
    gossip = std::make_unique<SecretGossip>(*store.crypto, device, dir, sender, *xs, *backups);
  }
  // Closed here while all the members are still alive.
  ~DeviceRig() { backups->close(); }

  // A restart of the backup piece (the pieces over it are rebuilt too).
  void reopen_backups() {
    // Gossip and recovery were built on the old Backups object, so they go before it is replaced.
    gossip.reset();
    recovery.reset();
    backups->close();
    // The new object is constructed before the assignment destroys the old one, which is why the
    // old one is closed first. It gets the same store and room keys, as after a restart.
    backups = std::make_unique<Backups>(*store.crypto, device, dir, *xs, api, keys);
    recovery = std::make_unique<Recovery>(storage, *xs, *backups);
    gossip = std::make_unique<SecretGossip>(*store.crypto, device, dir, sender, *xs, *backups);
  }

  // Reads the device back through the directory instead of using device.info(), so that signatures
  // added since construction are seen. The constructor published the device, so the lookup has
  // something to find.
  DeviceInfo published_info() { return *dir.device(ctx(), device.user_id(), device.device_id()).value(); }

  FakeDevice device;
  FakeDirectory dir;
  // Held by reference and shared between rigs, so it must outlive them.
  FakeTrustApi& api;
  TestStore store;
  FakeRoomKeys keys;
  FakeSender sender;
  SecretStorage storage;
  std::unique_ptr<CrossSigning> xs;
  std::unique_ptr<Backups> backups;
  std::unique_ptr<Recovery> recovery;
  std::unique_ptr<SecretGossip> gossip;
};

// The fixed index 3 and the claimed ed25519 key are there to be checked after a round trip through
// the backup.
inline ExportedRoomKey room_key(const std::string& room, const std::string& session, const std::string& key) {
  ExportedRoomKey k;
  k.room_id = room;
  k.session_id = session;
  k.session_key = key;
  k.sender_key = "sender-curve";
  k.sender_claimed_keys = {{"ed25519", "sender-ed"}};
  k.first_known_index = 3;
  return k;
}

}  // namespace mvx::matrix::e2ee::trust_test
