// Fuzz target: what the servers of a sign-in answer before anyone is signed in, and what the
// other device sends in a QR sign-in. The first byte picks the reader, the rest is its input:
//   0  the authorization server's metadata document;
//   1  a device authorization answer;
//   2  a token endpoint answer (a status, then the body: "201 {...}"), read as a token answer,
//      as a device-code poll and as an OAuth error;
//   3  a client registration answer ("201 {...}");
//   4  a /.well-known/matrix/client file and a /versions answer;
//   5  a message of the other device over the secure channel: what its type says
//      ("m.login.protocols", "m.login.secrets", a refusal);
//   6  the first message of the device that scanned the code, "$SEALED" standing for the sealed
//      "MATRIX_QR_CODE_LOGIN_INITIATE" of an initiator in the process and "$KEY" for its
//      public key.
// Checks: nothing crashes or throws; every endpoint of accepted metadata, and an accepted
// homeserver base URL, is https or loopback http without user info, and the base URL ends in
// no '/'; a grant is supported as the list says; an accepted device authorization has a
// positive lifetime and an interval of zero or more; the tokens of a 2xx answer never show in
// the message of the error that refuses it; a poll answer outside 2xx is an outcome only for an OAuth error body, and its
// state is the one its error names; the secure channel's first message opens only when it is
// the initiator's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz/fuzz_reached.h"
#include "platform/http/url.h"
#include "platform/matrix/discovery.h"
#include "platform/matrix/oauth/device_grant.h"
#include "platform/matrix/oauth/encoding.h"
#include "platform/matrix/oauth/metadata.h"
#include "platform/matrix/oauth/qr/qr_login.h"
#include "platform/matrix/oauth/qr/secure_channel.h"
#include "platform/matrix/oauth/registration.h"
#include "platform/matrix/oauth/tokens.h"

namespace {

using namespace mvx;
using namespace mvx::matrix;
using namespace mvx::matrix::oauth;

const mvx::testutil::fuzz::MustReach kMetadata("metadata accepted");
const mvx::testutil::fuzz::MustReach kDeviceAuthorization("a device authorization accepted");
const mvx::testutil::fuzz::MustReach kTokens("tokens read from an answer");
const mvx::testutil::fuzz::MustReach kPollOutcome("a poll answer read as an outcome other than tokens");
const mvx::testutil::fuzz::MustReach kRegistration("a client registration read");
const mvx::testutil::fuzz::MustReach kWellKnown("a homeserver base URL accepted");
const mvx::testutil::fuzz::MustReach kOffer("a protocols offer with the device grant read");
const mvx::testutil::fuzz::MustReach kSecrets("a secrets bundle with keys read");
const mvx::testutil::fuzz::MustReach kChannelOpened("the first message of the channel opened");

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "sign-in answers fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

bool acceptable_or_absent(const std::optional<std::string>& url) { return !url || acceptable_endpoint(*url); }

void metadata(const Json& doc) {
  auto m = parse_metadata(doc);
  if (!m.ok()) return;
  if (!acceptable_endpoint(m->authorization_endpoint) || !acceptable_endpoint(m->token_endpoint) ||
      !acceptable_or_absent(m->registration_endpoint) || !acceptable_or_absent(m->device_authorization_endpoint) ||
      !acceptable_or_absent(m->revocation_endpoint))
    fail("metadata", "an endpoint accepted that is neither https nor loopback http");
  for (const auto& g : m->grant_types_supported)
    if (!m->supports_grant(g)) fail("metadata", "a listed grant is not supported: " + g);
  const auto& grants = m->grant_types_supported;
  if (!grants.empty() && std::find(grants.begin(), grants.end(), "$not listed$") == grants.end() &&
      m->supports_grant("$not listed$"))
    fail("metadata", "a grant supported that is not listed");
  kMetadata.hit();
}

void device_authorization(const Json& body) {
  auto a = parse_device_authorization(body);
  if (!a.ok()) return;
  if (a->expires_in.count() <= 0 || a->interval.count() < 0) fail("device grant", "a lifetime or interval out of range");
  if (a->device_code != string_member(body, "device_code") || a->user_code != string_member(body, "user_code") ||
      a->verification_uri != string_member(body, "verification_uri"))
    fail("device grant", "the codes read are not the answer's");
  kDeviceAuthorization.hit();
}

// "STATUS BODY": the status (200 when it does not read) and the rest.
std::pair<long, std::string> status_and_body(const std::string& text) {
  const size_t space = text.find(' ');
  const std::string head = text.substr(0, space);
  if (head.empty() || head.size() > 3 || head.find_first_not_of("0123456789") != std::string::npos) return {200, text};
  return {std::stol(head), space == std::string::npos ? std::string() : text.substr(space + 1)};
}

// The token texts of a body, to look for in error messages: those of the tokens' own form
// ("mat_…", "mar_…"), which no fixed text of an error contains.
std::vector<std::string> tokens_in(const std::string& body) {
  std::vector<std::string> out;
  auto json = parse_json(body, "fuzz");
  if (!json || !json->is_object()) return out;
  for (const char* name : {"access_token", "refresh_token"})
    if (auto t = string_member(*json, name); t && (t->starts_with("mat_") || t->starts_with("mar_"))) out.push_back(*t);
  return out;
}

void no_token_in(const Error& e, const std::vector<std::string>& tokens) {
  for (const auto& t : tokens)
    if (e.message.find(t) != std::string::npos) fail("tokens", "a token shows in an error message");
}

void token_answer(const std::string& text) {
  auto [status, body] = status_and_body(text);
  const auto tokens = tokens_in(body);
  if (auto json = parse_json(body, "fuzz")) {
    auto read = parse_token_response(*json);
    if (read.ok()) {
      if (read->token_type.empty() && !json->contains("token_type")) fail("tokens", "no token type");
      kTokens.hit();
    } else {
      no_token_in(read.error(), tokens);
    }
  }
  auto poll = read_device_poll(status, body);
  const bool success = status >= 200 && status <= 299;
  const auto oauth_error = parse_oauth_error(body);
  if (!poll.ok()) {
    if (success) no_token_in(poll.error(), tokens);
    if (!success && oauth_error) fail("poll", "an OAuth error body read as a failure, not an outcome");
  } else if (success) {
    if (poll->state != DevicePoll::State::Tokens || !poll->tokens) fail("poll", "a 2xx answer read as no tokens");
  } else {
    if (!oauth_error || poll->error != oauth_error->error) fail("poll", "an outcome read from no OAuth error");
    const std::string& e = poll->error;
    const auto want = e == "authorization_pending" ? DevicePoll::State::Pending
                      : e == "slow_down"           ? DevicePoll::State::SlowDown
                      : e == "access_denied"       ? DevicePoll::State::Denied
                      : e == "expired_token"       ? DevicePoll::State::Expired
                                                   : DevicePoll::State::Refused;
    if (poll->state != want) fail("poll", "an outcome other than its error names: " + e);
    kPollOutcome.hit();
  }
}

void registration(const std::string& text) {
  auto [status, body] = status_and_body(text);
  auto reg = read_registration(status, body);
  if (!reg.ok()) return;
  if (status < 200 || status > 299) fail("registration", "a refusal read as a registration");
  if (string_member(reg->raw, "client_id") != reg->client_id) fail("registration", "a client id other than the answer's");
  kRegistration.hit();
}

void discovery(const Json& doc) {
  if (auto wk = parse_client_well_known(doc); wk.ok()) {
    const std::string& base = wk->homeserver_base_url;
    if (base.empty() || base.back() == '/') fail("well-known", "a base URL that ends in '/'");
    if (!http::insecure_url_reason(base).empty() || !acceptable_endpoint(base))
      fail("well-known", "a base URL accepted that is neither https nor loopback http");
    kWellKnown.hit();
  }
  if (auto v = parse_server_versions(doc); v.ok()) {
    for (const auto& version : v->versions)
      if (!v->supports(version)) fail("versions", "a listed version is not supported");
    for (const auto& [name, on] : v->unstable_features)
      if (v->feature(name) != on) fail("versions", "a feature read other than announced");
  }
}

void login_message(const Json& m) {
  for (std::string_view wanted : {qr_message::kProtocols, qr_message::kSecrets, qr_message::kProtocolAccepted}) {
    auto got = expect_message(m, wanted);
    const auto type = m.is_object() ? string_member(m, "type") : std::nullopt;
    if (got.ok() != (type && *type == wanted)) fail("qr message", "a message taken for another type");
  }
  const auto offer = read_protocols_offer(m);
  if (!offer.homeserver.empty() && offer.homeserver.back() == '/') fail("qr offer", "a homeserver that ends in '/'");
  if (offer.device_grant) kOffer.hit();
  const auto bundle = read_secrets_bundle(m);
  if (bundle.master_key || bundle.self_signing_key || bundle.user_signing_key) kSecrets.hit();
  if (bundle.backup && !bundle.backup->is_object()) fail("qr secrets", "a backup that is not an object");
}

void first_message(std::string text) {
  static const EphemeralSecret ours = EphemeralSecret::generate();
  static const EphemeralSecret theirs = EphemeralSecret::generate();
  const PublicKey our_public = public_key_of(ours.bytes());
  const PublicKey their_public = public_key_of(theirs.bytes());
  auto initiator = ChannelCipher::derive(theirs.bytes(), their_public, our_public, true);
  if (!initiator.ok()) fail("qr channel", "no initiator keys");
  const std::string sealed = initiator->seal("MATRIX_QR_CODE_LOGIN_INITIATE");
  const std::string key = base64_encode(their_public.data(), their_public.size(), Base64::StandardUnpadded);
  const bool genuine = text == "$SEALED|$KEY";
  for (size_t at = text.find("$SEALED"); at != std::string::npos; at = text.find("$SEALED", at + sealed.size()))
    text.replace(at, 7, sealed);
  for (size_t at = text.find("$KEY"); at != std::string::npos; at = text.find("$KEY", at + key.size()))
    text.replace(at, 4, key);
  auto first = read_first_message(text);
  if (!first) {
    if (genuine) fail("qr channel", "the initiator's first message does not read");
    return;
  }
  auto recipient = ChannelCipher::derive(ours.bytes(), our_public, first->public_key, false);
  if (!recipient.ok()) return;
  auto opened = recipient->open(first->sealed);
  if (genuine && (!opened.ok() || *opened != "MATRIX_QR_CODE_LOGIN_INITIATE"))
    fail("qr channel", "the initiator's first message does not open");
  if (opened.ok()) {
    if (first->public_key != their_public) fail("qr channel", "a first message opened under another key");
    kChannelOpened.hit();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 7) {
      case 2: token_answer(text); return 0;
      case 3: registration(text); return 0;
      case 6: first_message(text); return 0;
      default: break;
    }
    auto json = parse_json(text, "fuzz input");
    if (!json) return 0;
    switch (data[0] % 7) {
      case 0: metadata(*json); break;
      case 1: device_authorization(*json); break;
      case 4: discovery(*json); break;
      case 5: login_message(*json); break;
      default: break;
    }
  } catch (const std::exception& e) {
    fail("threw", e.what());
  }
  return 0;
}
