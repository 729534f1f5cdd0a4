// The attachment downloads through the dispatcher, against the mail backend stand-in
// (tests/infra/mail_standin): the cached download and its store, the cache hit, oversize files,
// the refusals (path policy, status, size, epoch, user switch, time-outs) and that none of them
// leaves a file behind; the Base64 download and the online opener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "mail/attach_crypt.h"
#include "mail/attach_download.h"
#include "mail/mail_files.h"
#include "mail/mail_wipes.h"
#include "mail_standin_fixture.h"
#include "platform/http/http.h"
#include "platform/settings/settings.h"
#include "session/base64.h"
#include "support/standin_process.h"

namespace mvx::mail {
namespace {

namespace fs = std::filesystem;
using testing_support::kAlice;
using testing_support::MailStandinFixture;

// Byte i of the stand-in's generated attachments.
std::string generated(size_t n) {
  std::string s(n, '\0');
  // 251 is prime and does not divide the transfer or chunk sizes used here, so a lost or repeated
  // block shifts the pattern and the comparison fails.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

class AttachDownloadTest : public MailStandinFixture {
 protected:
  // download_timeouts() hands out a reference to shared settings that a test may shorten. They are
  // saved here and put back in TearDown, otherwise a 300 ms stall limit would carry over into
  // later tests.
  void SetUp() override {
    MailStandinFixture::SetUp();
    saved_timeouts = download_timeouts();
  }
  void TearDown() override {
    download_timeouts() = saved_timeouts;
    MailStandinFixture::TearDown();
  }

  // Arguments for a foreground download under the current epoch. `gen` is read when this is
  // called, so arguments built before an epoch change go stale; tests overwrite single fields for
  // their case.
  json cached_args(const std::string& path, const std::string& mail_id = "m1", int64_t idx = 0) {
    return {{"path", path},   {"accountId", "acc"}, {"expectUser", kAlice}, {"gen", epoch()},
            {"mailId", mail_id}, {"idx", idx},      {"name", "Report.PDF"}, {"capBytes", 100000000}};
  }
  size_t backend_requests() { return get("/__test/requests").size(); }
  // Every entry of the attachment folder (sub-directories as "name/"), sorted.
  std::vector<std::string> attach_entries() {
    std::vector<std::string> out;
    // A folder that is not there yet sets `ec` and gives an empty list, which lets the refusal
    // tests run before anything has created it.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(attach(), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(fs::relative(it->path(), attach()).string() + (it->is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  // `aad_dir` is the attachment folder even for a file in "oversize", since that is the folder its
  // associated data names. The plain copy lands in open-tmp below it and is removed again, so that
  // a following attach_entries() sees only what the command left. A failed decryption is recorded
  // and answers an empty text.
  std::string decrypted(const fs::path& file, const fs::path& aad_dir) {
    auto key = file_key(session::testing_support::fixed_key());
    auto copy = decrypt_cached_to_temp(file, aad_dir, *key);
    EXPECT_TRUE(copy.ok()) << (copy.ok() ? "" : copy.error().message);
    std::string text = copy.ok() ? testing_support::read_file(*copy) : "";
    fs::remove_all(aad_dir / "open-tmp");  // the test's own copy, not the command's
    return text;
  }

  DownloadTimeouts saved_timeouts;
};

TEST_F(AttachDownloadTest, CachedDownloadIsStoredEncryptedAndServedFromTheCacheNext) {
  sign_in();
  // The message row gives the attachment its order: its sort_key 4242 must turn up as mail_ord
  // below.
  seed("INSERT INTO messages (account_id, id, folder, sort_key) VALUES ('acc', 'm1', 'inbox', 4242)");
  auto a = call("mail_attachment_cached", cached_args("/v1/test-attachments/sized/100000"));
  ASSERT_TRUE(a.ok) << a.error();
  const fs::path stored = attach() / attach_filename("acc", "m1", 0, "Report.PDF");
  // The whole answer is compared as text, so an added or missing field fails as well as a wrong
  // value.
  EXPECT_EQ(a.value.dump(), json({{"path", stored.string()}, {"downloaded", true}, {"bytes", 100000}, {"dropped", false}}).dump());
  EXPECT_EQ(decrypted(stored, attach()), generated(100000));
  // The row holds the size on disk, not the plain size: 19 + 100000 + 2 * 16 = 100051, while the
  // answer's `bytes` is the plain 100000.
  EXPECT_EQ(scalar("SELECT size FROM attachments WHERE mail_id = 'm1'"), static_cast<int64_t>(encrypted_size(100000)));
  EXPECT_EQ(scalar("SELECT mail_ord FROM attachments WHERE mail_id = 'm1'"), 4242);
  EXPECT_GT(scalar("SELECT opened_at FROM attachments WHERE mail_id = 'm1'"), 0);
  EXPECT_EQ(attach_entries(), (std::vector<std::string>{stored.filename().string()})) << "no download part is left";
  struct stat st {};
  ASSERT_EQ(::stat(attach().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto reqs = get("/__test/requests");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/email-api/v1/test-attachments/sized/100000");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer offline-token");

  // A hit answers whatever the path says, without the backend; a background hit keeps opened_at.
  seed("UPDATE attachments SET opened_at = 7");
  // This path would be refused as forbidden on a miss, so success shows that the cache is
  // consulted before the path policy.
  auto bg = cached_args("/v2/not/even/allowed");
  bg["background"] = true;
  auto hit = call("mail_attachment_cached", bg);
  ASSERT_TRUE(hit.ok) << hit.error();
  EXPECT_EQ(hit.value.dump(), json({{"path", stored.string()}, {"downloaded", false}, {"bytes", 0}, {"dropped", false}}).dump());
  EXPECT_EQ(scalar("SELECT opened_at FROM attachments"), 7);
  // A foreground hit moves opened_at on from the 7 set above, and the request count below stays at
  // 1 for both hits.
  ASSERT_TRUE(call("mail_attachment_cached", cached_args("/v2/x")).ok);
  EXPECT_GT(scalar("SELECT opened_at FROM attachments"), 7);
  EXPECT_EQ(backend_requests(), 1u);

  // A row whose file went behind the cache's back is downloaded again and replaced.
  fs::remove(stored);
  // The row is still there, so the missing file has to be noticed for this to download. The file
  // name comes from account, mail, index and name, hence the same path; the new length of 5 bytes
  // proves that the content is fresh.
  auto again = call("mail_attachment_cached", cached_args("/v1/test-attachments/sized/5"));
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(again.value["downloaded"], true);
  EXPECT_EQ(decrypted(stored, attach()), generated(5));
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), 1);
  // One chunk: 5 plain bytes plus the 19-byte prefix and a 16-byte tag.
  EXPECT_EQ(scalar("SELECT size FROM attachments"), 5 + 35);
}

// Above the cap a foreground download keeps the file it just stored and evicts older ones; a
// background download that ranks lowest is dropped again at once.
TEST_F(AttachDownloadTest, DownloadsSettleAgainstTheCap) {
  sign_in();
  auto args = [&](const std::string& mail_id, bool background) {
    auto a = cached_args("/v1/test-attachments/sized/60000", mail_id);
    // Each file takes 60035 bytes on disk, so one fits under 100000 and two (120070) do not. Every
    // download after the first therefore forces an eviction.
    a["capBytes"] = 100000;
    a["background"] = background;
    return a;
  };
  auto first = call("mail_attachment_cached", args("m1", false));
  ASSERT_TRUE(first.ok) << first.error();
  auto bg = call("mail_attachment_cached", args("m2", true));
  ASSERT_TRUE(bg.ok) << bg.error();
  // A dropped download is still a successful answer with downloaded set and a path, but that file
  // is already gone. A caller has to look at `dropped` before it uses the path.
  EXPECT_EQ(bg.value["downloaded"], true);
  EXPECT_EQ(bg.value["dropped"], true);
  EXPECT_FALSE(fs::exists(bg.value["path"].get<std::string>()));
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments WHERE mail_id = 'm2'"), 0);
  auto third = call("mail_attachment_cached", args("m3", false));
  ASSERT_TRUE(third.ok) << third.error();
  EXPECT_EQ(third.value["dropped"], false);
  EXPECT_TRUE(fs::exists(third.value["path"].get<std::string>())) << "the just-stored file is protected";
  // The foreground m3 displaces m1, the only other file left, because m2 was dropped at once.
  EXPECT_FALSE(fs::exists(first.value["path"].get<std::string>()));
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), 1);
}

// Each refusal is checked for its exact error, for no row and for an empty attachment folder,
// including download parts. The two paths with ".." and "%6e" would resolve to an allowed path,
// and are refused as they are spelled.
TEST_F(AttachDownloadTest, RefusedDownloadsLeaveNothingBehind) {
  sign_in();
  script({{"path", "/v1/gone"}, {"status", 404}, {"body", "nope"}, {"count", 0}});
  const struct {
    const char* path;
    std::optional<int64_t> max_bytes;
    const char* error;
  } cases[] = {
      {"/v1/gone", std::nullopt, "HTTP 404"},
      {"/v1/test-redirect", std::nullopt, "HTTP 302"},
      {"/v2/test-attachments/normal", std::nullopt, "forbidden path"},
      {"/v1/../v1/test-attachments/normal", std::nullopt, "forbidden path"},
      {"/v1/test-attachments/%6eormal", std::nullopt, "forbidden path"},
      {"/v1/test-attachments/sized/1001", 1000, "вложение слишком большое"},
  };
  for (const auto& c : cases) {
    auto args = cached_args(c.path);
    // The limit is sent just for the case that tests it: 1001 bytes against 1000, one byte too
    // many. The other cases run without maxBytes.
    if (c.max_bytes) args["maxBytes"] = *c.max_bytes;
    auto a = call("mail_attachment_cached", args);
    EXPECT_EQ(a.error(), c.error) << c.path;
    EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), 0) << c.path;
    for (const auto& e : attach_entries()) ADD_FAILURE() << c.path << " left " << e;
  }
  EXPECT_TRUE(get("/__test/elsewhere")["requests"].empty()) << "the redirect was not followed";
  // The exact limit is accepted; ".." or "%" after the query does not matter.
  auto args = cached_args("/v1/test-attachments/sized/1000?x=..%2e");
  args["maxBytes"] = 1000;
  EXPECT_TRUE(call("mail_attachment_cached", args).ok);
}

TEST_F(AttachDownloadTest, OversizeFilesTakeTheOneSlotAndNoRow) {
  sign_in();
  auto args = cached_args("/v1/test-attachments/sized/10001");
  // The plain size of 10001 is one byte over the cap, which sends the file to the oversize folder
  // under its own name instead of the derived cache name.
  args["capBytes"] = 10000;
  auto a = call("mail_attachment_cached", args);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["path"], (attach() / "oversize" / "Report.PDF").string());
  EXPECT_EQ(a.value["bytes"], 10001);
  EXPECT_EQ(a.value["dropped"], false);
  EXPECT_EQ(decrypted(attach() / "oversize" / "Report.PDF", attach()), generated(10001));
  // A different mail and name still take the same slot: after this download the first file is
  // gone, and no row was written for either.
  args["name"] = "other.bin";
  args["mailId"] = "m2";
  ASSERT_TRUE(call("mail_attachment_cached", args).ok);
  EXPECT_EQ(attach_entries(), (std::vector<std::string>{"oversize/", "oversize/other.bin"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), 0);
  // A name longer than the file system takes is cut to its limit; the file stores and opens.
  args["name"] = std::string(296, 'n') + ".pdf";
  args["mailId"] = "m5";
  auto long_name = call("mail_attachment_cached", args);
  ASSERT_TRUE(long_name.ok) << long_name.error();
  // The 300-byte name shrinks to 247 bytes, 243 letters and the kept ".pdf"; the cut comes out of
  // the stem, so the extension survives.
  const fs::path cut = attach() / "oversize" / (std::string(243, 'n') + ".pdf");
  EXPECT_EQ(long_name.value["path"], cut.string());
  EXPECT_EQ(decrypted(cut, attach()), generated(10001));
  args["name"] = "other.bin";
  // Exactly the cap fits; capBytes 0 means the 64 MiB file cap.
  args["path"] = "/v1/test-attachments/sized/10000";
  args["mailId"] = "m3";
  // The cap is compared with the plain size. Sealed, this file takes 10035 bytes, more than the
  // cap, and still goes to the ordinary cache.
  EXPECT_EQ(call("mail_attachment_cached", args).value["path"], (attach() / attach_filename("acc", "m3", 0, "other.bin")).string());
  args["capBytes"] = 0;
  args["path"] = "/v1/test-attachments/normal";
  args["mailId"] = "m4";
  EXPECT_EQ(call("mail_attachment_cached", args).value["path"], (attach() / attach_filename("acc", "m4", 0, "other.bin")).string());
}

// 200 MiB: streamed to disk, sealed in chunks into the oversize slot, the plain part gone.
TEST_F(AttachDownloadTest, ALargeAttachmentStreamsIntoTheOversizeSlot) {
  sign_in();
  // 209715200 bytes exceed the capBytes of 100000000 from cached_args, hence the oversize slot.
  auto a = call("mail_attachment_cached", cached_args("/v1/test-attachments/big"));
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["bytes"], 209715200);
  const fs::path big = attach() / "oversize" / "Report.PDF";
  EXPECT_EQ(a.value["path"], big.string());
  // The length is an exact multiple of the chunk size: 3200 full chunks with no empty one after
  // them, so 209715200 + 19 + 3200 * 16 = 209766419 bytes.
  EXPECT_EQ(fs::file_size(big), encrypted_size(209715200));
  EXPECT_EQ(attach_entries(), (std::vector<std::string>{"oversize/", "oversize/Report.PDF"}));

  // Opening it decrypts 200 MiB: the dispatcher hands that to a task, so the UI thread (the
  // one dispatching, here the test's) is back at once, long before the answer.
  auto opening = h.start("open_cached_attachment", {{"expectUser", kAlice}, {"path", big.string()}});
  EXPECT_EQ(opening.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the call came back at once";
  // The 60 seconds are only an upper bound for a slow machine; the wait ends as soon as the answer
  // is there.
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto opened = opening.get();
  ASSERT_TRUE(opened.ok) << opened.error();
  const auto files = h.shell.opened_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0].path), 209715200u);
}

TEST_F(AttachDownloadTest, AMovedEpochOrARemovedAccountStoresNothing) {
  sign_in();
  auto args = cached_args("/v1/test-attachments/normal");
  // An epoch ahead of the current one is as stale as one behind it would be: this case differs
  // from an accepted download in `gen` alone.
  args["gen"] = epoch() + 1;
  EXPECT_EQ(call("mail_attachment_cached", args).error(), "stale");
  EXPECT_TRUE(attach_entries().empty());
  args["capBytes"] = 10;  // the oversize store checks the epoch as well
  EXPECT_EQ(call("mail_attachment_cached", args).error(), "stale");
  EXPECT_TRUE(attach_entries().empty());
  ASSERT_TRUE(call("mail_cache_remove_account", {{"accountId", "acc"}, {"expectUser", kAlice}}).ok);
  // The arguments are built anew, so `gen` is the epoch after the removal. The refusal thus comes
  // from the account being removed and not from an outdated number.
  args = cached_args("/v1/test-attachments/normal");
  EXPECT_EQ(call("mail_attachment_cached", args).error(), "stale");
  EXPECT_TRUE(attach_entries().empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), 0);
}

// The owner must be checked again after the transfer, not just at its start. 20 chunks at 50 ms
// keep the download running for about a second, long enough to switch the user in the middle.
TEST_F(AttachDownloadTest, AUserSwitchDuringTheDownloadKeepsNothing) {
  sign_in();
  auto pending = h.start("mail_attachment_cached",
                         cached_args("/v1/test-attachments/slow/20000?chunk=1000&delay_ms=50"));
  // Waits, for up to two seconds, until the backend has the request. Switching earlier could be
  // caught before the download began, and the check after it would go untested.
  for (int i = 0; i < 200 && backend_requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  session::testing_support::install_client(h.state, session::testing_support::offline_client(store_dir.path() / "bob", "@bob:example.org"), 2);
  auto a = pending.get();
  EXPECT_EQ(a.error(), "OWNER_MISMATCH: пользователь сменился — вложение не сохранено");
  EXPECT_TRUE(attach_entries().empty());
}

TEST_F(AttachDownloadTest, TheSessionSweepLeavesARunningDownload) {
  sign_in();
  const fs::path other = h.data_dir() / "mail-attach-other";
  testing_support::touch(other / "x");  // gone once the sweep has run
  auto pending = h.start("mail_attachment_cached", cached_args("/v1/test-attachments/slow/20000?chunk=1000&delay_ms=50"));
  // A running download is recognised by its "dl-" part in the attachment folder, which is the file
  // the sweep must spare.
  auto writing = [&] {
    for (const auto& e : attach_entries())
      if (e.find("dl-") != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 500 && !writing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(writing()) << "the download is under way";
  // Reading the list is what sets off the session sweep; the other folder disappearing then proves
  // that it ran and did not merely get skipped.
  auto list = call("mail_cache_get_list", {{"expectUser", kAlice}, {"folder", "inbox"}, {"limit", 5}, {"offset", 0}});
  ASSERT_TRUE(list.ok) << list.error();
  wait_session_sweep();
  EXPECT_FALSE(fs::exists(other)) << "the sweep ran while the download was running";
  auto a = pending.get();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["downloaded"], true);
  // The full length shows that the part was left alone from start to end and could still be sealed
  // and stored.
  EXPECT_EQ(decrypted(a.value["path"].get<std::string>(), attach()).size(), 20000u);
  // Parts nobody writes to any more still go.
  testing_support::touch(attach() / "dl-1.part");
  // The sweep runs once per session, so the flag has to be cleared before another list read starts
  // one. This time no download owns the part.
  h.state.mail_session_swept = false;
  ASSERT_TRUE(call("mail_cache_get_list", {{"expectUser", kAlice}, {"folder", "inbox"}, {"limit", 5}, {"offset", 0}}).ok);
  wait_session_sweep();
  EXPECT_FALSE(fs::exists(attach() / "dl-1.part"));
}

TEST_F(AttachDownloadTest, StalledDownloadsTimeOut) {
  sign_in();
  download_timeouts().stall = std::chrono::milliseconds(300);
  auto a = call("mail_attachment_cached", cached_args("/v1/test-attachments/slow/4000?chunk=1000&delay_ms=1500"));
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(attach_entries().empty());
  auto b = call("mail_attachment", {{"path", "/v1/test-attachments/slow/4000?chunk=1000&delay_ms=1500"}});
  EXPECT_FALSE(b.ok);
}

TEST_F(AttachDownloadTest, Base64DownloadFollowsThePolicyAndItsCap) {
  sign_in();
  auto a = call("mail_attachment", {{"path", "/v1/test-attachments/sized/1000"}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, session::base64_encode(generated(1000)));
  script({{"path", "/v1/empty"}, {"status", 200}, {"body", ""}});
  EXPECT_EQ(call("mail_attachment", {{"path", "/v1/empty"}}).value, "");
  script({{"path", "/v1/gone"}, {"status", 404}, {"body", "nope"}});
  EXPECT_EQ(call("mail_attachment", {{"path", "/v1/gone"}}).error(), "HTTP 404");
  EXPECT_EQ(call("mail_attachment", {{"path", "/x/y"}}).error(), "forbidden path");
  // No maxBytes is passed, so the 200 MiB file runs into a limit of the command's own.
  EXPECT_EQ(call("mail_attachment", {{"path", "/v1/test-attachments/big"}}).error(), "вложение слишком большое");
}

TEST_F(AttachDownloadTest, OnlineOpenerCopiesIntoOpenTmpAndCleansUpOnFailure) {
  // Without a session the opener stops before it looks at the user or the path.
  EXPECT_EQ(call("mail_attachment_open_raveda", {{"path", "/v1/test-attachments/sized/10"}, {"expectUser", kAlice}, {"name", "a.pdf"}})
                .error(),
            "нет сессии");
  sign_in();
  auto open = [&](const std::string& path, const std::string& user, const std::string& name) {
    return call("mail_attachment_open_raveda", {{"path", path}, {"expectUser", user}, {"name", name}});
  };
  EXPECT_EQ(open("/v1/a/../b", kAlice, "a.pdf").error(), "forbidden path");
  EXPECT_EQ(open("/v1/test-attachments/sized/10", "@bob:example.org", "a.pdf").error(),
            "OWNER_MISMATCH: пользователь сменился — файл не открыт");
  script({{"path", "/v1/gone"}, {"status", 404}, {"body", "nope"}});
  EXPECT_EQ(open("/v1/gone", kAlice, "a.pdf").error(), "HTTP 404");
  // The open-tmp folder itself may remain after a failed download, but it must be empty: no
  // partial plain file stays behind.
  EXPECT_EQ(attach_entries(), (std::vector<std::string>{"open-tmp/"}));
  auto a = open("/v1/test-attachments/sized/10", kAlice, "Scan.PDF");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, true);
  const auto opened = h.shell.opened_files();
  // One entry in total, so none of the refused calls above reached the shell.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].path.parent_path(), attach() / "open-tmp");
  // The copy keeps the extension of the given name in lower case: "Scan.PDF" becomes a ".pdf"
  // file.
  EXPECT_EQ(opened[0].path.extension(), ".pdf");
  EXPECT_EQ(testing_support::read_file(opened[0].path), generated(10));
  struct stat st {};
  ASSERT_EQ(::stat(opened[0].path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace mvx::mail
