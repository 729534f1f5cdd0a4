// Replays a fuzz target (linked into the same binary) over its committed corpus, MVX_FUZZ_CORPUS,
// and deterministic mutations of it, so every build, also without libFuzzer, runs the target's
// checks; every outcome the target must reach (fuzz/fuzz_reached.h) was reached at least once.
#include <gtest/gtest.h>

#include <iostream>

#include "fuzz/fuzz_reached.h"
#include "platform/matrix/e2ee/fuzz_replay.h"

namespace {

TEST(FuzzReplay, CorpusAndMutationsPassTheTargetsChecks) {
  auto seeds = mvx::testutil::fuzz::read_corpus(MVX_FUZZ_CORPUS);
  ASSERT_GE(seeds.size(), 5u);
  mvx::testutil::fuzz::replay(seeds, MVX_FUZZ_MUTATIONS);
  for (const auto& [what, count] : mvx::testutil::fuzz::reached_counts()) {
    std::cout << "[fuzz] reached " << count << "x: " << what << "\n";
    EXPECT_GE(count, 1u) << "no seed reached: " << what;
  }
}

}  // namespace
