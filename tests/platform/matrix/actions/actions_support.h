// Shared steps of the action tests against the test homeserver: signed-in users, rooms, and
// a plain /sync for what only sync delivers (receipts, typing, to-device messages).
#pragma once

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../integration_support.h"
#include "platform/matrix/room_actions.h"

namespace mvx::matrix::tesths {

class ActionsTest : public HomeserverTest {
 protected:

  SignedIn user(std::string_view prefix) {
    return sign_in_new_user(m_hs, m_tmp / unique_name(std::string(prefix)), prefix);
  }

  // A room of `owner`'s (public when asked), with `others` joined.
  RoomId room_with(const SignedIn& owner, const std::vector<const SignedIn*>& others = {}, bool is_public = false) {
    CreateRoomOptions opts;
    opts.preset = is_public ? RoomPreset::PublicChat : RoomPreset::PrivateChat;
    for (const auto* o : others) opts.invite.push_back(*UserId::parse(o->user.user_id));
    auto room = create_room(test_ctx(), *owner.client, opts);
    EXPECT_TRUE(room.ok()) << (room.ok() ? "" : room.error().message);
    for (const auto* o : others) {
      auto joined = join_room(test_ctx(), *o->client, room->str());
      EXPECT_TRUE(joined.ok()) << (joined.ok() ? "" : joined.error().message);
    }
    return *room;
  }

  EventId text(const SignedIn& who, const RoomId& room, const std::string& body) {
    auto id = send_text(test_ctx(), *who.client, room, unique_name("txn"), body);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
    return *id;
  }

  EventId send(const SignedIn& who, const RoomId& room, const std::string& type, const Json& content) {
    auto id = send_message_event(test_ctx(), *who.client, room, type, unique_name("txn"), content);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
    return *id;
  }

  // GET /sync (v2) with a timeout of 0, or from `since`.
  Json sync(const SignedIn& who, const std::string& since = {}, int timeout_ms = 0) {
    Query q = {{"timeout", std::to_string(timeout_ms)}};
    if (!since.empty()) q.emplace_back("since", since);
    auto answer = who.client->request(test_ctx(), "GET", {"_matrix", "client", "v3", "sync"}, q);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().message);
    return answer.ok() ? *answer : Json::object();
  }
};

}  // namespace mvx::matrix::tesths
