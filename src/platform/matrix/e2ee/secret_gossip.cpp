/*
 * Requests and answers meet in one map from request id to the secret's name and the device asked,
 * guarded by m_mu and mirrored in the crypto store. request_secrets fills the map; on_send takes
 * an entry out when its answer arrives and hands the value to cross-signing or backups. on_request
 * needs no map: it serves what this device holds at that moment. load has to come before a change
 * to the map, since persist writes the whole map over the stored one.
 */
#include "platform/matrix/e2ee/secret_gossip.h"

#include <fmt/format.h>

#include "platform/matrix/crypto/base64.h"
#include "platform/matrix/crypto/primitives.h"
#include "platform/matrix/e2ee/secret_storage_service.h"

namespace mvx::matrix::e2ee {

namespace {

constexpr std::string_view kRequestsKey = "e2ee/secrets/requests";
constexpr std::string_view kRequestedSecrets[] = {kSecretMasterKey, kSecretSelfSigningKey, kSecretUserSigningKey,
                                                  kSecretBackupKey};

}  // namespace

SecretGossip::SecretGossip(CryptoStore& store, OwnDevice& device, DeviceDirectory& directory, ToDeviceSender& sender,
                           CrossSigning& cross_signing, Backups& backups)
    : m_store(store),
      m_device(device),
      m_directory(directory),
      m_sender(sender),
      m_cross_signing(cross_signing),
      m_backups(backups) {}

// A failed store read returns before m_loaded is set, so the next call tries again.
Status SecretGossip::load(const Context& ctx) {
  {
    std::lock_guard lock(m_mu);
    if (m_loaded) return ok_status();
  }
  auto stored = MVX_TRY(m_store.get_json(ctx, kRequestsKey));
  std::lock_guard lock(m_mu);
  // Another thread may have finished loading while this one read the store without the lock.
  // Filling the map again could bring back requests answered in between.
  if (m_loaded) return ok_status();
  if (stored && stored->is_object())
    for (const auto& [id, r] : stored->items()) {
      auto name = string_member(r, "name");
      auto device_id = string_member(r, "device_id");
      // An entry without a name or a device id could not be matched to an answer. It is left out
      // here, and the next persist drops it from the store too.
      if (name && device_id) m_requests[id] = Request{*name, *device_id};
    }
  m_loaded = true;
  return ok_status();
}

// Copies the map under the lock and writes after releasing it, so that other users of the map do
// not wait for the store.
Status SecretGossip::persist(const Context& ctx) {
  Json out = Json::object();
  {
    std::lock_guard lock(m_mu);
    for (const auto& [id, r] : m_requests) out[id] = {{"name", r.name}, {"device_id", r.device_id}};
  }
  return m_store.put_json(ctx, kRequestsKey, out);
}

std::map<std::string, std::string> SecretGossip::outstanding() const {
  std::lock_guard lock(m_mu);
  std::map<std::string, std::string> out;
  for (const auto& [id, r] : m_requests) out[id] = r.name;
  return out;
}

Status SecretGossip::request_secrets(const Context& ctx, const DeviceRecipient& device) {
  MVX_TRY(load(ctx));
  if (device.user_id != m_device.user_id()) return Error(ErrorKind::Generic, "secrets are asked only of our own devices");
  std::map<std::string, std::map<std::string, Json>> messages;
  std::vector<std::pair<std::string, Request>> made;
  // The ids are drawn before anything is recorded or sent, so a failing random source leaves no
  // round half asked.
  for (std::string_view name : kRequestedSecrets) {
    auto id_bytes = MVX_TRY(crypto::random_bytes(16));
    std::string id = crypto::base64_encode(id_bytes);
    made.emplace_back(id, Request{std::string(name), device.device_id});
  }
  for (const auto& [id, r] : made) {
    Json content = {{"name", r.name},
                    {"action", "request"},
                    {"requesting_device_id", m_device.device_id()},
                    {"request_id", id}};
    // One to-device message per request: send them one by one under the same addressee.
    messages[device.user_id][device.device_id] = content;
    {
      std::lock_guard lock(m_mu);
      m_requests[id] = r;
    }
    // The request is recorded before it goes out, because on_send drops an answer whose id it does
    // not find, and the answer may come only after a restart. A failed send ends the loop: this
    // entry stays outstanding and the remaining secrets are not asked for.
    MVX_TRY(persist(ctx));
    MVX_TRY(m_sender.send_plain(ctx, kSecretRequestType, messages));
  }
  return ok_status();
}

// The order of the checks matters: a blacklisted device is refused even when it is cross-signed,
// and one verified by hand passes without a cross-signature. Both directions use this, before
// giving a secret and before taking one.
Result<bool> SecretGossip::own_device_verified(const Context& ctx, const DeviceInfo& device) {
  if (device.user_id != m_device.user_id() || device.deleted) return false;
  if (device.local_trust == LocalTrust::Blacklisted) return false;
  if (device.local_trust == LocalTrust::Verified) return true;
  return m_cross_signing.device_cross_signed(ctx, device);
}

// A name that is neither a cross-signing secret nor the backup key gives nothing, so on_request
// cannot be used to read other data.
std::optional<crypto::SecretString> SecretGossip::held_secret(std::string_view name) const {
  if (auto kind = cross_signing_kind_of_secret(name)) return m_cross_signing.private_key(*kind);
  if (name == kSecretBackupKey) return m_backups.private_key();
  return std::nullopt;
}

// Errors end here as a log line and do not reach the caller. Events of other types are ignored.
void SecretGossip::on_to_device(const Context& ctx, const ToDeviceEvent& event) {
  Status st = ok_status();
  if (event.type == kSecretRequestType) st = on_request(ctx, event);
  else if (event.type == kSecretSendType) st = on_send(ctx, event);
  // Shutting down cancels an answer in progress: not a failure worth a line.
  if (!st && st.error().kind != ErrorKind::Cancelled)
    fmt::print(stderr, "[e2ee] secret {}: {}\n", event.type == kSecretSendType ? "send" : "request",
               st.error().message);
}

// A request that does not qualify is dropped without an error or a reply, so the asker does not
// learn why. An action other than "request", or none at all, counts as not qualifying.
Status SecretGossip::on_request(const Context& ctx, const ToDeviceEvent& event) {
  if (event.sender != m_device.user_id()) return ok_status();  // only our own devices may ask
  if (string_member(event.content, "action").value_or("") != "request") return ok_status();
  auto name = string_member(event.content, "name");
  auto request_id = string_member(event.content, "request_id");
  auto device_id = string_member(event.content, "requesting_device_id");
  if (!name || !request_id || !device_id || *device_id == m_device.device_id()) return ok_status();
  // The device id is only a claim in the event's content. The answer is encrypted to the
  // directory's record of that device, not to anything the request supplied.
  auto device = MVX_TRY(m_directory.device(ctx, m_device.user_id(), *device_id));
  if (!device || !MVX_TRY(own_device_verified(ctx, *device))) return ok_status();
  auto secret = held_secret(*name);
  if (!secret) return ok_status();
  Json content = {{"request_id", *request_id}, {"secret", std::string(secret->view())}};
  auto failures = m_sender.send_encrypted(ctx, {*device}, kSecretSendType, content);
  // The copy of the secret inside the JSON is wiped before the send result is looked at; otherwise
  // the early return on an error would skip the wipe.
  auto& s = content["secret"].get_ref<std::string&>();
  crypto::wipe(s.data(), s.size());
  MVX_TRY(std::move(failures));
  return ok_status();
}

// Malformed or unasked answers are dropped quietly, while an answer to a real request from the
// wrong or an unverified device is an error and gets logged. Such a refusal leaves the request
// outstanding, so the right device can still answer.
Status SecretGossip::on_send(const Context& ctx, const ToDeviceEvent& event) {
  MVX_TRY(load(ctx));
  if (!event.encrypted || event.sender != m_device.user_id() || !event.sender_device) return ok_status();
  const DeviceInfo& from = *event.sender_device;
  if (from.user_id != m_device.user_id() || from.device_id == m_device.device_id()) return ok_status();
  auto request_id = string_member(event.content, "request_id");
  const Json* secret = member(event.content, "secret");
  if (!request_id || secret == nullptr || !secret->is_string()) return ok_status();
  Request request;
  {
    std::lock_guard lock(m_mu);
    auto it = m_requests.find(*request_id);
    if (it == m_requests.end()) return ok_status();  // not asked for (or already answered)
    // Copied out so that the lock is not held during the directory and store calls below.
    request = it->second;
  }
  // Only the device that was asked answers; another of our devices has no say in it.
  if (from.device_id != request.device_id)
    return Error(ErrorKind::Generic, "refused a secret from a device that was not asked for it");
  // The sender's current record decides, not the copy the event carried.
  auto current = MVX_TRY(m_directory.device(ctx, from.user_id, from.device_id));
  // The curve25519 key must match as well as the id: a device id that now stands for another key
  // is not the device that encrypted this event.
  if (!current || current->curve25519 != from.curve25519 || !MVX_TRY(own_device_verified(ctx, *current)))
    return Error(ErrorKind::Generic, "refused a secret from a device that is not verified");
  {
    std::lock_guard lock(m_mu);
    // The id is used up before the import, so a repeated answer finds no entry and is dropped.
    m_requests.erase(*request_id);
  }
  MVX_TRY(persist(ctx));
  crypto::SecretString value(secret->get_ref<const std::string&>());
  // What the value is taken to be comes from our own record of the request, not from a name the
  // answer might carry.
  if (auto kind = cross_signing_kind_of_secret(request.name)) {
    std::map<CrossSigningKeyKind, crypto::SecretString> keys;
    keys.emplace(*kind, std::move(value));
    MVX_TRY(m_cross_signing.import_private_keys(ctx, keys));
    // Signing this device needs the self-signing key, so it follows the import, and only under an
    // identity we already trust.
    if (*kind == CrossSigningKeyKind::SelfSigning && MVX_TRY(m_cross_signing.is_own_identity_trusted(ctx)))
      MVX_TRY(m_cross_signing.sign_own_device(ctx));
    return ok_status();
  }
  if (request.name == kSecretBackupKey) return m_backups.enable_from_secret(ctx, value.view());
  return ok_status();
}

}  // namespace mvx::matrix::e2ee
