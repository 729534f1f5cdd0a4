// Contacts from the joined rooms and the direct-chat candidates, over synthetic local rooms.
#include <gtest/gtest.h>

#include "rooms/contacts.h"
#include "rooms/room_lifecycle.h"
#include "sync/roomlist/roomlist_fixture.h"

namespace mvx::rooms {
namespace {

using namespace sync::testing;
using nlohmann::json;

// The people settings are shared beyond one test, so they are set before each test and reset after
// it.
class ContactsTest : public ::testing::Test {
 protected:
  void SetUp() override { sync::set_people_config(test_people()); }
  void TearDown() override { sync::reset_people_config(); }

  json named(const std::string& local, const std::string& name) { return member_ev(uid(local), "join", name); }

  // Takes the rooms from the fixture's local state and feeds their joined members to the code
  // under test through a callback, so no server is needed.
  nlohmann::ordered_json contacts() {
    return contacts_from_rooms(f.rooms->joined_rooms(), uid("me"),
                               [](const matrix::sync::Room& r, const MemberVisitor& visit) -> Status {
                                 // The pointers refer to the member of this loop step and are null
                                 // where a name or avatar is missing. A visitor has to copy what
                                 // it wants to keep.
                                 for (const auto& m : r.info().members_with("join"))
                                   visit({m.user_id, m.display_name ? &*m.display_name : nullptr,
                                          m.avatar_url ? &*m.avatar_url : nullptr});
                                 return ok_status();
                               });
  }
  Fixture f;
};

TEST_F(ContactsTest, CountsNamesFiltersAndOrder) {
  std::vector<RoomSpec> specs;
  // kate has a display name only in g1, yet her row must show it, so a name found in one room
  // serves for all. helperbot shares all three rooms and must not appear.
  for (int i = 0; i < 3; ++i)
    specs.push_back({.id = rid("g" + std::to_string(i)), .joined = {uid("me"), uid("kate"), uid("helperbot")},
                     .extra_state = i == 1 ? std::vector<json>{named("kate", "Катя")} : std::vector<json>{},
                     .name = "g"});
  // The fourth room shared with kate, after g0 to g2, which gives the 4 checked below.
  specs.push_back({.id = rid("dm"), .joined = {uid("me"), uid("kate")}});
  // Covers naming and order: two names that differ only in case, one that looks like a user id,
  // one of blanks only, and both Latin and Cyrillic letters.
  specs.push_back({.id = rid("names"), .joined = {uid("me"), uid("alpha"), uid("beta"), uid("gamma"), uid("idlike"),
                                                  uid("blank"), uid("b2")},
                   .extra_state = {named("alpha", "alpha"), named("beta", "Beta"), named("gamma", "Гамма"),
                                   named("idlike", "@x:y"), named("blank", "   "), named("b2", "beta")},
                   .name = "names"});
  // onlybridged shares just this room with me and is missing from the expected list, so a bridged
  // room adds no contacts.
  specs.push_back({.id = rid("bridged"), .joined = {uid("me"), uid("telegram_1"), uid("onlybridged")}, .name = "tg",
                   .heroes = json::array({{{"user_id", uid("telegram_1")}}})});
  // spaceonly is met only in a space, which is not counted as a shared room either.
  specs.push_back({.id = rid("space"), .joined = {uid("me"), uid("spaceonly")}, .name = "s", .space = true});
  f.apply(specs);

  // Names are compared without case, so "beta" and "Beta" tie and the user id decides: b2 comes
  // before beta because '2' sorts before 'e'.
  auto rows = contacts();
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r["user_id"]);
  // alpha, beta (b2 before beta by user id), blank (by localpart), Beta… then idlike (localpart),
  // kate (Катя sorts after Latin), Гамма.
  EXPECT_EQ(ids, (std::vector<std::string>{uid("alpha"), uid("b2"), uid("beta"), uid("blank"), uid("idlike"),
                                           uid("gamma"), uid("kate")}))
      << rows.dump();
  for (const auto& r : rows) {
    if (r["user_id"] == uid("kate")) {
      EXPECT_EQ(r["shared_rooms"], 4);
      EXPECT_EQ(r["display_name"], "Катя");
    }
    // Neither "@x:y" nor a run of blanks is used as a name. The row has null, although its place
    // in the list comes from the localpart.
    if (r["user_id"] == uid("idlike") || r["user_id"] == uid("blank")) {
      EXPECT_TRUE(r["display_name"].is_null());
    }
    // The key is in every row, even when there is no avatar to give.
    EXPECT_TRUE(r.contains("avatar_url"));
  }
}

TEST_F(ContactsTest, DirectChatCandidates) {
  // Each room differs from the plain chat of two in one way: a third person, a target who has
  // left, or being a space.
  f.apply({{.id = rid("two"), .joined = {uid("me"), uid("kate")}},
           {.id = rid("three"), .joined = {uid("me"), uid("kate"), uid("olga")}},
           {.id = rid("left"), .joined = {uid("me")}, .extra_state = {member_ev(uid("kate"), "leave")}},
           {.id = rid("sp"), .joined = {uid("me"), uid("kate")}, .space = true}});
  EXPECT_TRUE(is_dm_candidate(f.room(rid("two")), uid("kate")));
  // The room has the right size, but olga is not in it.
  EXPECT_FALSE(is_dm_candidate(f.room(rid("two")), uid("olga")));
  EXPECT_FALSE(is_dm_candidate(f.room(rid("three")), uid("kate")));
  // Two joined members including the target, so only being a space rules this one out.
  EXPECT_FALSE(is_dm_candidate(f.room(rid("sp")), uid("kate")));
  EXPECT_FALSE(is_dm_candidate(f.room(rid("left")), uid("kate")));  // the target has left
}

}  // namespace
}  // namespace mvx::rooms
