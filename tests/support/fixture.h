// The control on the simulated sensor, in a test host.
#pragma once

#include <gtest/gtest.h>

#include "control/gyrovane.h"
#include "sim/simulated_link.h"
#include "sim/simulated_sensor.h"
#include "tests/support/test_host.h"

namespace gyrovane::testing {

inline constexpr char16_t kSerial[] = u"GV000001";

class ControlTest : public ::testing::Test {
 protected:
  ControlTest() {
    host.control = &ctl;
    ctl.Initialize();
    ctl.InitProperties();
    sensor.SetTagging(true);
  }

  void Open() {
    ASSERT_EQ(ctl.INSOpen(kSerial), 0);
    host.TakeEvents();
    host.boxes.clear();
  }
  void OpenAndStart() {
    Open();
    ASSERT_EQ(ctl.INSStart(), VariantResult(0));
    host.TakeEvents();
  }
  const Gyrovane::State& st() const { return ctl.state(); }
  // The control is in `phase`, and its flags around it make up a state it can be in.
  ::testing::AssertionResult InPhase(Phase phase) const {
    if (ctl.phase() != phase) {
      return ::testing::AssertionFailure()
             << "phase " << PhaseName(ctl.phase()) << ", expected " << PhaseName(phase);
    }
    if (const std::string why = ctl.StateViolation(); !why.empty()) {
      return ::testing::AssertionFailure() << PhaseName(phase) << ", but " << why;
    }
    return ::testing::AssertionSuccess();
  }

  TestHost host;
  sim::SimulatedSensor sensor{host.clock, "GV000001"};
  sim::SimulatedLink link{{&sensor}};
  Gyrovane ctl{host, link};
};

}  // namespace gyrovane::testing
