// phone_login_start / phone_login_verify (with the sticky device) and the QR sign-in from a
// signed-in device (msc4108_begin, msc4108_check_code and the "msc-*" events), through the
// dispatcher, against the auth stand-in and the delegated Synapse.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "platform/runtime/task.h"
#include "session/neighbours.h"
#include "session/unfinished_wipes.h"
#include "session/signin/msc4108.h"
#include "session/signin/phone.h"
#include "session/signin/support/qr_counterpart.h"
#include "session/signin/support/signin_fixture.h"
#include "support/refused_origins.h"
#include "support/wait_until.h"

namespace mvx::session::signintest {
namespace {

using nlohmann::json;
namespace nb = neighbours;

// Reads a whole file as bytes, with no newline translation. A file that cannot be opened gives an
// empty string, so a comparison with the expected text fails instead of throwing.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps overwriting the result, so the latest matching request wins. With no match it returns JSON
// null, whose dump is "null"; a caller that polls can search that text without a special case.
json last_json(const json& requests, const std::string& path) {
  json out;
  for (const auto& r : requests)
    if (r["path"] == path && r.contains("json")) out = r["json"];
  return out;
}

class PhoneSignIn : public SigninTest {
 protected:
  // A phone number of a new user whose right code is "4242".
  std::string new_phone(const std::string& user, json extra = json::object()) {
    std::string phone = "+7999" + std::to_string(std::rand() % 10000000);
    EXPECT_TRUE(stack->add_phone_user(phone, user, "4242", extra).ok());
    return phone;
  }
  // The phone is padded with spaces on purpose, so every test that starts here also depends on
  // trimming. A failed start returns an empty reference, which lets the test go on to a readable
  // failure instead of reading a missing key.
  std::string start(const std::string& phone) {
    auto a = call("phone_login_start", {{"phone", "  " + phone + " "}});
    EXPECT_TRUE(a.ok) << a.error();
    return a.ok ? a.value["verificationRef"].get<std::string>() : "";
  }
  // Without a name, deviceName is sent as an explicit JSON null, the form the command takes for
  // "not given".
  testutil::Answer verify(const std::string& ref, const std::string& code, json name = nullptr) {
    return call("phone_login_verify", {{"verificationRef", ref}, {"code", code}, {"deviceName", name}});
  }
};

TEST_F(PhoneSignIn, StartAnswersAndErrors) {
  const std::string user = testutil::unique_localpart("ph");
  const std::string phone = new_phone(user);
  ASSERT_TRUE(stack->clear_requests().ok());
  auto a = call("phone_login_start", {{"phone", "\u00a0 " + phone + "\t"}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(last_json(*stack->requests(), "/v1/auth/phone/login/start"), json({{"phone", phone}}))
      << "sent trimmed of Unicode white space";
  EXPECT_EQ(a.value["codeLength"], 4);
  // The keys are compared in sequence, so the order of the fields in the answer is part of what is
  // fixed here, not just their presence.
  std::vector<std::string> keys;
  for (auto& [k, v] : a.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"verificationRef", "expiresIn", "resendAfter", "phoneMasked", "codeLength"}));

  struct Case {
    json fault;
    bool ok;
    std::string expected;  // the DTO as JSON text, or the error
  };
  // Values from the backend are brought into range before they reach the answer. A lifetime of
  // 7200 is cut to 3600, -5 becomes 600, a resend delay that is missing or a string becomes 30,
  // and a code length of 0 becomes null. Of the statuses only 200 counts as success, so 201 fails
  // despite its valid body. On 429 a message from the server replaces the standard text, and the
  // hint about the wait with it.
  const Case cases[] = {
      {{{"status", 200}, {"body", {{"verification_ref", "r"}, {"expires_in", 7200}, {"code_length", 0}}}}, true,
       R"({"verificationRef":"r","expiresIn":3600,"resendAfter":30,"phoneMasked":"","codeLength":null})"},
      {{{"status", 200}, {"body", {{"verification_ref", "r"}, {"expires_in", -5}, {"resend_after", "9"},
                                   {"phone_masked", "+7 ***"}, {"code_length", 6}}}},
       true, R"({"verificationRef":"r","expiresIn":600,"resendAfter":30,"phoneMasked":"+7 ***","codeLength":6})"},
      {{{"status", 201}, {"body", {{"verification_ref", "r"}}}}, false, "Не удалось отправить код. Попробуйте позже."},
      {{{"status", 429}, {"body", {{"retry_after", 42}}}}, false,
       "Не удалось отправить код. Попробуйте позже. Повторите через 42 с."},
      {{{"status", 429}, {"body", {{"retry_after", 42}, {"message", "Слишком часто"}}}}, false, "Слишком часто"},
      {{{"status", 200}, {"raw", "<html>login</html>"}}, false,
       "неожиданный ответ сервера входа (HTTP 200, не JSON). Возможно, корпоративная сеть/прокси перехватывает "
       "127.0.0.1."},
  };
  for (const auto& c : cases) {
    json rule = c.fault;
    rule["path"] = "/v1/auth/phone/login/start";
    // One use per fault: it is spent by the call that follows, so no row leaks into the next one.
    rule["count"] = 1;
    ASSERT_TRUE(stack->add_fault(rule).ok());
    auto r = call("phone_login_start", {{"phone", phone}});
    EXPECT_EQ(r.ok, c.ok) << c.fault.dump();
    EXPECT_EQ(c.ok ? r.value.dump() : r.error(), c.expected);
  }
}

TEST_F(PhoneSignIn, TheCodeGoesOnlyToAMailOriginThatPassesTheCredentialRule) {
  const std::string phone = new_phone(testutil::unique_localpart("origin"));
  const std::string good = stack->standin_url;
  const std::string hostport = good.substr(good.find("://") + 3);
  auto origins = testutil::refused_origins(hostport);
  origins.push_back(good + "/v1");  // an origin, not a base with a path
  ASSERT_TRUE(stack->clear_requests().ok());
  for (const auto& origin : origins) {
    // Start and verify are both called under each origin, because each of them sends something
    // sensitive, the phone or the code. The error has to name the setting, so that it cannot pass
    // for a network failure.
    auto s = settings::current();
    s.mail_origin = origin;
    settings::set_current(s);
    auto a = call("phone_login_start", {{"phone", phone}});
    EXPECT_TRUE(a.error().starts_with("mailOrigin: ")) << origin << ": " << a.error();
    a = call("phone_login_verify", {{"verificationRef", "r"}, {"code", "4242"}, {"deviceName", nullptr}});
    EXPECT_TRUE(a.error().starts_with("mailOrigin: ")) << origin << ": " << a.error();
  }
  // An error alone would not show that nothing was sent first. The empty log does.
  EXPECT_TRUE(stack->requests()->empty()) << stack->requests()->dump();
}

TEST_F(PhoneSignIn, AWrongCodeLeavesTheRunningSessionAlone) {
  const std::string first = testutil::unique_localpart("live");
  device_grant_sign_in(first);
  // The epoch and the nonce are taken before the phone flow starts, so neither the start nor the
  // failed verify may change them. Moving the epoch would cut off the session that is still in
  // use.
  const uint64_t epoch = current_auth_epoch();
  const uint64_t before = nonce();
  ASSERT_TRUE(persister_running());

  const std::string phone = new_phone(testutil::unique_localpart("other"));
  const std::string ref = start(phone);
  auto wrong = verify(ref, "0000");
  EXPECT_EQ(wrong.error(), "Неверный код");
  EXPECT_EQ(current_auth_epoch(), epoch) << "a wrong code must not move the session epoch";
  EXPECT_EQ(nonce(), before);
  EXPECT_TRUE(persister_running()) << "the live session keeps re-persisting its tokens";
  // A rejected code must also leave this flag down, since the signed-in user keeps working as
  // before.
  EXPECT_FALSE(neighbours::MINIAPP_BLOCKED.load());
  EXPECT_EQ(signed_in_user(), stack->user_id(first));
}

TEST_F(PhoneSignIn, SignsInAndReusesTheStickyDeviceOfTheSameUser) {
  const std::string user = testutil::unique_localpart("sticky");
  const std::string phone = new_phone(user);
  ASSERT_TRUE(stack->clear_requests().ok());
  // Both the code and the device name are passed with spaces around them; the request body checked
  // below must hold them trimmed.
  auto ok = verify(start(phone), " 4242 ", "  Рабочий ноутбук ");
  ASSERT_TRUE(ok.ok) << ok.error();
  EXPECT_EQ(signed_in_user(), stack->user_id(user));
  json body = last_json(*stack->requests(), "/v1/auth/phone/login/verify");
  EXPECT_EQ(body["code"], "4242");
  EXPECT_EQ(body["device_name"], "Рабочий ноутбук");
  EXPECT_FALSE(body.contains("device_id")) << "no sticky device yet";
  auto ids = client_ids(state());
  const std::string device = ids.first;
  // The whole text is compared. The file stores the device together with its user, and that
  // pairing is what later tells a returning user from a different one.
  EXPECT_EQ(read_text(phone_device_path(data())),
            R"({"device_id":")" + device + R"(","user_id":")" + stack->user_id(user) + R"("})");
  EXPECT_TRUE(kc->peek(storecrypto::kSessionAccount).has_value());

  // Again, same user: the backend is asked for the same device and the store is kept.
  {
    // A foreign file dropped into the store directory shows what happens to it: it survives only
    // if the directory is kept, not wiped and created anew.
    std::ofstream mark(store_dir_path(data()) / "kept.mark");
    mark << "1";
  }
  // Cleared again, so that the body read next belongs to the second verify, which must ask for the
  // device id the first sign-in left behind.
  ASSERT_TRUE(stack->clear_requests().ok());
  auto again = verify(start(phone), "4242");
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(last_json(*stack->requests(), "/v1/auth/phone/login/verify")["device_id"], device);
  EXPECT_EQ(client_ids(state()).first, device);
  EXPECT_TRUE(std::filesystem::exists(store_dir_path(data()) / "kept.mark")) << "the device's store survives";
}

TEST_F(PhoneSignIn, AnotherUserOnTheStickyDeviceIdStartsFromAnEmptyStore) {
  const std::string alice = testutil::unique_localpart("alice");
  const std::string alice_phone = new_phone(alice);
  ASSERT_TRUE(verify(start(alice_phone), "4242").ok);
  const std::string device = client_ids(state()).first;
  {
    // The same marker trick with the opposite expectation: here the store directory has to be
    // emptied.
    std::ofstream mark(store_dir_path(data()) / "alice.mark");
    mark << "1";
  }
  // The mail cache of the previous user.
  const auto alice_mail = neighbours::mail_cache_path(data(), stack->user_id(alice));
  { std::ofstream(alice_mail) << "x"; }

  // Bob's number: the backend hands out the device id it was asked for (Alice's sticky one),
  // but the identity that signs in is Bob's.
  const std::string bob = testutil::unique_localpart("bob");
  auto b = verify(start(new_phone(bob)), "4242");
  ASSERT_TRUE(b.ok) << b.error();
  // The device id alone cannot decide whether the store may be kept, because it is the same for
  // both users here. The user id has to be compared too.
  EXPECT_EQ(client_ids(state()), std::make_pair(device, stack->user_id(bob)));
  EXPECT_FALSE(std::filesystem::exists(store_dir_path(data()) / "alice.mark")) << "Alice's store must not serve Bob";
  EXPECT_FALSE(std::filesystem::exists(alice_mail)) << "the previous user's mail cache is wiped";
  // The sticky record now names the new user, so the next sign-in is measured against him and not
  // against the previous one.
  EXPECT_NE(read_text(phone_device_path(data())).find(stack->user_id(bob)), std::string::npos);
}

// A fresh process finds another user's local files and the marker of their unfinished wipe:
// the sign-in of a new user removes them before it answers.
TEST_F(PhoneSignIn, ASignInFinishesTheWipeAnEarlierRunLeftUnfinished) {
  // This user belongs to another homeserver and never signs in here, so only the marker file can
  // lead the sign-in to these files.
  const std::string earlier = "@alice:unfinished.example";
  const auto attach = nb::mail_attach_dir(data(), earlier);
  testutil::write_file(nb::mail_cache_path(data(), earlier), "mail");
  testutil::write_file(nb::secure_kv_path(data(), earlier), "kv");
  // A nested folder with a file in it checks that the attachment folder is removed with all its
  // contents, not just the files at its top level.
  make_dirs(attach / "open-tmp");
  testutil::write_file(attach / "open-tmp" / "plain.pdf", "plain bytes");
  testutil::write_file(attach / "sealed.bin", "sealed");
  // The marker lists the users whose wipe is still owed. It has to disappear along with the files,
  // or the next run would repeat the work.
  testutil::write_file(unfinished_wipes_path(data()), json({{"users", {earlier}}}).dump());

  const std::string user = testutil::unique_localpart("phwipe");
  auto v = verify(start(new_phone(user)), "4242");
  ASSERT_TRUE(v.ok) << v.error();
  EXPECT_EQ(signed_in_user(), stack->user_id(user));
  EXPECT_FALSE(exists_now(nb::mail_cache_path(data(), earlier)));
  EXPECT_FALSE(exists_now(nb::secure_kv_path(data(), earlier)));
  EXPECT_FALSE(exists_now(attach));
  EXPECT_FALSE(exists_now(unfinished_wipes_path(data())));
}

// A wipe that still cannot finish, of the very user who signs in again: that user's files are
// the running session's now, and no later start-up, logout or reset may wipe them for it.
TEST_F(PhoneSignIn, SigningInAgainDropsTheUsersOwnUnfinishedWipe) {
  const std::string user = testutil::unique_localpart("phagain");
  const auto kv = nb::secure_kv_path(data(), stack->user_id(user));
  make_dirs(kv / "busy");  // a folder in the file's place: the wipe cannot remove it
  testutil::write_file(unfinished_wipes_path(data()), json({{"users", {stack->user_id(user)}}}).dump());
  auto v = verify(start(new_phone(user)), "4242");
  ASSERT_TRUE(v.ok) << v.error();
  EXPECT_TRUE(exists_now(kv / "busy")) << "the wipe was tried and could not finish";
  // The entry is dropped although the folder is still there. Success of the wipe is not the
  // condition; signing in as that same user is.
  EXPECT_FALSE(exists_now(unfinished_wipes_path(data())));
}

TEST_F(PhoneSignIn, AnOvertakenVerifyStops) {
  const std::string slow_user = testutil::unique_localpart("slow");
  const std::string fast_user = testutil::unique_localpart("fast");
  // Both references are fetched up front, so after this point only the two verify calls compete.
  const std::string slow_ref = start(new_phone(slow_user));
  const std::string fast_ref = start(new_phone(fast_user));
  // The delay applies to one request only. The slow verify has to take it, which is why the fast
  // one is not sent before the slow one has been seen; otherwise the fast call could be the one
  // held back.
  ASSERT_TRUE(stack->add_fault({{"path", "/v1/auth/phone/login/verify"}, {"delay_ms", 1500}, {"count", 1}}).ok());
  ASSERT_TRUE(stack->clear_requests().ok());
  // Started without waiting for its answer, so that this thread is free to overtake it. The answer
  // is collected after the fast sign-in has finished.
  auto slow = h->start("phone_login_verify", {{"verificationRef", slow_ref}, {"code", "4242"}});
  // The slow verify reached the stand-in, which holds it.
  ASSERT_TRUE(testutil::wait_until([&] {
    auto seen = stack->requests();
    return seen.ok() && last_json(*seen, "/v1/auth/phone/login/verify").dump().find(slow_ref) != std::string::npos;
  }, std::chrono::seconds(60), std::chrono::milliseconds(20))) << "the slow verify never came";
  auto fast = verify(fast_ref, "4242");
  ASSERT_TRUE(fast.ok) << fast.error();
  auto slow_answer = slow.get();
  ASSERT_FALSE(slow_answer.ok);
  // The overtaken verify's device cannot be logged out on this homeserver (it has no logout
  // API of its own): the answer says so after its reason.
  EXPECT_EQ(slow_answer.error().rfind("вход перезапущен — повторите", 0), 0u) << slow_answer.error();
  EXPECT_NE(slow_answer.error().find(signin::kDeviceLeft), std::string::npos) << slow_answer.error();
  // The late answer must not replace the newer session: the user of the fast verify stays signed
  // in.
  EXPECT_EQ(signed_in_user(), stack->user_id(fast_user));
}

TEST_F(PhoneSignIn, APersistFailureIsReported) {
  const std::string user = testutil::unique_localpart("nokc");
  const std::string ref = start(new_phone(user));
  // The store key is created while the keychain still works, so the denial below hits the saving
  // of the session and not the opening of the store.
  ASSERT_TRUE(storecrypto::get_or_create_store_key().ok());  // the store can still be opened
  kc->set_mode(keychain::FakeKeychain::Mode::Denied);
  auto a = verify(ref, "4242");
  // Restored before the checks, so that a failing one cannot leave the keychain denied for
  // whatever runs afterwards.
  kc->set_mode(keychain::FakeKeychain::Mode::Available);
  EXPECT_FALSE(a.ok) << "a session that cannot be stored is not a successful sign-in";
  EXPECT_NE(a.error().find("keychain"), std::string::npos) << a.error();
  // The nonce is still 0, as it is when no session was ever set up, so the failure left no
  // half-made sign-in behind.
  EXPECT_EQ(nonce(), 0u);
}

// Plays both devices of the QR sign-in: the app under test is driven through its commands and
// events, and a counterpart task acts as the device that is already signed in. The two run at the
// same time, because each waits for the other.
class QrFromSignedInDevice : public SigninTest {
 protected:
  // The base set-up goes first, then the observer that hands over the raw QR bytes. It fulfils a
  // promise, which can be done once, so a test may begin one QR sign-in only.
  void SetUp() override {
    SigninTest::SetUp();
    signin::set_qr_data_observer([this](const std::vector<uint8_t>& d) { qr_data.set_value(d); });
  }

  // Keeps just the events of this flow, in the order they were emitted, so other traffic on the
  // shell does not disturb the comparisons.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : h->shell.events())
      if (e.event.rfind("msc-", 0) == 0) out.push_back(e.event);
    return out;
  }
  // The events carry the QR code and the outcome of a sign-in, so each of them has to be addressed
  // to the main window.
  void expect_main_only() {
    for (const auto& e : h->shell.events())
      if (e.event.rfind("msc-", 0) == 0) {
        EXPECT_EQ(e.target, "main") << e.event;
      }
  }

  // Starts the QR sign-in and the signed-in counterpart; the check code the counterpart shows
  // goes through `type_code` into msc4108_check_code.
  void run(const testutil::QrCounterpartOptions& opts, std::function<uint8_t(uint8_t)> type_code) {
    // The bytes come from the observer because the event carries only a drawn SVG, which the
    // counterpart could not read without decoding an image.
    auto begin = call("msc4108_begin");
    ASSERT_TRUE(begin.ok) << begin.error();
    auto data = qr_data.get_future();
    ASSERT_EQ(data.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto bytes = data.get();
    std::promise<uint8_t> shown;
    auto shown_code = shown.get_future();
    // A task of its own, since the counterpart blocks until the code it shows has been typed on
    // this side. The callback refers to a local promise, and the wait on its future below keeps
    // this function from going on before the code is there.
    counterpart = rt::spawn(
        [this, bytes, opts, &shown](const Context& c) {
          return testutil::run_qr_counterpart(c, *stack, bytes, opts, [&](uint8_t code) { shown.set_value(code); });
        },
        test_ctx(60));
    // The check code can be accepted only once the channel stands, and this event announces it.
    // Sending earlier would meet the "no active channel" error.
    ASSERT_TRUE(h->shell.wait_event("msc-scanned", std::chrono::seconds(20)).has_value());
    ASSERT_EQ(shown_code.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto sent = call("msc4108_check_code", {{"code", type_code(shown_code.get())}});
    ASSERT_TRUE(sent.ok) << sent.error();
  }

  std::promise<std::vector<uint8_t>> qr_data;
  rt::Task<Result<testutil::QrCounterpartResult>> counterpart;
};

TEST_F(QrFromSignedInDevice, CheckCodeArguments) {
  // A well-formed code with no QR sign-in running reaches the state check and gets its message.
  // The values in the next line fail earlier or later, but none may pass: 256 and -1 do not fit
  // into a byte, and "7" is a string.
  EXPECT_EQ(call("msc4108_check_code", {{"code", 7}}).error(), "нет активного QR-канала");
  for (json bad : {json(256), json(-1), json("7")}) EXPECT_FALSE(call("msc4108_check_code", {{"code", bad}}).ok);
}

TEST_F(QrFromSignedInDevice, SignsInWithTheOtherDevicesApproval) {
  const std::string user = testutil::unique_localpart("scan");
  run({.user = user}, [](uint8_t c) { return c; });
  ASSERT_TRUE(h->shell.wait_event("msc-logged-in", std::chrono::seconds(30)).has_value()) << ::testing::PrintToString(event_names());
  // "msc-done" comes from the flow's own task and may follow the sign-in event.
  ASSERT_TRUE(h->shell.wait_event("msc-done", std::chrono::seconds(10)).has_value()) << ::testing::PrintToString(event_names());
  auto names = event_names();
  ASSERT_GE(names.size(), 5u);
  // Only the first three events have a fixed order. The sign-in event and "msc-done" come from
  // different places and may swap, so they are looked up by name instead.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"msc-qr", "msc-scanned", "msc-waiting"}));
  EXPECT_NE(std::find(names.begin(), names.end(), "msc-done"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "msc-error"), names.end());
  expect_main_only();
  auto qr = h->shell.wait_event("msc-qr", std::chrono::seconds(1));
  // The payload is the finished SVG markup itself, ready to be shown, and not a link or raw data.
  EXPECT_EQ(qr->payload.get<std::string>().rfind("<svg", 0), 0u);

  EXPECT_EQ(signed_in_user(), stack->user_id(user));
  EXPECT_TRUE(persister_running());
  EXPECT_TRUE(kc->peek(storecrypto::kSessionAccount).has_value());
  EXPECT_EQ(call("msc4108_check_code", {{"code", 1}}).error(), "нет активного QR-канала") << "the slot takes one code";
  auto other = counterpart.join(test_ctx());
  // The app's own events show one side only. Joining the counterpart confirms that the other
  // device was told of the success as well.
  ASSERT_TRUE(other.ok()) << other.error().message;
  EXPECT_TRUE(other->success_seen);
}

TEST_F(QrFromSignedInDevice, AWrongCheckCodeEndsWithAnError) {
  // Always a different code that is still in range: 42 becomes 43 and 99 wraps to 0. The command
  // accepts it, and the failure has to come from the comparison of the codes.
  run({.user = testutil::unique_localpart("wrong")}, [](uint8_t c) { return static_cast<uint8_t>((c + 1) % 100); });
  auto error = h->shell.wait_event("msc-error", std::chrono::seconds(20));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->target, "main");
  // The counterpart may still be waiting for a channel that has ended. It is aborted and then
  // joined, so that it does not outlive the test.
  counterpart.abort();
  (void)counterpart.join(test_ctx());
  auto names = event_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "msc-logged-in"), names.end());
  EXPECT_EQ(nonce(), 0u);
}

TEST_F(QrFromSignedInDevice, APersistFailureIsAnErrorNotASignIn) {
  // The keychain is denied at the moment the code is typed. Everything up to the scan has then run
  // normally, and what fails is the saving of the session at the end.
  run({.user = testutil::unique_localpart("kc")}, [&](uint8_t c) {
    kc->set_mode(keychain::FakeKeychain::Mode::Denied);
    return c;
  });
  auto error = h->shell.wait_event("msc-error", std::chrono::seconds(30));
  kc->set_mode(keychain::FakeKeychain::Mode::Available);
  ASSERT_TRUE(error.has_value()) << ::testing::PrintToString(event_names());
  EXPECT_NE(error->payload.dump().find("keychain"), std::string::npos) << error->payload.dump();
  (void)counterpart.join(test_ctx());
  auto names = event_names();
  // The order matters to the user: the sign-in may be announced only after the session was stored,
  // so here the event must be absent altogether.
  EXPECT_EQ(std::find(names.begin(), names.end(), "msc-logged-in"), names.end());
  EXPECT_EQ(nonce(), 0u);
}

TEST_F(QrFromSignedInDevice, APhoneSignInSupersedesAWaitingQrSignIn) {
  // The steps of run are repeated here without its last one. No check code is sent, which leaves
  // the QR sign-in waiting after the scan, the state the phone sign-in has to end.
  auto begin = call("msc4108_begin");
  ASSERT_TRUE(begin.ok) << begin.error();
  auto data = qr_data.get_future();
  ASSERT_EQ(data.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto bytes = data.get();
  std::promise<uint8_t> shown;
  counterpart = rt::spawn(
      [this, bytes, &shown](const Context& c) {
        return testutil::run_qr_counterpart(c, *stack, bytes, {.user = "x"}, [&](uint8_t code) { shown.set_value(code); });
      },
      test_ctx(60));
  ASSERT_TRUE(h->shell.wait_event("msc-scanned", std::chrono::seconds(20)).has_value());

  const std::string user = testutil::unique_localpart("phq");
  // This fixture has no phone helpers, so the user is added by hand, with another number prefix
  // and another code.
  std::string phone = "+7888" + std::to_string(std::rand() % 10000000);
  ASSERT_TRUE(stack->add_phone_user(phone, user, "1111").ok());
  auto ref = call("phone_login_start", {{"phone", phone}});
  ASSERT_TRUE(ref.ok);
  ASSERT_TRUE(call("phone_login_verify", {{"verificationRef", ref.value["verificationRef"]}, {"code", "1111"}}).ok);
  // Counted right after the phone sign-in returns. Any event the QR flow still emitted would raise
  // the number compared at the end.
  const size_t seen = event_names().size();
  EXPECT_EQ(call("msc4108_check_code", {{"code", 5}}).error(), "нет активного QR-канала");
  // Nobody will answer the counterpart any more, so it is stopped here, before the event count is
  // read for the second time.
  counterpart.abort();
  (void)counterpart.join(test_ctx());
  // The phone sign-in ended the QR sign-in's task and waited for it: with the task gone and
  // the epoch moved on, nothing of the QR sign-in is left that could still speak.
  EXPECT_FALSE(state().msc_task.lock()->has_value()) << "the phone sign-in left the QR sign-in running";
  EXPECT_EQ(event_names().size(), seen) << "the superseded QR sign-in says nothing more";
  EXPECT_EQ(signed_in_user(), stack->user_id(user));
}

}  // namespace
}  // namespace mvx::session::signintest
