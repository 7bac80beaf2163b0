// The kept inputs of the fuzz target for the receive path (lines scanned, filed and drained through
// the exports), replayed through its entry point.
#include "fuzz/receive.cpp"
#include "fuzz_replay.h"

namespace tarnix::test {
namespace {

TEST(FuzzReplayReceive, SeedCorpusPasses) {
  const auto seeds = kept_inputs(fuzz_dir() / "corpus" / "receive");
  ASSERT_FALSE(seeds.empty());
  replay(seeds);
}

TEST(FuzzReplayReceive, InputsOfPastFindingsPass) {
  const auto findings = kept_inputs(fuzz_dir() / "regressions" / "receive");
  if (findings.empty()) GTEST_SKIP() << "no finding kept for this target";
  replay(findings);
}

}  // namespace
}  // namespace tarnix::test
