// The fuzz target over the to-device decoder: parse the bytes as a to-device event, decrypt
// it with a fixed receiving account (bob) and check the payload. A sender in the same process
// (alice) claimed two of bob's one-time keys: one session only ever sends pre-key messages, the
// other has heard back from bob and sends normal ones. In the input:
//   "$OWN_CURVE", "$OWN_ED"        bob's keys,
//   "$SENDER_CURVE", "$SENDER_ED"  alice's keys,
//   "$PREKEY_BODY", "$NORMAL_BODY" a ciphertext alice makes for this input on either session,
//   "$REPLAYED_BODY"               the last ciphertext that decrypted, sent again,
//   "$PLAINTEXT=" (once)           ends the event: what follows is what alice encrypts (a
//                                  well-formed payload from alice to bob when absent).
// Checks: nothing crashes or throws; an event with no ciphertext for bob's key never decrypts;
// a message decrypts only as sent by the device that made it, only once, and to what was
// encrypted; a payload that passes the checks and names alice carries alice's device keys.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_reached.h"
#include "platform/matrix/crypto/account.h"
#include "platform/matrix/e2ee/to_device_decoder.h"

using namespace mvx;
using namespace mvx::matrix;
using namespace mvx::matrix::e2ee;

namespace {

const mvx::testutil::fuzz::MustReach kDecrypted("an Olm message decrypted");
const mvx::testutil::fuzz::MustReach kNormalDecrypted("a normal (established session) message decrypted");
const mvx::testutil::fuzz::MustReach kPayloadPassed("a decrypted payload passed the checks");
const mvx::testutil::fuzz::MustReach kReplayRefused("a replayed message was refused");

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "to-device fuzz: %s\n", what);
  std::abort();
}

void replace_all(std::string& text, std::string_view what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// A sender session is made again once this many of its messages went undelivered, so that
// the gap to bob's chain never grows past what a receiver accepts.
constexpr int kMaxUndelivered = 500;
// How many decrypted ciphertexts are remembered for the only-once check.
constexpr size_t kRemembered = 4096;

struct World {
  crypto::Account bob = crypto::Account::create().value();
  OlmSessions sessions{nullptr, crypto::PickleKey{}};
  OlmIdentity id{"@bob:hs", "BOBDEV", bob.identity_keys().curve25519, bob.identity_keys().ed25519};
  crypto::Account alice = crypto::Account::create().value();
  std::string alice_curve = alice.identity_keys().curve25519;
  std::string alice_ed = alice.identity_keys().ed25519;
  std::optional<crypto::OlmSession> prekey, normal;
  int prekey_undelivered = 0, normal_undelivered = 0;
  // What alice made and what decrypted, the last kRemembered of each, as hashes in fixed rings:
  // an input leaves no memory behind, so libFuzzer's leak check stays off.
  struct Made {
    size_t body = 0, plaintext = 0;
    bool pre_key = false;
  };
  std::array<Made, kRemembered> made{};
  size_t made_next = 0;
  std::array<size_t, kRemembered> decrypted{};
  size_t decrypted_next = 0;
  std::string last_decrypted;

  World() {
    last_decrypted.reserve(4096);
    (void)bob.generate_fallback_key();
    prekey = claim();
    normal = claim();
    establish(*normal);
  }

  std::string default_payload() const {
    return Json{{"type", "m.room_key"},
                {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"room_id", "!r:hs"}, {"session_id", "s"}}},
                {"sender", "@alice:hs"},
                {"sender_device", "ALICEDEV"},
                {"keys", {{"ed25519", alice_ed}}},
                {"recipient", id.user_id},
                {"recipient_keys", {{"ed25519", id.ed25519}}}}
        .dump();
  }

  Event event_of(const crypto::OlmMessage& m) const {
    Json ev = {{"type", "m.room.encrypted"},
               {"sender", "@alice:hs"},
               {"content",
                {{"algorithm", crypto::kOlmAlgorithm},
                 {"sender_key", alice_curve},
                 {"ciphertext", {{id.curve25519, {{"type", static_cast<int>(m.type)}, {"body", m.body}}}}}}}};
    return Event::from_json(std::move(ev)).value();
  }

  // An outbound session of alice's on a one-time key of bob's that nobody claimed yet.
  crypto::OlmSession claim() {
    if (!bob.generate_one_time_keys(1).ok()) fail("set-up: no one-time key");
    auto keys = bob.one_time_keys();
    if (!keys || keys->empty()) fail("set-up: no one-time key");
    auto session = alice.create_outbound_session(id.curve25519, keys->back().public_key);
    if (!bob.mark_keys_as_published().ok() || !session) fail("set-up: no outbound session");
    return std::move(*session);
  }

  // Bob receives the session's first message and answers on it: alice's messages on it are
  // normal ones from then on.
  void establish(crypto::OlmSession& session) {
    auto ctx = Context::background();
    auto first = session.encrypt(default_payload());
    if (!first) fail("set-up: no first message");
    auto out = decrypt_olm_event(ctx, event_of(*first), id, bob, sessions);
    if (!out.decrypted) fail("set-up: bob cannot read alice's first message");
    auto list = sessions.peer(ctx, alice_curve);
    if (!list || (*list)->empty()) fail("set-up: bob kept no session");
    auto reply = (*list)->front().session.encrypt("reply");
    if (!reply || !session.decrypt(*reply)) fail("set-up: alice cannot read bob's answer");
    auto check = session.encrypt("x");
    if (!check || check->type != crypto::OlmMessageType::Normal) fail("set-up: the session still sends pre-key messages");
    if (!decrypt_olm_event(ctx, event_of(*check), id, bob, sessions).decrypted) fail("set-up: a normal message does not decrypt");
  }

  std::string make(bool pre_key, const std::string& plaintext) {
    int& undelivered = pre_key ? prekey_undelivered : normal_undelivered;
    if (++undelivered > kMaxUndelivered) {
      if (pre_key) {
        prekey = claim();
      } else {
        normal = claim();
        establish(*normal);
      }
      undelivered = 1;
    }
    auto m = (pre_key ? *prekey : *normal).encrypt(plaintext);
    if (!m) fail("alice cannot encrypt");
    if ((m->type == crypto::OlmMessageType::PreKey) != pre_key) fail("a session sends the other kind of message");
    made[made_next++ % kRemembered] = Made{hash(m->body), hash(plaintext), pre_key};
    return m->body;
  }

  static size_t hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

  const Made* made_of(const std::string& body) const {
    const size_t h = hash(body);
    for (const auto& m : made)
      if (m.body == h && h != 0) return &m;
    return nullptr;
  }
  bool decrypted_before(const std::string& body) const {
    const size_t h = hash(body);
    return std::find(decrypted.begin(), decrypted.end(), h) != decrypted.end();
  }

  void delivered(const std::string& body) {
    if (const Made* m = made_of(body)) (m->pre_key ? prekey_undelivered : normal_undelivered) = 0;
    decrypted[decrypted_next++ % kRemembered] = hash(body);
    last_decrypted.assign(body);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string plaintext = w->default_payload();
  if (size_t at = text.find("$PLAINTEXT="); at != std::string::npos) {
    plaintext = text.substr(at + 11);
    text.resize(at);
  }
  for (std::string* t : {&text, &plaintext}) {
    replace_all(*t, "$OWN_CURVE", w->id.curve25519);
    replace_all(*t, "$OWN_ED", w->id.ed25519);
    replace_all(*t, "$SENDER_CURVE", w->alice_curve);
    replace_all(*t, "$SENDER_ED", w->alice_ed);
  }
  const bool replayed = text.find("$REPLAYED_BODY") != std::string::npos && !w->last_decrypted.empty();
  if (text.find("$PREKEY_BODY") != std::string::npos) replace_all(text, "$PREKEY_BODY", w->make(true, plaintext));
  if (text.find("$NORMAL_BODY") != std::string::npos) replace_all(text, "$NORMAL_BODY", w->make(false, plaintext));
  replace_all(text, "$REPLAYED_BODY", w->last_decrypted);

  auto json = parse_json(text, "fuzz input");
  if (!json) return 0;
  auto ev = Event::from_json(std::move(*json));
  if (!ev) return 0;
  if (!ev->is_encrypted()) {
    (void)must_be_encrypted(ev->type());
    return 0;
  }
  auto ctx = Context::background();
  const Json* ciphertexts = object_member(ev->content(), "ciphertext");
  const Json* mine = ciphertexts ? object_member(*ciphertexts, w->id.curve25519) : nullptr;
  const std::string body = mine ? string_member(*mine, "body").value_or("") : "";
  auto out = decrypt_olm_event(ctx, *ev, w->id, w->bob, w->sessions);
  (void)drop_reason(out.drop);
  if (replayed && body == w->last_decrypted && !out.decrypted) kReplayRefused.hit();
  if (out.decrypted) {
    if (!mine) fail("an event not addressed to the receiver decrypted");
    if (out.decrypted->sender_key != w->alice_curve) fail("a message decrypted as sent by another device than its maker");
    if (w->decrypted_before(body)) fail("a message decrypted a second time");
    if (const auto* made = w->made_of(body); made && World::hash(crypto::as_text(out.decrypted->plaintext)) != made->plaintext)
      fail("a message decrypted to another text than was encrypted");
    w->delivered(body);
    kDecrypted.hit();
    if (!out.pre_key) kNormalDecrypted.hit();

    DeviceLookup lookup = [](const std::string& user, const std::string& curve, const std::optional<std::string>& id) {
      if (user != "@alice:hs" || (curve != w->alice_curve && id != "ALICEDEV")) return std::optional<DeviceInfo>();
      DeviceInfo d;
      d.user_id = user;
      d.device_id = "ALICEDEV";
      d.curve25519 = w->alice_curve;
      d.ed25519 = w->alice_ed;
      return std::optional<DeviceInfo>(d);
    };
    auto checked = check_olm_payload(*out.decrypted, w->id, lookup);
    (void)drop_reason(checked.drop);
    if (checked.event) {
      kPayloadPassed.hit();
      if (checked.event->sender == "@alice:hs" &&
          (checked.event->sender_ed25519 != w->alice_ed || !checked.event->sender_device ||
           checked.event->sender_device->device_id != "ALICEDEV"))
        fail("a payload from alice passed with keys that are not her device's");
    }
  }
  // Decrypted payloads of any shape go through the checks as well.
  OlmDecrypted fake{ev->sender().value_or(""), "k", crypto::to_secret(crypto::as_bytes(ev->content().dump())), false};
  (void)check_olm_payload(fake, w->id, {});
  return 0;
}
