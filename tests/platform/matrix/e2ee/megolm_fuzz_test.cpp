// Runs the encrypted room-event fuzz target over the committed corpus and deterministic
// mutations of it, so every build exercises the decoder's robustness, also without libFuzzer.
#include <gtest/gtest.h>

#include "fuzz_replay.h"

extern int g_room_event_fuzz_decrypted;

namespace {

TEST(RoomEventFuzz, CorpusAndMutationsNeverCrash) {
  auto seeds = mvx::testutil::fuzz::read_corpus(MVX_ROOM_EVENT_CORPUS);
  ASSERT_GE(seeds.size(), 4u);
  mvx::testutil::fuzz::replay(seeds, 2000);
  EXPECT_GE(g_room_event_fuzz_decrypted, 1) << "the valid seed decrypts, so mutations reach the Megolm code";
}

}  // namespace
