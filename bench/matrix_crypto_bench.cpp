// Costs of the Matrix crypto layer on the paths that run per event or per device:
// decrypting a backlog of Megolm room events (10,000 events, one session, as after a long
// absence) and sharing one room key with 100 devices (one Olm encryption each).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/matrix/crypto/account.h"
#include "platform/matrix/crypto/megolm.h"

namespace {

using namespace mvx::matrix::crypto;

// A typical m.room.message payload (~300 bytes of JSON).
std::string room_event(int i) {
  return R"({"type":"m.room.message","room_id":"!room:example.org","content":{"msgtype":"m.text","body":"Message number )" +
         std::to_string(i) +
         R"( with some ordinary text so the payload has a realistic size for a chat line.","m.mentions":{}}})";
}

void BM_MegolmDecrypt10k(benchmark::State& state) {
  constexpr int kEvents = 10'000;
  auto out = MegolmOutbound::create();
  auto key = out->session_key();
  std::vector<std::string> cts;
  cts.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) cts.push_back(*out->encrypt(room_event(i)));
  for (auto _ : state) {
    auto in = MegolmInbound::from_session_key(key->view());
    for (const auto& ct : cts) {
      auto d = in->decrypt(ct);
      if (!d) state.SkipWithError("decrypt failed");
      benchmark::DoNotOptimize(d->message_index);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  // Seconds per event (printed with an SI prefix: "5u" is 5 microseconds).
  state.counters["per_event"] =
      benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MegolmDecrypt10k)->Unit(benchmark::kMillisecond);

void BM_ShareRoomKeyWith100Devices(benchmark::State& state) {
  constexpr int kDevices = 100;
  auto us = Account::create();
  std::vector<OlmSession> sessions;
  for (int i = 0; i < kDevices; ++i) {
    auto them = Account::create();
    (void)them->generate_one_time_keys(1);
    auto otk = them->one_time_keys()->front().public_key;
    sessions.push_back(us->create_outbound_session(them->identity_keys().curve25519, otk).value());
  }
  auto group = MegolmOutbound::create();
  const std::string content = R"({"type":"m.room_key","content":{"algorithm":"m.megolm.v1.aes-sha2","room_id":"!room:example.org","session_id":")" +
                              group->session_id() + R"(","session_key":")" + std::string(group->session_key()->view()) +
                              R"("},"sender":"@me:example.org","recipient":"@them:example.org","keys":{"ed25519":")" +
                              us->identity_keys().ed25519 + R"("}})";
  for (auto _ : state) {
    for (auto& s : sessions) {
      auto m = s.encrypt(content);
      if (!m) state.SkipWithError("encrypt failed");
      benchmark::DoNotOptimize(m->body.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
  state.counters["per_device"] =
      benchmark::Counter(kDevices, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ShareRoomKeyWith100Devices)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
