// sync_peak_rss: the memory of a whole process through an initial sync against a real
// homeserver, as the application syncs (the sync service with the application's timeline
// limit, the room store over a sealed client store, a receiver of room updates that keeps up
// as the sync engine's does). bench/sync_peak_rss.py prepares the account and runs it.
//
//   sync_peak_rss --homeserver URL --user @u:hs --token T --device D --store DIR --rooms N
//
// It syncs until the store holds N rooms, each with its latest event, and the room list has
// grown to its full size; then stops the service, waits two seconds and prints one JSON line:
//   {"rooms", "answers", "seconds", "vm_hwm_mib" (peak resident set of the process),
//    "vm_rss_mib" (resident after the sync), "restarted" (the store held rooms at start)}
// Nothing here gives memory back by itself: what "vm_rss_mib" shows is what the code does.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_service.h"
#include "sync/engine.h"

namespace {

using namespace mvx;
using namespace mvx::matrix;
using namespace mvx::matrix::sync;

double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    return std::stod(line.substr(prefix.size())) / 1024.0;  // kB
  }
  return -1;
}

StoreKey fixed_key() {
  StoreKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 13 + 5);
  return k;
}

bool all_loaded(const RoomStore& rooms, size_t want) {
  if (rooms.room_count() < want) return false;
  for (const auto& r : rooms.joined_rooms())
    if (!r.info().latest_event) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string homeserver, user, token, device = "PEAKRSS", store;
  size_t want = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--homeserver") homeserver = v;
    else if (k == "--user") user = v;
    else if (k == "--token") token = v;
    else if (k == "--device") device = v;
    else if (k == "--store") store = v;
    else if (k == "--rooms") want = std::stoul(v);
  }
  if (homeserver.empty() || user.empty() || token.empty() || store.empty()) {
    std::cerr << "usage: sync_peak_rss --homeserver URL --user @u:hs --token T --device D --store DIR --rooms N\n";
    return 2;
  }
  const auto ctx = Context::background().with_timeout(std::chrono::minutes(10));
  auto client = Client::build(ctx, {.homeserver_url = homeserver, .store_dir = store, .store_key = fixed_key()});
  if (!client) {
    std::cerr << client.error().message << "\n";
    return 1;
  }
  auto uid = UserId::parse(user);
  if (!uid) return 2;
  Session session{.user_id = *uid, .device_id = device, .access_token = token, .refresh_token = std::nullopt,
                  .oauth = std::nullopt};
  if (auto st = (*client)->restore_session(ctx, session); !st) {
    std::cerr << st.error().message << "\n";
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto rooms = RoomStore::open(ctx, *client);
  if (!rooms) {
    std::cerr << rooms.error().message << "\n";
    return 1;
  }
  const bool restarted = (*rooms)->room_count() > 0;
  auto updates = (*rooms)->subscribe_updates();
  SyncServiceConfig cfg;
  cfg.timeline_limit = mvx::sync::kServiceTimelineLimit;
  cfg.poll_timeout = std::chrono::milliseconds(1000);
  auto service = SyncService::build(ctx, *rooms, cfg);
  if (!service || !(*service)->start()) {
    std::cerr << "the sync service did not start\n";
    return 1;
  }
  while (!ctx.done()) {
    auto item = updates.recv(ctx.with_timeout(std::chrono::seconds(2)));
    (void)item;  // the engine only notes that sync made progress
    if ((*service)->connection()->fully_loaded() && all_loaded(**rooms, want)) break;
    auto st = (*service)->current_state();
    if (st.kind == SyncServiceState::Kind::Error) {
      std::cerr << "sync failed: " << st.error << "\n";
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (*service)->stop();
  const uint64_t answers = (*service)->answers();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::cout << fmt::format(R"({{"rooms":{},"answers":{},"seconds":{:.2f},"vm_hwm_mib":{:.1f},"vm_rss_mib":{:.1f},"restarted":{}}})",
                           (*rooms)->room_count(), answers, seconds, status_mib("VmHWM"), status_mib("VmRSS"),
                           restarted ? "true" : "false")
            << std::endl;
  return 0;
}
