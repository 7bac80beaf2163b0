// The live stream's hub across a restart of tarnix web: a page that reconnects with the last id
// it had from the server's earlier run is given this run's events at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "hub.h"

namespace tarnix::tool::web {
namespace {

using Json = nlohmann::ordered_json;

/// The numbers of the events, in the order given.
std::vector<uint64_t> ids(const std::vector<StreamEvent> &events) {
  std::vector<uint64_t> out;
  for (const StreamEvent &event : events)
    out.push_back(event.id);
  return out;
}

struct ResumeRow {
  const char *name;
  uint64_t after;  ///< the stream's Last-Event-ID
  std::vector<uint64_t> expected;
};

class ResumeTest : public testing::TestWithParam<ResumeRow> {};

// Five events published, the newest three kept: an id of this run goes on after it, an id above
// the newest (the earlier run's) is the start of this run.
TEST_P(ResumeTest, GoesOnAfterAnIdOfThisRunAndFromTheStartAfterAnotherRunsId) {
  const ResumeRow &row = GetParam();
  EventHub hub(3, 2);
  for (int k = 1; k <= 5; ++k)
    hub.publish("state", Json{{"k", k}});
  EXPECT_EQ(ids(hub.wait_after(row.after, std::chrono::milliseconds(0))), row.expected);
  EXPECT_EQ(hub.last_id(), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResumeTest,
    testing::Values(ResumeRow{"replay", 0, {3, 4, 5}}, ResumeRow{"this_runs_id", 4, {5}},
                    ResumeRow{"newest", 5, {}}, ResumeRow{"one_ahead", 6, {3, 4, 5}},
                    ResumeRow{"far_ahead", 4'294'967'295u, {3, 4, 5}}),
    [](const testing::TestParamInfo<ResumeRow> &row) { return std::string(row.param.name); });

TEST(EventHubRestartTest, AStreamWithTheEarlierRunsIdWakesForThisRunsFirstEvent) {
  EventHub earlier(16, 2);
  for (int k = 0; k < 40; ++k)
    earlier.publish("inputs", Json{{"k", k}});
  const uint64_t page_had = earlier.last_id();

  EventHub restarted(16, 2);
  std::vector<StreamEvent> got;
  std::thread stream([&] { got = restarted.wait_after(page_had, std::chrono::seconds(10)); });
  restarted.publish("nodes", Json{{"nodes", Json::array()}});
  stream.join();
  ASSERT_EQ(ids(got), std::vector<uint64_t>{1});
  EXPECT_EQ(sse_text(got[0]), "id: 1\nevent: nodes\ndata: {\"nodes\":[]}\n\n");
  // The stream's cursor is now this run's: what follows comes once.
  restarted.publish("state", Json{{"node", 5}});
  EXPECT_EQ(ids(restarted.wait_after(got[0].id, std::chrono::milliseconds(0))),
            std::vector<uint64_t>{2});
}

// While nothing comes, the cursor stays on the earlier run's id: every wait with it is the
// start of this run again, so an event that comes between two waits is not missed.
TEST(EventHubRestartTest, AnEventBetweenTwoQuietWaitsIsNotMissed) {
  EventHub restarted(16, 2);
  EXPECT_TRUE(restarted.wait_after(900, std::chrono::milliseconds(1)).empty());
  restarted.publish("emergency", Json{{"code", 0x8130}});
  EXPECT_EQ(ids(restarted.wait_after(900, std::chrono::milliseconds(0))), std::vector<uint64_t>{1});
}

}  // namespace
}  // namespace tarnix::tool::web
