// The kept inputs of the fuzz target for the serial framing (a byte stream cut into lines three
// ways), replayed through its entry point.
#include "fuzz/framing.cpp"
#include "fuzz_replay.h"

namespace tarnix::test {
namespace {

TEST(FuzzReplayFraming, SeedCorpusPasses) {
  const auto seeds = kept_inputs(fuzz_dir() / "corpus" / "framing");
  ASSERT_FALSE(seeds.empty());
  replay(seeds);
}

TEST(FuzzReplayFraming, InputsOfPastFindingsPass) {
  const auto findings = kept_inputs(fuzz_dir() / "regressions" / "framing");
  if (findings.empty()) GTEST_SKIP() << "no finding kept for this target";
  replay(findings);
}

}  // namespace
}  // namespace tarnix::test
