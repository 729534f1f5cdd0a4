// Device keys, one-time keys and cross-signing keys as /keys/query and /keys/claim answer
// them: only correctly self-signed copies are kept, and a known device's keys never change.
#include <gtest/gtest.h>

#include "olm_test_peer.h"
#include "platform/matrix/crypto/signing.h"
#include "platform/matrix/e2ee/device_lists.h"

namespace mvx::matrix::e2ee {
namespace {

using testing::OlmPeer;

// Builds and signs the keys with the ids the peer has at the time of the call, so a test that
// changes user_id or device_id must do so before calling this.
Json signed_device_keys(const OlmPeer& p) { return p.account.device_keys(p.user_id, p.device_id).value(); }

TEST(OlmDeviceKeys, OnlySelfSignedConsistentKeysParse) {
  OlmPeer alice;
  Json good = signed_device_keys(alice);
  // Added after signing, and parsing must still succeed and take the display name from it.
  good["unsigned"] = {{"device_display_name", "Laptop"}};  // not covered by the signature
  auto parsed = parse_device_keys(alice.user_id, alice.device_id, good);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->curve25519, alice.identity().curve25519);
  EXPECT_EQ(parsed->ed25519, alice.identity().ed25519);
  EXPECT_EQ(parsed->display_name, "Laptop");

  OlmPeer mallory;
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    // The ids the answer is filed under, which most rows leave at Alice's real ones. The rows that
    // change them leave the signed object intact, so the signature holds and the mismatch of ids
    // is the reason to refuse.
    std::string user = "@alice:hs", device = "ALICEDEV";
  };
  std::vector<Case> cases = {
      {"curve key swapped", [&](Json& j) { j["keys"]["curve25519:ALICEDEV"] = mallory.identity().curve25519; }},
      {"ed key swapped (signature by the old one)", [&](Json& j) { j["keys"]["ed25519:ALICEDEV"] = mallory.identity().ed25519; }},
      {"signature removed", [](Json& j) { j.erase("signatures"); }},
      {"algorithms changed after signing", [](Json& j) { j["algorithms"] = {"x"}; }},
      {"answer filed under another device id", [](Json&) {}, "@alice:hs", "OTHERDEV"},
      {"answer filed under another user", [](Json&) {}, "@mallory:hs", "ALICEDEV"},
      {"not an object", [](Json& j) { j = Json::array(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, as an edit may replace the whole object.
    Json edited = signed_device_keys(alice);
    c.edit(edited);
    EXPECT_FALSE(parse_device_keys(c.user, c.device, edited).ok());
  }
  // A key signed by someone else's device does not pass either: the signature must be the
  // device's own.
  Json forged = signed_device_keys(alice);
  forged["keys"]["ed25519:ALICEDEV"] = mallory.identity().ed25519;
  // Drops Alice's signature, so that the one added next is the only one left.
  forged.erase("signatures");
  // The listed ed25519 key is now Mallory's and she signs with it, so the signature fits the key.
  // It is filed under the key id ed25519:MALLORY, though, and the device being parsed is ALICEDEV,
  // which has no signature of its own.
  forged = crypto::sign_json(forged, "@alice:hs", "ed25519:MALLORY", mallory.account).value();
  EXPECT_FALSE(parse_device_keys("@alice:hs", "ALICEDEV", forged).ok());
}

TEST(OlmDeviceKeys, ClaimedOneTimeKeyMustBeSignedByTheDevice) {
  OlmPeer alice, mallory;
  // Exactly one key, so claimed has a single entry, and begin() below is that entry.
  ASSERT_TRUE(alice.account.generate_one_time_keys(1).ok());
  Json claimed = alice.account.signed_one_time_keys(alice.user_id, alice.device_id).value();
  auto key = verified_one_time_key(claimed, alice.device_info());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, alice.account.one_time_keys().value().at(0).public_key);

  // Mallory's key presented for Alice's device, and a key whose value was swapped after signing.
  ASSERT_TRUE(mallory.account.generate_one_time_keys(1).ok());
  // Mallory signs under Alice's user and device ids, so the names all fit and only checking
  // against Alice's ed25519 key tells the difference.
  Json theirs = mallory.account.signed_one_time_keys(alice.user_id, alice.device_id).value();
  EXPECT_FALSE(verified_one_time_key(theirs, alice.device_info()));
  Json swapped = claimed;
  // The signature stays in place but was made over the old value.
  swapped.begin().value()["key"] = mallory.account.one_time_keys().value().at(0).public_key;
  EXPECT_FALSE(verified_one_time_key(swapped, alice.device_info()));
  // The key value is Alice's genuine one, but it comes as a bare string with no signature to
  // check, so it is refused all the same.
  Json unsigned_kind = {{"curve25519:AAAA", claimed.begin().value()["key"]}};
  EXPECT_FALSE(verified_one_time_key(unsigned_kind, alice.device_info()));
  // An answer without a key gives no result.
  EXPECT_FALSE(verified_one_time_key(Json::object(), alice.device_info()));
}

TEST(OlmDeviceLists, QueryAnswersKeepKnownKeysAndMarkGoneDevices) {
  DeviceLists lists(nullptr);
  OlmPeer a1, a2, impostor;
  // Set before signed_device_keys() runs below, since the ids are part of what is signed.
  a2.device_id = "ALICE2";
  impostor.device_id = "ALICEDEV";  // same id as a1, other keys
  // A newly tracked user counts as outdated until a query answer has been applied.
  lists.track({"@alice:hs"});
  EXPECT_EQ(lists.outdated_users(), std::vector<std::string>{"@alice:hs"});

  Json answer = {{"ALICEDEV", signed_device_keys(a1)}, {"ALICE2", signed_device_keys(a2)}};
  // The last argument is the generation seen when the query was sent. No change was reported in
  // between, so this answer clears the outdated mark.
  auto r = lists.apply_query("@alice:hs", &answer, nullptr, nullptr, nullptr, 0);
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(lists.outdated_users().empty());
  ASSERT_EQ(lists.user("@alice:hs")->devices.size(), 2u);

  // The same answer again changes nothing.
  EXPECT_FALSE(lists.apply_query("@alice:hs", &answer, nullptr, nullptr, nullptr, 0).changed);

  // ALICEDEV comes back with other keys (properly self-signed by them), ALICE2 is gone.
  Json second = {{"ALICEDEV", signed_device_keys(impostor)}};
  r = lists.apply_query("@alice:hs", &second, nullptr, nullptr, nullptr, 0);
  // A valid self-signature is not enough: the first keys seen for a device id stay, and the new
  // ones are reported as refused.
  EXPECT_EQ(r.refused_devices, std::vector<std::string>{"ALICEDEV"});
  const auto& devs = lists.user("@alice:hs")->devices;
  // The refused device still appears in the answer, so it keeps its old keys and is not marked
  // deleted. ALICE2 is missing from the answer and is marked deleted, but its record stays, which
  // lets the session lookups below still find it.
  EXPECT_EQ(devs.at("ALICEDEV").ed25519, a1.identity().ed25519);
  EXPECT_FALSE(devs.at("ALICEDEV").deleted);
  EXPECT_TRUE(devs.at("ALICE2").deleted);

  // Which device speaks for a session: a gone device still names its user; refused keys none.
  using Kind = SessionDevice::Kind;
  auto a1_id = a1.identity(), a2_id = a2.identity(), imp_id = impostor.identity();
  EXPECT_EQ(lists.session_device("@alice:hs", a1_id.curve25519, a1_id.ed25519).device->device_id, "ALICEDEV");
  EXPECT_EQ(lists.session_device("@alice:hs", a2_id.curve25519, a2_id.ed25519).device->device_id, "ALICE2");
  EXPECT_EQ(lists.session_device("@alice:hs", imp_id.curve25519, imp_id.ed25519).kind, Kind::Unknown);
  EXPECT_EQ(lists.session_device("@alice:hs", "", "").kind, Kind::Unknown);
}

// Anyone may publish a self-signed device carrying another user's curve25519 key; only the
// holder of an ed25519 key can sign device keys with it. Sessions are bound by the pair.
TEST(OlmDeviceLists, SessionsAreBoundByTheirCurveAndEd25519KeysTogether) {
  DeviceLists lists(nullptr);
  OlmPeer alice, mallory;
  // Both ids must be set before the keys are built and signed under them.
  mallory.user_id = "@mallory:hs";
  mallory.device_id = "MALLORY";
  const std::string curve = alice.identity().curve25519, ed = alice.identity().ed25519;
  // Built by hand, because the account would put in its own curve25519 key and not Alice's.
  Json claiming = {{"user_id", mallory.user_id},
                   {"device_id", mallory.device_id},
                   {"algorithms", {"m.olm.v1.curve25519-aes-sha2"}},
                   {"keys", {{"curve25519:MALLORY", curve}, {"ed25519:MALLORY", mallory.identity().ed25519}}}};
  // Signed with the ed25519 key the object lists, so it passes as a correct device of Mallory's
  // although the curve25519 key is not hers.
  claiming = crypto::sign_json(claiming, mallory.user_id, "ed25519:MALLORY", mallory.account).value();
  Json alices = {{alice.device_id, signed_device_keys(alice)}}, mallorys = {{"MALLORY", claiming}};
  lists.track({alice.user_id, mallory.user_id});
  lists.apply_query(alice.user_id, &alices, nullptr, nullptr, nullptr, 0);
  lists.apply_query(mallory.user_id, &mallorys, nullptr, nullptr, nullptr, 0);
  // Both devices must have been accepted under the one curve25519 key, or the cases below would
  // not test the ambiguity.
  ASSERT_EQ(lists.devices_with_curve25519(curve).size(), 2u);

  using Kind = SessionDevice::Kind;
  struct Case {
    const char* name;
    std::string sender, ed;
    Kind kind;
    // A device id when the kind is Sender, a user id when it is OtherUser, and unused when it is
    // Unknown.
    std::string device_or_owner;
  };
  const std::string mallory_ed = mallory.identity().ed25519;
  // The curve25519 key is the same in all rows. The ed25519 key picks the device, and the event's
  // sender then decides the kind: Alice's ed25519 key gives Sender in her own event, but OtherUser
  // with Alice as owner in Mallory's.
  std::vector<Case> cases = {
      {"Alice's session in Alice's event", alice.user_id, ed, Kind::Sender, alice.device_id},
      {"Alice's session relabelled as Mallory's", mallory.user_id, ed, Kind::OtherUser, alice.user_id},
      {"a session claiming Mallory's pair in her event", mallory.user_id, mallory_ed, Kind::Sender, "MALLORY"},
      {"Mallory's pair relabelled as Alice's", alice.user_id, mallory_ed, Kind::OtherUser, mallory.user_id},
      {"no ed25519 claimed: the curve key alone binds nobody", alice.user_id, "", Kind::Unknown, ""},
      {"no ed25519 claimed, in Mallory's event", mallory.user_id, "", Kind::Unknown, ""},
      {"an ed25519 key nobody holds", alice.user_id, "bm8gc3VjaCBrZXk", Kind::Unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lists.session_device(c.sender, curve, c.ed);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind == Kind::Sender) {
      EXPECT_EQ(got.device->device_id, c.device_or_owner);
    }
    if (c.kind == Kind::OtherUser) {
      EXPECT_EQ(got.owner, c.device_or_owner);
    }
  }
}

TEST(OlmDeviceLists, ChangeDuringAQueryKeepsTheUserOutdated) {
  DeviceLists lists(nullptr);
  lists.track({"@alice:hs", "@carol:hs"});
  // An answer with no devices is still an answer, and it clears the outdated mark.
  Json none = Json::object();
  lists.apply_query("@alice:hs", &none, nullptr, nullptr, nullptr, 0);
  lists.apply_query("@carol:hs", &none, nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(lists.outdated_users().empty());

  // Only tracked users are marked; an untracked one stays untracked.
  lists.mark_changed({"@alice:hs", "@dave:hs"}, {"@carol:hs"});
  // Users in either list that are tracked become outdated: Alice from the first, Carol from the
  // second. Dave is left out.
  EXPECT_EQ(lists.outdated_users(), (std::vector<std::string>{"@alice:hs", "@carol:hs"}));
  EXPECT_FALSE(lists.tracked("@dave:hs"));

  // Read before the change below, as a caller would do when sending the query.
  uint64_t seen = lists.user("@alice:hs")->generation;
  lists.mark_changed({"@alice:hs"}, {});  // arrives while the query is on its way
  // The change moved the generation past the one passed here, so the answer may predate it. The
  // user stays outdated and will be listed for another query.
  lists.apply_query("@alice:hs", &none, nullptr, nullptr, nullptr, seen);
  EXPECT_TRUE(lists.user("@alice:hs")->outdated);
}

TEST(OlmCrossSigning, SubkeysKeptOnlyWhenTheMasterKeySignedThem) {
  auto master = crypto::Ed25519SecretKey::generate().value();
  auto ssk = crypto::Ed25519SecretKey::generate().value();
  auto usk = crypto::Ed25519SecretKey::generate().value();
  auto other = crypto::Ed25519SecretKey::generate().value();
  const std::string user = "@alice:hs";
  // In cross-signing keys the key id is the public key itself, after the ed25519: prefix.
  auto key_object = [&](const crypto::Ed25519SecretKey& k, const char* usage) {
    return Json{{"user_id", user}, {"usage", {usage}}, {"keys", {{"ed25519:" + k.public_key(), k.public_key()}}}};
  };
  auto signed_by = [&](Json obj, const crypto::Ed25519SecretKey& by) {
    return crypto::sign_json(obj, user, "ed25519:" + by.public_key(), by).value();
  };
  // The master key carries no signature here and is accepted as it is; the two subkeys depend on
  // it.
  Json m = key_object(master, "master");
  Json s = signed_by(key_object(ssk, "self_signing"), master);
  Json u = signed_by(key_object(usk, "user_signing"), master);

  auto ok = check_cross_signing(user, &m, &s, &u);
  EXPECT_EQ(CrossSigningKeys::public_key_of(ok.master), master.public_key());
  EXPECT_EQ(CrossSigningKeys::public_key_of(ok.self_signing), ssk.public_key());
  EXPECT_EQ(CrossSigningKeys::public_key_of(ok.user_signing), usk.public_key());

  // The content is right, but the signer is not the master key.
  Json s_by_other = signed_by(key_object(ssk, "self_signing"), other);
  // Signed by the master key, but the usage says self_signing while it is handed over as the
  // user-signing key.
  Json u_wrong_usage = signed_by(key_object(usk, "self_signing"), master);
  // A bad subkey is dropped by itself and does not take the master key with it.
  auto bad = check_cross_signing(user, &m, &s_by_other, &u_wrong_usage);
  EXPECT_FALSE(bad.master.is_null());
  EXPECT_TRUE(bad.self_signing.is_null());
  EXPECT_TRUE(bad.user_signing.is_null());

  Json m_of_other_user = m;
  // The subkeys are still the correctly signed ones. Once the master key is refused for naming
  // another user, there is nothing to check them against, so the self-signing key goes too.
  m_of_other_user["user_id"] = "@mallory:hs";
  auto none = check_cross_signing(user, &m_of_other_user, &s, &u);
  EXPECT_TRUE(none.master.is_null());
  EXPECT_TRUE(none.self_signing.is_null());
}

TEST(OlmDeviceLists, DeviceRecordsRoundTrip) {
  OlmPeer alice;
  auto d = parse_device_keys(alice.user_id, alice.device_id, signed_device_keys(alice)).value();
  // Trust and the deleted mark are our own notes and not part of the published keys, so they
  // survive only if the record stores them beside the keys.
  d.local_trust = LocalTrust::Blacklisted;
  d.deleted = true;
  // Alice's keys came without a display name here, so the value read back must come from the
  // record's own field.
  d.display_name = "Phone";
  auto back = device_from_json(device_to_json(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ed25519, d.ed25519);
  EXPECT_EQ(back->curve25519, d.curve25519);
  EXPECT_EQ(back->local_trust, LocalTrust::Blacklisted);
  EXPECT_TRUE(back->deleted);
  EXPECT_EQ(back->display_name, "Phone");
  EXPECT_EQ(back->keys, d.keys);
}

}  // namespace
}  // namespace mvx::matrix::e2ee
