// Sending, client-side. Everything runs in this process: the commands go through the real
// dispatcher and send pipeline (session checks, room lookup, content, DLP note, verdict) of a
// signed-in client whose homeserver is an in-process loopback stub answering every request at
// once, so the figures are the client's own time plus local HTTP, with no homeserver work.
//   TextSend          send_message into a joined plain room. Reported: to_request_us, the time
//                     from starting the command until the stub receives the PUT; to_verdict_us,
//                     until the "send-verdict" event (the iteration time).
//   Upload50MB/plain  send_file_path of a 50 MB picked file into a plain room: the file read,
//   Upload50MB/enc    the upload body handed to the stub and the message send; "enc" into an
//                     encrypted room, so the bytes are encrypted (AES-256-CTR + SHA-256) first.
//                     Reported as bytes_per_second of the whole command.
//   EncryptAttachment the client-side encryption of 50 MB alone (the part the encrypted upload
//                     adds), as bytes_per_second.
// Not timed: building the client, the room store and the 50 MB file.
//
//   send_bench [--benchmark_filter=TextSend]
#include <atomic>
#include <chrono>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/http/test_server.h"
#include "platform/matrix/client.h"
#include "platform/matrix/crypto/attachment.h"
#include "platform/matrix/encryptor.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "platform/shell/user_files.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "support/temp_dir.h"
#include "sync/client_sync.h"

namespace {

using namespace mvx;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kMe = "@me:bench.example";
const std::string kPlain = "!plain:bench.example";
const std::string kEnc = "!secret:bench.example";
constexpr size_t kFileBytes = 50'000'000;

// Stands in for the encryption engine: the send path hands every event of an encrypted room to
// it; the figure here is about the attachment, so the event goes out wrapped as it is, without
// the cost of real encryption.
class PassEncryptor : public matrix::Encryptor {
 public:
  Result<std::optional<std::pair<std::string, matrix::Json>>> encrypt_if_needed(const Context&, const matrix::RoomId& room,
                                                                                std::string_view type,
                                                                                const matrix::Json& content) override {
    if (room.str() != kEnc) return std::optional<std::pair<std::string, matrix::Json>>{};
    matrix::Json wrapped = {{"algorithm", "m.megolm.v1.aes-sha2"}, {"type", std::string(type)}, {"ciphertext", content.dump()}};
    return std::optional<std::pair<std::string, matrix::Json>>{std::pair<std::string, matrix::Json>{"m.room.encrypted", std::move(wrapped)}};
  }
  Result<bool> encrypts_room(const Context&, const matrix::RoomId& room) override { return room.str() == kEnc; }
};

json state(const std::string& type, const std::string& key, json content, int n) {
  return {{"type", type}, {"state_key", key}, {"content", std::move(content)}, {"sender", kMe},
          {"event_id", fmt::format("$s{}_{}", n, type)}, {"origin_server_ts", 1700000000000 + n}};
}

json room(bool encrypted, int n) {
  json st = json::array({state("m.room.create", "", {{"room_version", "10"}}, n),
                         state("m.room.member", kMe, {{"membership", "join"}}, n)});
  if (encrypted) st.push_back(state("m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}}, n));
  return {{"initial", true}, {"required_state", st}, {"timeline", json::array()}, {"joined_count", 1}};
}

struct World {
  testutil::TempDir dir;
  std::unique_ptr<testutil::TestServer> server;
  testutil::DispatchHarness h;
  std::atomic<int64_t> request_at{0};
  std::string file_token;

  World() {
    server = std::make_unique<testutil::TestServer>([this](const testutil::ReceivedRequest& r) {
      testutil::Reply rep;
      rep.headers = {{"Content-Type", "application/json"}};
      if (r.method == "PUT" && r.target.find("/send/") != std::string::npos) {
        request_at.store(Clock::now().time_since_epoch().count());
        rep.body = R"({"event_id":"$sent"})";
      } else if (r.target.find("/media/v3/upload") != std::string::npos) {
        rep.body = R"({"content_uri":"mxc://bench.example/up"})";
      } else if (r.target.find("m.room.encryption") != std::string::npos) {
        if (r.target.find("secret") != std::string::npos) {
          rep.body = R"({"algorithm":"m.megolm.v1.aes-sha2"})";
        } else {
          rep.status = 404;
          rep.body = R"({"errcode":"M_NOT_FOUND","error":"no"})";
        }
      } else {
        rep.body = "{}";
      }
      return rep;
    });
    auto ctx = Context::background().with_timeout(std::chrono::seconds(120));
    auto client = *matrix::Client::build(ctx, {.homeserver_url = server->url(""), .store_dir = dir.path() / "store"});
    (void)client->restore_session(ctx, {.user_id = *matrix::UserId::parse(kMe), .device_id = "DEV",
                                        .access_token = "token", .refresh_token = std::nullopt, .oauth = std::nullopt});
    client->set_encryptor(std::make_shared<PassEncryptor>());
    auto rooms = *sync::rooms_for(ctx, client);
    json answer = {{"pos", "1"}, {"rooms", {{kPlain, room(false, 1)}, {kEnc, room(true, 2)}}}};
    (void)rooms->apply(ctx, std::move(matrix::sync::parse_sliding_sync_json(answer)).value(), {});
    session::set_client(h.state, client);
    const auto file = dir.path() / "big.bin";
    testutil::write_file(file, std::string(kFileBytes, 'b'));
    file_token = shell::picked_files().grant(file);
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void TextSend(benchmark::State& st) {
  auto& w = world();
  double to_request = 0, to_verdict = 0;
  uint64_t n = 0;
  for (auto _ : st) {
    w.request_at.store(0);
    const auto t0 = Clock::now();
    auto a = w.h.call("send_message", {{"roomId", kPlain}, {"body", "hello"}});
    const auto t1 = Clock::now();  // the verdict is emitted before the answer
    if (!a.ok) {
      st.SkipWithError(a.error().c_str());
      break;
    }
    const auto req = Clock::time_point(Clock::duration(w.request_at.load()));
    to_request += std::chrono::duration<double, std::micro>(req - t0).count();
    to_verdict += std::chrono::duration<double, std::micro>(t1 - t0).count();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ++n;
  }
  if (n) {
    st.counters["to_request_us"] = to_request / static_cast<double>(n);
    st.counters["to_verdict_us"] = to_verdict / static_cast<double>(n);
  }
}
BENCHMARK(TextSend)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void Upload50MB(benchmark::State& st) {
  auto& w = world();
  const std::string room = st.range(0) ? kEnc : kPlain;
  for (auto _ : st) {
    auto a = w.h.call("send_file_path", {{"roomId", room}, {"path", w.file_token}}, {}, std::chrono::seconds(120));
    if (!a.ok) {
      st.SkipWithError(a.error().c_str());
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFileBytes));
}
BENCHMARK(Upload50MB)->ArgName("enc")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void EncryptAttachment(benchmark::State& st) {
  const std::string bytes(kFileBytes, 'e');
  for (auto _ : st) {
    auto r = matrix::crypto::encrypt_attachment(matrix::crypto::as_bytes(bytes));
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFileBytes));
}
BENCHMARK(EncryptAttachment)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
