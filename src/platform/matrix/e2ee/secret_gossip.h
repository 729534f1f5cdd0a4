// SecretGossip: secrets passed between our own devices with m.secret.request / m.secret.send.
//
// Requests we answer: from our own user, for a device of ours that is verified (cross-signed
// by our trusted identity or verified by hand), for secrets this device holds; the answer
// goes Olm-encrypted to that device only.
// Secrets we accept: Olm-encrypted, from a verified device of our own, answering a request
// id we sent. Cross-signing keys are checked against the published identity; the backup key
// must fit the server's backup. Outstanding requests are kept under "e2ee/secrets/".
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/matrix/e2ee/backups.h"
#include "platform/matrix/e2ee/cross_signing.h"
#include "platform/matrix/e2ee/crypto_store.h"
#include "platform/matrix/e2ee/services.h"

namespace mvx::matrix::e2ee {

inline constexpr std::string_view kSecretRequestType = "m.secret.request";
inline constexpr std::string_view kSecretSendType = "m.secret.send";

class SecretGossip final : public ToDeviceHandler {
 public:
  SecretGossip(CryptoStore& store, OwnDevice& device, DeviceDirectory& directory, ToDeviceSender& sender,
               CrossSigning& cross_signing, Backups& backups);

  // Asks one of our devices for the three cross-signing keys and the backup key.
  Status request_secrets(const Context& ctx, const DeviceRecipient& device);

  // The request ids still waiting for an answer, by id: the secret's name.
  std::map<std::string, std::string> outstanding() const;

  // --- ToDeviceHandler (registered for "m.secret.request" and "m.secret.send") ---
  void on_to_device(const Context& ctx, const ToDeviceEvent& event) override;

 private:
  struct Request {
    std::string name;
    std::string device_id;
  };

  Status load(const Context& ctx);
  Status persist(const Context& ctx);
  Result<bool> own_device_verified(const Context& ctx, const DeviceInfo& device);
  Status on_request(const Context& ctx, const ToDeviceEvent& event);
  Status on_send(const Context& ctx, const ToDeviceEvent& event);
  std::optional<crypto::SecretString> held_secret(std::string_view name) const;

  CryptoStore& m_store;
  OwnDevice& m_device;
  DeviceDirectory& m_directory;
  ToDeviceSender& m_sender;
  CrossSigning& m_cross_signing;
  Backups& m_backups;

  mutable std::mutex m_mu;
  bool m_loaded = false;
  std::map<std::string, Request> m_requests;
};

}  // namespace mvx::matrix::e2ee
