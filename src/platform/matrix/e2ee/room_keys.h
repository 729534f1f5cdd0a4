// RoomKeyHandler: the to-device side of room keys.
//
//   "m.room_key"           accepted only Olm-encrypted from a device in the directory; the
//                          session's sender key is the Olm channel's Curve25519 key and its
//                          claimed ed25519 the Olm-checked key of that device; only for rooms
//                          we are in (when a room filter is given).
//   "m.forwarded_room_key" accepted only Olm-encrypted from another device of our own that the
//                          trust side calls verified, and only for a session we asked for.
//   "m.room_key.withheld"  code and reason kept per session, when the sender key named is one
//                          of the sending user's devices.
//
// request_room_key() asks our other devices for a missing session ("m.room_key_request") and
// records the request so that the answer is accepted.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/matrix/e2ee/group_sessions.h"
#include "platform/matrix/e2ee/services.h"

namespace mvx::matrix::e2ee {

class RoomKeyHandler final : public ToDeviceHandler {
 public:
  using TrustedOwnDevice = std::function<bool(const DeviceInfo&)>;
  using RoomFilter = std::function<bool(const std::string& room_id)>;

  RoomKeyHandler(std::shared_ptr<GroupSessions> sessions, std::shared_ptr<OwnDevice> own,
                 std::shared_ptr<DeviceDirectory> directory, std::shared_ptr<ToDeviceSender> sender,
                 TrustedOwnDevice is_trusted_own_device, RoomFilter in_room = {});

  void on_to_device(const Context& ctx, const ToDeviceEvent& event) override;
  // An error when a key or notice that was accepted could not be stored.
  Status handle_to_device(const Context& ctx, const ToDeviceEvent& event) override;

  // Sends one request for the session to our other devices unless one is pending.
  Status request_room_key(const Context& ctx, const std::string& room_id, const std::string& session_id,
                          const std::string& sender_key);

 private:
  Status on_room_key(const Context& ctx, const ToDeviceEvent& event);
  Status on_forwarded_room_key(const Context& ctx, const ToDeviceEvent& event);
  Status on_withheld(const Context& ctx, const ToDeviceEvent& event);
  bool from_checked_device(const ToDeviceEvent& event) const;

  std::shared_ptr<GroupSessions> m_sessions;
  std::shared_ptr<OwnDevice> m_own;
  std::shared_ptr<DeviceDirectory> m_directory;
  std::shared_ptr<ToDeviceSender> m_sender;
  TrustedOwnDevice m_is_trusted_own_device;
  RoomFilter m_in_room;
};

}  // namespace mvx::matrix::e2ee
