// What a traced link's listener hears: with -v every call of its ports; without it every call
// but the queue's polls and the reads that a stream makes every tick, the writes still among
// them, as the command line counts from them the bytes that really went out.
#include "cli/traced_link.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "sim/simulated_link.h"
#include "timing/clock.h"

namespace gyrovane::testing {
namespace {

using link::Operation;

struct HeardCase {
  cli::Heard heard;
  std::vector<Operation> calls;
};

class TracedLinkHears : public ::testing::TestWithParam<HeardCase> {};

TEST_P(TracedLinkHears, TheCallsItIsMadeFor) {
  VirtualClock clock;
  sim::SimulatedLink inner({"GV000001"}, &clock);
  std::vector<Operation> calls;
  std::size_t written = 0;
  cli::TracedLink traced(
      inner,
      [&](const cli::LinkCall& call) {
        calls.push_back(call.op);
        if (call.op == Operation::Write) written += call.bytes.size();
      },
      GetParam().heard);
  std::unique_ptr<link::Port> port;
  ASSERT_EQ(traced.Open("GV000001", &port), link::status::kOk);
  std::uint32_t n = 0;
  ASSERT_EQ(port->Write("T", &n), link::status::kOk);
  clock.AdvanceMs(10);
  std::uint32_t queued = 0;
  ASSERT_EQ(port->BytesQueued(&queued), link::status::kOk);
  std::array<char, 64> into{};
  ASSERT_EQ(port->Read(into, &n), link::status::kOk);
  ASSERT_EQ(port->Close(), link::status::kOk);
  EXPECT_EQ(calls, GetParam().calls);
  EXPECT_EQ(written, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TracedLinkHears,
    ::testing::Values(HeardCase{cli::Heard::EveryCall,
                                {Operation::Open, Operation::Write, Operation::BytesQueued,
                                 Operation::Read, Operation::Close}},
                      HeardCase{cli::Heard::AllButPollsAndReads,
                                {Operation::Open, Operation::Write, Operation::Close}}));

}  // namespace
}  // namespace gyrovane::testing
