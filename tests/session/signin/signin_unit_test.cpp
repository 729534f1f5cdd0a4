// The sign-in helpers that need no server: the device id, the QR image, the phone start
// record and the sticky phone device's eligibility rules.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/keychain/fake_keychain.h"
#include "platform/matrix/store.h"
#include "platform/settings/settings.h"
#include "session/build_client.h"
#include "session/local_files.h"
#include "session/signin/phone.h"
#include "session/signin/qr_render.h"
#include "session/storecrypto.h"
#include "support/dispatch_harness.h"

namespace mvx::session::signin {
namespace {

namespace fs = std::filesystem;

// The alphabet runs A to Z and then 0 to 9, so A is zero and 9 is 35. 36 leaves remainder 0 and
// carries 1, which gives "AB", and the rest is padded with A to twelve characters.
TEST(DeviceId, Base36DigitsOfTheClockLeastSignificantFirst) {
  EXPECT_EQ(device_id_from_nanos(0), "AAAAAAAAAAAA");
  EXPECT_EQ(device_id_from_nanos(1), "BAAAAAAAAAAA");
  EXPECT_EQ(device_id_from_nanos(35), "9AAAAAAAAAAA");
  EXPECT_EQ(device_id_from_nanos(36), "ABAAAAAAAAAA");
  EXPECT_EQ(device_id_from_nanos(1000), device_id_from_nanos(1000)) << "not random";
  std::string a = gen_device_id(), b = gen_device_id();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
  // The first eight digits cover 36^8 nanoseconds, about 47 minutes. Two ids made back to back
  // therefore share their last four characters unless the clock crosses such a boundary between
  // the calls.
  EXPECT_EQ(a.substr(8), b.substr(8)) << "consecutive ids differ in their leading characters";
}

// Each value is offered as both homeserverUrl and authOrigin, so one table covers both rules. A
// value counts as taken only if it comes back unchanged, trailing slash included.
TEST(ServerSettings, OnlyHttpsOrLoopbackOriginsAreTaken) {
  struct Case {
    const char* value;
    bool taken;
  } cases[] = {
      {"https://matrix.corp.example", true},
      {"http://127.0.0.1:8008", true},
      {"http://localhost:8008/", true},
      {"corp.example", true},  // a server name (homeserver only)
      {"http://matrix.corp.example", false},
      {"http://localhost:80@attacker.example/", false},
      {"https://user:pw@matrix.corp.example", false},
      {"ftp://matrix.corp.example", false},
  };
  const auto defaults = settings::defaults();
  for (const auto& c : cases) {
    std::vector<std::string> problems;
    auto s = settings::from_json({{"homeserverUrl", c.value}, {"authOrigin", c.value}}, &problems);
    EXPECT_EQ(s.homeserver_url == c.value, c.taken) << c.value;
    const bool url = std::string_view(c.value).find("://") != std::string_view::npos;
    // An auth origin needs a scheme, so "corp.example" is kept as the homeserver but not here.
    EXPECT_EQ(s.auth_origin == c.value, c.taken && url) << c.value;
    // A refused value leaves the default homeserver in place and reports one problem per key,
    // hence two.
    if (!c.taken) {
      EXPECT_EQ(s.homeserver_url, defaults.homeserver_url);
      EXPECT_EQ(problems.size(), 2u) << c.value;
    }
  }
}

// From a URL, the server name is the host with its port, with letter case kept. The base URL also
// keeps the scheme but loses the trailing slash.
TEST(ServerSettings, HomeserverSettingGivesServerNameAndBaseUrl) {
  auto url = read_homeserver_setting("https://Matrix.Corp.example:8448/");
  ASSERT_TRUE(url.ok()) << url.error().message;
  EXPECT_EQ(url->server_name, "Matrix.Corp.example:8448");
  EXPECT_EQ(url->base_url, "https://Matrix.Corp.example:8448");

  auto name = read_homeserver_setting("corp.example");
  ASSERT_TRUE(name.ok()) << name.error().message;
  EXPECT_EQ(name->server_name, "corp.example");
  EXPECT_FALSE(name->base_url) << "a server name is looked up through discovery";

  // Among the refused inputs, 99999 is above the highest port, 65535, and in the last one
  // "localhost:80" is user information, because the host of a URL starts after the "@".
  for (const char* bad : {"", "corp example", "corp.example:99999", "@user:corp.example", "http://matrix.corp.example",
                          "https://matrix.corp.example/?x=1", "http://localhost:80@attacker.example"})
    EXPECT_FALSE(read_homeserver_setting(bad).ok()) << bad;
}

// The short text and the 900-byte one give symbols of very different density, so the size bounds
// are tried with both large and small modules.
TEST(QrImage, AtLeast240PixelsInTheColoursAndTooLongFails) {
  for (std::string text : {std::string("https://a/device?code=ABCD-EFGH"), std::string(900, 'x')}) {
    auto svg = render_qr_bytes(text);
    ASSERT_TRUE(svg.ok()) << svg.error().message;
    // The 7 skips the characters of width=" and stoi then stops at the closing quote.
    int side = std::stoi(svg->substr(svg->find("width=\"") + 7));
    EXPECT_GE(side, 240);
    // The smallest whole module size that reaches 240 overshoots by less than one pixel per module
    // across. A QR symbol has at most 177 modules a side, so twice that also leaves room for a
    // margin.
    EXPECT_LT(side, 240 + 2 * 177) << "the smallest module size that reaches 240";
    EXPECT_NE(svg->find("#0b1320"), std::string::npos);
    EXPECT_NE(svg->find("#ffffff"), std::string::npos);
  }
  // The largest QR symbol holds 2953 bytes in binary mode, so 8000 must come back as an error.
  EXPECT_FALSE(render_qr_bytes(std::string(8000, 'z')).ok());
  EXPECT_TRUE(render_qr_data({'M', 'A', 'T', 'R', 'I', 'X', 0, 0, 0xff}).ok()) << "binary data is encoded as it is";
}

// Gives each test a fake keychain and a data directory with the store folder already made. The
// helpers write one ingredient of the eligibility decision each, so a test can leave out or alter
// a single one.
class Sticky : public ::testing::Test {
 protected:
  void SetUp() override {
    kc = std::make_shared<keychain::FakeKeychain>();
    storecrypto::set_keychain(kc);
    make_dirs(h.data_dir());
    fs::create_directories(store_dir_path(h.data_dir()));
  }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  void sticky(const std::string& text) { write(phone_device_path(h.data_dir()), text); }
  void crypto_db(const std::string& text) {
    write(store_dir_path(h.data_dir()) / std::string(matrix::kStateDbFileName), text);
  }
  // The JSON is joined from plain text, so user and device must not contain quotes or backslashes.
  void stored(const std::string& user, const std::string& device) {
    kc->seed(storecrypto::kSessionAccount,
             R"({"native_user":{"user_id":")" + user + R"(","device_id":")" + device + R"(","access_token":"t"}})");
  }
  bool sticky_exists() { return fs::exists(phone_device_path(h.data_dir())); }

  std::shared_ptr<keychain::FakeKeychain> kc;
  testutil::DispatchHarness h{false};
};

// Starts from a record that fits and spoils one condition per row. In every row a refused record
// is also deleted from disk, while an accepted one stays for the sign-in to use. In "empty device"
// both sides hold the same empty id, so a mere comparison would accept it.
TEST_F(Sticky, EligibleOnlyForTheStoredSessionsOwnDeviceWithItsStore) {
  const std::string good = R"({"device_id":"DEV","user_id":"@a:hs"})";
  struct Case {
    const char* name;
    std::string file;
    std::string stored_user, stored_device;
    std::string db;
    bool marker;
    bool eligible;
    bool file_left;
  };
  const Case cases[] = {
      {"all fits", good, "@a:hs", "DEV", "x", false, true, true},
      {"other user stored", good, "@b:hs", "DEV", "x", false, false, false},
      {"other device stored", good, "@a:hs", "DEV2", "x", false, false, false},
      {"no crypto store", good, "@a:hs", "DEV", "", false, false, false},
      {"pending logout", good, "@a:hs", "DEV", "x", true, false, false},
      {"not JSON", "{", "@a:hs", "DEV", "x", false, false, false},
      {"empty device", R"({"device_id":"","user_id":"@a:hs"})", "@a:hs", "", "x", false, false, false},
      {"nothing stored", good, "", "", "x", false, false, false},
  };
  for (const auto& c : cases) {
    // All rows share one fixture, so the session, marker and database of the previous row must go
    // first. The record itself needs no removal because writing it truncates the old file.
    kc->clear();
    fs::remove(logout_marker_path(h.data_dir()));
    fs::remove(store_dir_path(h.data_dir()) / std::string(matrix::kStateDbFileName));
    sticky(c.file);
    if (!c.stored_user.empty()) stored(c.stored_user, c.stored_device);
    if (!c.db.empty()) crypto_db(c.db);
    if (c.marker) write(logout_marker_path(h.data_dir()), "1");
    // This call may delete the record, so the check for the file has to come after it.
    auto r = sticky_reuse_eligible(h.handle);
    EXPECT_EQ(r.has_value(), c.eligible) << c.name;
    EXPECT_EQ(sticky_exists(), c.file_left) << c.name;
  }
  fs::remove(phone_device_path(h.data_dir()));
  EXPECT_FALSE(sticky_reuse_eligible(h.handle).has_value()) << "no file";
}

// Compares the raw text rather than parsed JSON, so added whitespace or a different key order
// would fail here.
TEST_F(Sticky, SavedAsCompactJsonDeviceFirst) {
  save_sticky_phone_device(h.handle, "@u:hs", "D1");
  std::ifstream in(phone_device_path(h.data_dir()), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), R"({"device_id":"D1","user_id":"@u:hs"})");
}

}  // namespace
}  // namespace mvx::session::signin
