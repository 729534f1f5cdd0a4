// A client signed in against an in-process stub homeserver, for command tests through a
// DispatchHarness: the session restored without a login, rooms put into the store from a
// sliding-sync answer, the settings pointed at the stub, and no encryption engine opened
// behind the test's back. The real room encryptor for such a client is support/stub_engine.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "crypto/utd_causes.h"
#include "platform/http/test_server.h"
#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"
#include "sync/client_sync.h"

namespace mvx::testutil {

inline nlohmann::json stub_state_event(const std::string& type, const std::string& key, nlohmann::json content,
                                       const std::string& sender) {
  return {{"type", type}, {"state_key", key}, {"content", std::move(content)}, {"sender", sender},
          {"event_id", "$s" + type}, {"origin_server_ts", 1700000000000}};
}

// A joined room of `me` alone as a sliding-sync answer gives it, encrypted or not.
inline nlohmann::json stub_room(const std::string& me, bool encrypted,
                                nlohmann::json create = {{"room_version", "10"}}) {
  auto st = nlohmann::json::array({stub_state_event("m.room.create", "", std::move(create), me),
                                   stub_state_event("m.room.member", me, {{"membership", "join"}}, me)});
  if (encrypted) st.push_back(stub_state_event("m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}}, me));
  return {{"initial", true}, {"required_state", st}, {"timeline", nlohmann::json::array()}, {"joined_count", 1}};
}

// The unable-to-decrypt hook installed with a new client would open the client's encryption
// engine in the background; until crypto::set_utd_installer_for_tests({}), none is opened.
inline void hold_back_encryption_engine() {
  crypto::set_utd_installer_for_tests(
      [](const Context&, app::AppState*, uint64_t, const std::shared_ptr<matrix::Client>&,
         std::shared_ptr<crypto::UtdCauseCollector>) -> Result<crypto::UtdInstall> { return make_error("no engine"); });
}

// Signs `user` in (device "DEV", token "token") against the stub at `url`, puts `rooms` (room
// id → sliding-sync room) into the store, and makes it the client of `state`.
inline std::shared_ptr<matrix::Client> stub_signed_in(app::AppState& state, const std::string& url,
                                                      const std::filesystem::path& store_dir, const std::string& user,
                                                      nlohmann::json rooms) {
  auto ctx = Context::background().with_timeout(std::chrono::seconds(30));
  auto client = *matrix::Client::build(ctx, {.homeserver_url = url, .store_dir = store_dir});
  EXPECT_TRUE(client->restore_session(ctx, {.user_id = *matrix::UserId::parse(user), .device_id = "DEV",
                                            .access_token = "token", .refresh_token = std::nullopt,
                                            .oauth = std::nullopt})
                  .ok());
  hold_back_encryption_engine();
  auto store = *sync::rooms_for(ctx, client);
  nlohmann::json answer = {{"pos", "1"}, {"rooms", std::move(rooms)}};
  EXPECT_TRUE(store->apply(ctx, std::move(matrix::sync::parse_sliding_sync_json(answer)).value(), {}).ok());
  session::set_client(state, client);
  auto s = settings::defaults();
  s.homeserver_url = url;
  while (!s.homeserver_url.empty() && s.homeserver_url.back() == '/') s.homeserver_url.pop_back();
  settings::set_current(s);
  return client;
}

// The requests the stub received whose target holds `part`, in order.
inline std::vector<ReceivedRequest> requests_with(const TestServer& server, std::string_view part) {
  std::vector<ReceivedRequest> out;
  for (auto& r : server.requests())
    if (r.target.find(part) != std::string::npos) out.push_back(r);
  return out;
}

// What stub_signed_in changed, undone.
inline void stub_sign_out(app::AppState& state) {
  session::set_client(state, nullptr);
  settings::set_current(settings::defaults());
  crypto::set_utd_installer_for_tests({});
}

}  // namespace mvx::testutil
