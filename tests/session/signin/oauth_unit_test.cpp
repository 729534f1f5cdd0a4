// The pure parts of the OAuth layer: scopes, PKCE, authorization URLs and redirects, the
// documents it parses, the QR code data and the secure channel's cipher.
#include <gtest/gtest.h>

#include "platform/matrix/oauth/auth_code.h"
#include "platform/matrix/oauth/device_grant.h"
#include "platform/matrix/oauth/encoding.h"
#include "platform/matrix/oauth/metadata.h"
#include "platform/matrix/oauth/qr/check_code.h"
#include "platform/matrix/oauth/qr/qr_code_data.h"
#include "platform/matrix/oauth/qr/secure_channel.h"
#include "platform/matrix/oauth/registration.h"
#include "platform/matrix/oauth/scopes.h"
#include "platform/matrix/oauth/tokens.h"

namespace mvx::matrix::oauth {
namespace {

// The valid server document the tests below start from. A test that needs a bad one changes a
// single entry of a fresh copy, so a refusal can only come from that entry. The query on the
// authorization endpoint and the absence of refresh_token from the grants are both relied on by
// later checks.
Json metadata_doc() {
  return Json{{"issuer", "https://auth.example/"},
              {"authorization_endpoint", "https://auth.example/authorize?tenant=x"},
              {"token_endpoint", "https://auth.example/oauth2/token"},
              {"registration_endpoint", "https://auth.example/oauth2/registration"},
              {"device_authorization_endpoint", "https://auth.example/oauth2/device"},
              {"grant_types_supported", {"authorization_code", "urn:ietf:params:oauth:grant-type:device_code"}},
              {"code_challenge_methods_supported", {"S256"}}};
}

// A scope is a list of tokens separated by spaces, and each token has to match as a whole. Reading
// accepts both the unstable MSC prefix that matrix_scope writes and the stable one a server may
// answer with.
TEST(OAuthScopes, BuildAndReadTheDeviceScope) {
  EXPECT_EQ(matrix_scope("ABC123"),
            "urn:matrix:org.matrix.msc2967.client:api:* urn:matrix:org.matrix.msc2967.client:device:ABC123");
  EXPECT_EQ(device_id_from_scope(matrix_scope("XY")), "XY");
  EXPECT_EQ(device_id_from_scope("openid urn:matrix:client:device:STABLE urn:matrix:client:api:*"), "STABLE");
  // The token ends right after "device:", so there is no id to return. The answer is nullopt and
  // not an empty string, which a caller could mistake for a device id.
  EXPECT_EQ(device_id_from_scope("urn:matrix:org.matrix.msc2967.client:device: openid"), std::nullopt);
  // Two spaces in a row are tolerated, but one extra character after the asterisk makes a
  // different token that grants nothing.
  EXPECT_TRUE(grants_api("openid  urn:matrix:client:api:*"));
  EXPECT_FALSE(grants_api("urn:matrix:org.matrix.msc2967.client:api:*x"));
}

TEST(OAuthPkce, ChallengeIsUnpaddedBase64UrlOfSha256) {
  // Computed independently: base64url(sha256("abc")) without padding.
  EXPECT_EQ(pkce_challenge("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  Pkce a = make_pkce(), b = make_pkce();
  // PKCE allows a verifier of 43 to 128 characters from the unreserved set. 64 lies inside that
  // range, and the search below looks for a character outside the set.
  EXPECT_EQ(a.verifier.size(), 64u);
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
  EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
            std::string::npos);
}

TEST(OAuthAuthorizationRequest, CarriesPkceStateAndTheDeviceScope) {
  auto meta = parse_metadata(metadata_doc());
  ASSERT_TRUE(meta.ok()) << meta.error().message;
  auto req = build_authorization_request(*meta, "cl 1", "raveda.quorvel.call.desktop:/oidc-callback", "DEV1");
  ASSERT_TRUE(req.ok()) << req.error().message;
  // The endpoint's own query is kept; ours follows it.
  ASSERT_EQ(req->url.rfind("https://auth.example/authorize?tenant=x&", 0), 0u) << req->url;
  auto q = query_params(req->url.substr(req->url.find('?') + 1));
  // Reads a parameter back in decoded form from whatever follows the first '?'. A value that was
  // not escaped when the URL was built, such as the client id with a space, would not compare
  // equal below.
  auto get = [&](std::string_view k) { return first_param(req->url.substr(req->url.find('?') + 1), k); };
  EXPECT_EQ(get("response_type"), "code");
  EXPECT_EQ(get("client_id"), "cl 1");
  EXPECT_EQ(get("redirect_uri"), "raveda.quorvel.call.desktop:/oidc-callback");
  EXPECT_EQ(get("scope"), matrix_scope("DEV1"));
  EXPECT_EQ(get("state"), req->state);
  // Only the hash travels in the URL. The verifier stays in the request object, because the later
  // code exchange has to present it to prove that the same client began the sign-in.
  EXPECT_EQ(get("code_challenge"), pkce_challenge(req->code_verifier));
  EXPECT_EQ(get("code_challenge_method"), "S256");
  EXPECT_EQ(req->url.find(req->code_verifier), std::string::npos) << "the verifier must stay private";

  // A random device id when none is given; servers without S256 are refused.
  auto other = build_authorization_request(*meta, "c", "x:/y");
  // Two requests from the same metadata must not share a state, since the state is what ties a
  // redirect to the one request that is pending.
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->device_id.size(), 10u);
  EXPECT_NE(other->state, req->state);
  Json plain = metadata_doc();
  // With "plain" as the only method, the S256 challenge could not be verified by the server, so no
  // URL is built at all.
  plain["code_challenge_methods_supported"] = {"plain"};
  EXPECT_FALSE(build_authorization_request(*parse_metadata(plain), "c", "x:/y").ok());
}

TEST(OAuthCallback, ReadsQueryOrFragmentFirstOccurrenceWins) {
  struct Case {
    std::string url;
    std::optional<std::string> code, state, error;
  };
  // The rows fix the decoding rules. "%2B" becomes a plus while a bare plus becomes a space; of
  // two states the first, s1, is kept; a query hides the fragment entirely, so the code behind '#'
  // is not read in the third row. A broken escape such as "%zz" stays as it is instead of failing
  // the parse.
  const Case cases[] = {
      {"raveda.quorvel.call.desktop:/oidc-callback?code=a%2Bb&state=s1&state=s2", "a+b", "s1", std::nullopt},
      {"raveda.quorvel.call.desktop:/oidc-callback#code=c&state=s", "c", "s", std::nullopt},
      {"x:/cb?state=s+t&error=access_denied#code=ignored", std::nullopt, "s t", "access_denied"},
      {"x:/cb", std::nullopt, std::nullopt, std::nullopt},
      {"x:/cb?code=%zz", "%zz", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    CallbackParams p = parse_callback(c.url);
    EXPECT_EQ(p.code, c.code) << c.url;
    EXPECT_EQ(p.state, c.state) << c.url;
    EXPECT_EQ(p.error, c.error) << c.url;
  }
}

TEST(OAuthFinishAuthorization, RefusesAForeignStateAndReportsServerErrors) {
  auto meta = *parse_metadata(metadata_doc());
  // Only the state and the redirect URI are filled in, as these are what a callback is compared
  // with. The three callbacks each miss something an exchange needs: the right state, an answer
  // without an error, and finally a code.
  AuthorizationRequest pending;
  pending.state = "good";
  pending.redirect_uri = "x:/cb";
  http::Client http;
  auto ctx = Context::background();
  auto wrong = finish_authorization(ctx, http, meta, "c", pending, "x:/cb?code=1&state=bad");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message.find("state"), std::string::npos);
  auto denied = finish_authorization(ctx, http, meta, "c", pending,
                                     "x:/cb?state=good&error=access_denied&error_description=no");
  ASSERT_FALSE(denied.ok());
  // The server's own error code is passed on as errcode, so a caller can tell a user's refusal
  // from a local failure without reading the message text.
  EXPECT_EQ(denied.error().errcode, "access_denied");
  EXPECT_FALSE(finish_authorization(ctx, http, meta, "c", pending, "x:/cb?state=good").ok());
}

// Each of these is refused before any code is exchanged (the error answers carry the state
// and would be reported as server errors if they got past the checks).
TEST(OAuthFinishAuthorization, RefusesOtherRedirectTargetsAndOtherIssuers) {
  auto meta = *parse_metadata(metadata_doc());
  AuthorizationRequest pending;
  pending.state = "good";
  pending.redirect_uri = "raveda.quorvel.call.desktop:/oidc-callback";
  http::Client http;
  auto ctx = Context::background();
  // Every URL below carries the right state and a server error. A callback that passes the
  // redirect and issuer checks therefore ends with errcode access_denied, and one that fails them
  // ends with a text naming the check, so the two outcomes can't be confused.
  const std::string tail = "?state=good&error=access_denied";
  // The scheme is compared without regard to case, but the path has to be equal: a longer path or
  // an added host after "//" is another target. An iss parameter is decoded and compared with the
  // issuer in the metadata, and an empty one counts as a mismatch, not as absent.
  struct Case {
    std::string url;
    std::string refusal;  // part of the text; "" for one that gets through to the error
  } cases[] = {
      {"raveda.quorvel.call.desktop:/oidc-callback" + tail, ""},
      {"RAVEDA.quorvel.call.desktop:/oidc-callback" + tail, ""},
      {"raveda.quorvel.call.desktop:/oidc-callback" + tail + "&iss=https%3A%2F%2Fauth.example%2F", ""},
      {"evil.example:/oidc-callback" + tail, "redirect URI"},
      {"raveda.quorvel.call.desktop:/other" + tail, "redirect URI"},
      {"raveda.quorvel.call.desktop:/oidc-callback/x" + tail, "redirect URI"},
      {"raveda.quorvel.call.desktop://evil.example/oidc-callback" + tail, "redirect URI"},
      {"raveda.quorvel.call.desktop:/oidc-callback" + tail + "&iss=https%3A%2F%2Fevil.example%2F", "iss"},
      {"raveda.quorvel.call.desktop:/oidc-callback" + tail + "&iss=", "iss"},
  };
  for (const auto& c : cases) {
    auto r = finish_authorization(ctx, http, meta, "c", pending, c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    if (c.refusal.empty())
      EXPECT_EQ(r.error().errcode, "access_denied") << c.url << ": " << r.error().message;
    else
      EXPECT_NE(r.error().message.find(c.refusal), std::string::npos) << c.url << ": " << r.error().message;
  }

  // A server that promises the parameter must send it.
  Json doc = metadata_doc();
  // Without this flag a missing iss is accepted, as the first row above shows. With it the same
  // callback is refused, because leaving the parameter out would otherwise skip the issuer check.
  doc["authorization_response_iss_parameter_supported"] = true;
  auto promising = *parse_metadata(doc);
  auto missing = finish_authorization(ctx, http, promising, "c", pending, "raveda.quorvel.call.desktop:/oidc-callback" + tail);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("iss"), std::string::npos);
}

TEST(OAuthMetadata, ValidatesEndpointsAndGrants) {
  auto meta = parse_metadata(metadata_doc());
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(meta->supports_grant(kGrantDeviceCode));
  // The answer comes from the server's list alone; a grant the list doesn't name is not supported,
  // however common it is.
  EXPECT_FALSE(meta->supports_grant("refresh_token"));

  Json insecure = metadata_doc();
  insecure["token_endpoint"] = "http://auth.example/token";
  EXPECT_FALSE(parse_metadata(insecure).ok());
  // Looks like loopback by its prefix, but the host is attacker.example (user info before '@').
  insecure["token_endpoint"] = "http://localhost:80@attacker.example/token";
  EXPECT_FALSE(parse_metadata(insecure).ok());
  Json missing = metadata_doc();
  // The authorization endpoint is required: without it the document is refused as a whole and not
  // accepted with an empty field.
  missing.erase("authorization_endpoint");
  EXPECT_FALSE(parse_metadata(missing).ok());
  Json no_grants = metadata_doc();
  // When the list is absent, the authorization code grant is assumed and the device code grant is
  // not, so the device flow needs a server that announces it.
  no_grants.erase("grant_types_supported");
  EXPECT_TRUE(parse_metadata(no_grants)->supports_grant("authorization_code"));
  EXPECT_FALSE(parse_metadata(no_grants)->supports_grant(kGrantDeviceCode));

  // Plain http passes only for a loopback host, whether written as a name, as IPv4 or as bracketed
  // IPv6, and with or without a port.
  for (std::string_view ok : {"https://a", "http://127.0.0.1:8080/x", "http://localhost/", "http://[::1]:1"})
    EXPECT_TRUE(acceptable_endpoint(ok)) << ok;
  // The host has to be parsed, not matched by its prefix: a name that merely begins with
  // "localhost" is remote. A private network address is not loopback, an https URL needs a host,
  // and user info is refused even on https.
  for (std::string_view bad : {"http://localhost.evil.com/", "ftp://a", "https://", "http://10.0.0.1/",
                               "http://localhost:80@attacker.example/token", "https://u:p@a/"})
    EXPECT_FALSE(acceptable_endpoint(bad)) << bad;
}

// Endpoints on plain http to a loopback host come only from a server asked on loopback: a
// remote homeserver's metadata may not send the sign-in to a port any local user could hold.
TEST(OAuthMetadata, PlainLoopbackEndpointsOnlyFromALoopbackServer) {
  Json local = metadata_doc();
  // Loopback http is judged together with the second argument, the server that was asked. The same
  // document passes for a loopback server, even one reached over https, and fails for a remote
  // one.
  local["token_endpoint"] = "http://127.0.0.1:8080/token";
  EXPECT_TRUE(parse_metadata(local, "http://127.0.0.1:8008").ok());
  EXPECT_TRUE(parse_metadata(local, "https://localhost:8448").ok());
  EXPECT_FALSE(parse_metadata(local, "https://matrix.corp.example").ok());
  EXPECT_FALSE(parse_metadata(local).ok()) << "no server named: https only";
  // The optional revocation endpoint falls under the same rule; being optional does not exempt it
  // from the check.
  Json revocation = metadata_doc();
  revocation["revocation_endpoint"] = "http://localhost/revoke";
  EXPECT_FALSE(parse_metadata(revocation, "https://matrix.corp.example").ok());
  EXPECT_TRUE(parse_metadata(metadata_doc(), "https://matrix.corp.example").ok());
}

TEST(OAuthRegistration, DocumentForDeviceAndCodeGrants) {
  ClientMetadata m;
  m.client_name = "Morvex Desktop";
  m.client_uri = "https://auth.example/";
  m.redirect_uris = {"raveda.quorvel.call.desktop:/oidc-callback"};
  // This flag puts the device code grant into the list. The comparison below covers order as well,
  // since JSON arrays are equal only when their elements match in sequence.
  m.device_code = true;
  auto doc = m.to_json();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["application_type"], "native");
  EXPECT_EQ((*doc)["grant_types"],
            Json({"authorization_code", "urn:ietf:params:oauth:grant-type:device_code", "refresh_token"}));
  EXPECT_EQ((*doc)["redirect_uris"], Json({"raveda.quorvel.call.desktop:/oidc-callback"}));
  EXPECT_EQ((*doc)["token_endpoint_auth_method"], "none");
  // A field that was not set is left out of the document, not sent as an empty string.
  EXPECT_FALSE(doc->contains("logo_uri"));

  m.redirect_uris = {"not a uri"};
  EXPECT_FALSE(m.to_json().ok());
  // The redirect URI is made valid again first, so that the empty client_uri is the only reason
  // left for the next refusal.
  m.redirect_uris = {"x:/y"};
  m.client_uri = "";
  EXPECT_FALSE(m.to_json().ok());
}

TEST(OAuthDocuments, TokenDeviceAndErrorBodies) {
  // Only the access token is given beyond the lifetime. A missing refresh token stays nullopt and
  // the type falls back to Bearer, while a token of the wrong JSON type fails the parse instead of
  // being converted.
  auto t = parse_token_response(Json{{"access_token", "a"}, {"expires_in", 30}});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->refresh_token, std::nullopt);
  EXPECT_EQ(t->token_type, "Bearer");
  EXPECT_FALSE(parse_token_response(Json{{"access_token", 5}}).ok());

  auto d = parse_device_authorization(Json{{"device_code", "d"}, {"user_code", "U"},
                                           {"verification_uri", "https://v"}, {"interval", 0}});
  ASSERT_TRUE(d.ok());
  // An interval of 0 that the server sent is kept as 0, while the absent lifetime becomes 600
  // seconds. A default replaces only what is missing here.
  EXPECT_EQ(d->interval.count(), 0);
  EXPECT_EQ(d->expires_in.count(), 600);
  EXPECT_FALSE(parse_device_authorization(Json{{"device_code", "d"}}).ok());

  Error e = oauth_http_error(400, R"({"error":"invalid_grant","error_description":"used"})");
  EXPECT_EQ(e.errcode, "invalid_grant");
  EXPECT_EQ(e.message, "invalid_grant: used (HTTP 400)");
  EXPECT_EQ(oauth_http_error(401, R"({"error":"invalid_client"})").message, "invalid_client (HTTP 401)");
  // A proxy's HTML page is no OAuth error document, so errcode stays empty and no caller can take
  // it for a code from the server.
  EXPECT_EQ(oauth_http_error(502, "<html>").errcode, "");
}

TEST(QrCodeData, RoundTripsAndRejectsMalformedCodes) {
  QrCodeData d;
  d.public_key.fill(7);
  d.rendezvous_url = "https://hs.example/_synapse/client/rendezvous/01ABC";
  auto bytes = d.to_bytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 6), "MATRIX");
  EXPECT_EQ((*bytes)[6], 0x02);
  EXPECT_EQ((*bytes)[7], 0x03);
  // Six bytes of prefix, one of version and one of mode make 8; the key adds 32 and two more bytes
  // precede the count of the URL. With this 51-character URL the code is 93 bytes long.
  EXPECT_EQ(bytes->size(), 8 + 32 + 2 + d.rendezvous_url.size());
  EXPECT_EQ(QrCodeData::from_bytes(*bytes).value(), d);

  QrCodeData r = d;
  // The other intent needs a server name, so encoding fails until one is set. The round trip then
  // has to bring back that extra field too.
  r.intent = QrIntent::Reciprocate;
  EXPECT_FALSE(r.to_bytes().ok()) << "a signed-in device's code names its server";
  r.server_name = "hs.example";
  EXPECT_EQ(QrCodeData::from_bytes(*r.to_bytes()).value(), r);

  // Each bad copy differs from the valid code in one respect, so every check is exercised by
  // itself. Both a byte too few and a byte too many are refused: the code has to end exactly where
  // its last field does.
  Bytes truncated(bytes->begin(), bytes->end() - 1);
  Bytes trailing = *bytes;
  trailing.push_back(0);
  Bytes version = *bytes;
  version[6] = 0x01;
  Bytes prefix = *bytes;
  prefix[0] = 'N';
  Bytes verification = *bytes;
  verification[7] = 0x00;  // a verification code's mode, not a sign-in intent
  for (const Bytes& bad : {truncated, trailing, version, prefix, verification, Bytes{}})
    EXPECT_FALSE(QrCodeData::from_bytes(bad).ok());
}

// The two ends of one channel. What one end seals, only the other can open, and each test takes
// its own pair because sealing and opening move the counters.
struct CipherPair {
  ChannelCipher initiator, recipient;
};

// Each call draws new random secrets, so two handshakes share no keys. The derive calls mirror
// each other: own secret, own public key, the peer's public key, and a flag that is true on just
// one side and gives each direction its own key.
CipherPair handshake() {
  // Keys through the channel's own derivation: both sides derive from each other's public key.
  std::array<uint8_t, 32> si{}, sr{};
  Bytes a = random_bytes(32), b = random_bytes(32);
  std::copy(a.begin(), a.end(), si.begin());
  std::copy(b.begin(), b.end(), sr.begin());
  PublicKey pi = public_key_of(si), pr = public_key_of(sr);
  return {ChannelCipher::derive(si, pi, pr, true).value(), ChannelCipher::derive(sr, pr, pi, false).value()};
}

TEST(QrSecureChannel, BothSidesAgreeAndEveryMessageOpensOnceInOrder) {
  CipherPair p = handshake();
  EXPECT_EQ(p.initiator.check_code(), p.recipient.check_code());
  // The code is a number from 0 to 99, short enough for a person to read on one device and type on
  // the other.
  EXPECT_LT(p.initiator.check_code(), 100);

  // Both messages are sealed before any is opened, so that the second can be offered first. The
  // recipient still expects number one and refuses it.
  std::string m1 = p.initiator.seal("hello"), m2 = p.initiator.seal("again");
  EXPECT_NE(m1, m2) << "the counter nonce differs per message";
  EXPECT_FALSE(p.recipient.open(m2).ok()) << "out of order";
  // A failed open does not advance the counter: the right message still opens.
  EXPECT_EQ(p.recipient.open(m1).value(), "hello");
  EXPECT_FALSE(p.recipient.open(m1).ok()) << "replay";
  EXPECT_EQ(p.recipient.open(m2).value(), "again");

  // Each direction has its own key: a side cannot open its own messages.
  std::string back = p.recipient.seal("ok");
  EXPECT_FALSE(p.recipient.open(back).ok());
  EXPECT_EQ(p.initiator.open(back).value(), "ok");

  // This is the third message and the recipient has opened two, so the counters agree and only the
  // changed character can make it fail. The swap picks 'B' where an 'A' stood, which guarantees a
  // change.
  std::string tampered = p.initiator.seal("x");
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(p.recipient.open(tampered).ok());
  EXPECT_FALSE(p.recipient.open("not base64!").ok());
}

TEST(QrSecureChannel, AStrangerGetsOtherKeysAndOtherCheckCodes) {
  CipherPair p = handshake();
  CipherPair q = handshake();
  // It is the first message of one channel offered to a recipient that also expects its first, so
  // the counters match and the refusal comes from the keys alone.
  std::string m = p.initiator.seal("secret");
  EXPECT_FALSE(q.recipient.open(m).ok());
}

// The ephemeral private key and the channel keys do not stay behind in memory: a move leaves
// zeros in the source, and destruction zeroes the storage.
TEST(QrSecureChannel, SecretsAreWipedOnMoveAndDestruction) {
  EphemeralSecret a = EphemeralSecret::generate();
  ASSERT_FALSE(a.empty());
  // A copy, taken before the move, because the source reads as zeros afterwards.
  const auto original = a.bytes();
  EphemeralSecret b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.bytes(), (std::array<uint8_t, 32>{}));
  EXPECT_EQ(b.bytes(), original);
  EphemeralSecret c;
  // Move assignment is a path of its own beside move construction and has to clear its source as
  // well.
  c = std::move(b);
  EXPECT_EQ(b.bytes(), (std::array<uint8_t, 32>{}));
  EXPECT_EQ(c.bytes(), original);

  // The object is built in a raw buffer so that its bytes can still be looked at once it is gone.
  // The buffer needs the type's alignment for placement new.
  alignas(EphemeralSecret) unsigned char storage[sizeof(EphemeralSecret)];
  auto* placed = new (storage) EphemeralSecret(std::move(c));
  ASSERT_FALSE(placed->empty());
  // The buffer is a plain byte array, so nothing else runs this destructor; the explicit call is
  // what triggers the wipe.
  placed->~EphemeralSecret();
  // The key bytes are the object's first member.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(storage[i], 0) << "destroyed key left in memory";

  CipherPair p = handshake();
  // The move has to carry the keys along and not just clear the source: the recipient, which was
  // not touched, still opens what the new owner seals.
  ChannelCipher moved = std::move(p.initiator);
  EXPECT_TRUE(p.initiator.wiped());
  EXPECT_FALSE(moved.wiped());
  EXPECT_EQ(p.recipient.open(moved.seal("still works")).value(), "still works");
}

TEST(QrCheckCode, SendsOnceAndFailsWhenNobodyWaits) {
  auto [tx, rx] = rt::Oneshot<uint8_t>::channel();
  CheckCodeSender sender(std::move(tx));
  ASSERT_TRUE(sender.send(7).ok());
  EXPECT_EQ(rx.recv(Context::background()).value(), 7);
  // The sender is used up by its first send. The second is an error of its own, distinct from the
  // one for a receiver that has gone.
  auto again = sender.send(8);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "check code already sent.");

  auto [tx2, rx2] = rt::Oneshot<uint8_t>::channel();
  { auto gone = std::move(rx2); }
  // The receiver was moved into an inner scope and destroyed there, so this sender has nobody to
  // deliver to and must report that instead of succeeding silently.
  CheckCodeSender orphan(std::move(tx2));
  auto lost = orphan.send(1);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message, "check code cannot be sent.");
}

}  // namespace
}  // namespace mvx::matrix::oauth
