// The fuzz target over the to-device decoder: parse the bytes as a to-device event, decrypt
// it with a fixed receiving account and check the payload. In the input, "$OWN_CURVE" stands
// for the receiver's Curve25519 key, so that mutations reach the session code. Must never
// crash or throw, and an event with no ciphertext for the receiver's key never decrypts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/matrix/crypto/account.h"
#include "platform/matrix/e2ee/to_device_decoder.h"

using namespace mvx;
using namespace mvx::matrix;
using namespace mvx::matrix::e2ee;

namespace {

struct Receiver {
  crypto::Account account = crypto::Account::create().value();
  OlmSessions sessions{nullptr, crypto::PickleKey{}};
  OlmIdentity id{"@bob:hs", "BOBDEV", account.identity_keys().curve25519, account.identity_keys().ed25519};
  Receiver() {
    (void)account.generate_one_time_keys(4);
    (void)account.generate_fallback_key();
    (void)account.mark_keys_as_published();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Receiver* r = new Receiver();
  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t at = text.find("$OWN_CURVE"); at != std::string::npos; at = text.find("$OWN_CURVE", at))
    text.replace(at, 10, r->id.curve25519);
  auto json = parse_json(text, "fuzz input");
  if (!json) return 0;
  auto ev = Event::from_json(std::move(*json));
  if (!ev) return 0;
  if (!ev->is_encrypted()) {
    (void)must_be_encrypted(ev->type());
    return 0;
  }
  auto ctx = Context::background();
  const Json& ciphertext = ev->content().contains("ciphertext") ? ev->content()["ciphertext"] : Json();
  const bool addressed = ciphertext.is_object() && ciphertext.contains(r->id.curve25519);
  auto out = decrypt_olm_event(ctx, *ev, r->id, r->account, r->sessions);
  (void)drop_reason(out.drop);
  if (out.decrypted && !addressed) {
    std::fprintf(stderr, "to-device fuzz: an event not addressed to the receiver decrypted\n");
    std::abort();
  }
  if (out.decrypted) {
    DeviceLookup lookup = [](const std::string& user, const std::string& curve, const std::optional<std::string>& id) {
      DeviceInfo d;
      d.user_id = user;
      d.curve25519 = curve;
      d.device_id = id.value_or("X");
      return std::optional<DeviceInfo>(d);
    };
    (void)check_olm_payload(*out.decrypted, r->id, lookup);
  }
  // Decrypted payloads of any shape go through the checks as well.
  OlmDecrypted fake{ev->sender().value_or(""), "k", crypto::to_secret(crypto::as_bytes(ev->content().dump())), false};
  (void)check_olm_payload(fake, r->id, {});
  return 0;
}
