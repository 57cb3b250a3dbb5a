// Several runners ticked by one thread, on simulated sensors in real time: the group's thread
// runs every tick of every sensor, a sensor busy with a long job holds up none of the others and
// loses nothing itself, and the group does not wake while no sensor is open.
#include "sensor/tick_group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sensor/failure.h"
#include "sensor/runner.h"
#include "sensor/source.h"

namespace gyrovane::sensor {
namespace {

using Steady = std::chrono::steady_clock;

// A simulated sensor on the steady clock in `group`, counting by thread the rounds in which
// its samples were handed over: a tick's on the thread that ticked it, a job's on its own.
struct GroupedSensor {
  GroupedSensor(TickGroup& group, const std::string& serial) {
    SourceSpec spec;
    spec.backend = link::Backend::Simulated;
    spec.simulated_serial = serial;
    runner = std::make_unique<Runner>(
        OpenSource(spec), 65536, Runner::LinkWrapper{},
        [this] {
          std::lock_guard lock(mutex);
          ++published_by[std::this_thread::get_id()];
        },
        &group);
  }

  // Opens the sensor at I500 (500 records a second) and starts its stream.
  void Start() {
    runner->Set(std::nullopt, std::nullopt, 0);
    runner->Start();
  }

  std::map<std::thread::id, int> Published() {
    std::lock_guard lock(mutex);
    return published_by;
  }

  // Takes what came for `for_ms`, checking that the numbers follow one another.
  std::uint64_t TakeFor(int for_ms) {
    std::uint64_t taken = 0;
    const auto until = Steady::now() + std::chrono::milliseconds(for_ms);
    while (Steady::now() < until) {
      Taken t = runner->Take(100000, 1, INFINITY, std::chrono::milliseconds(20));
      EXPECT_TRUE(t.gaps.empty());
      EXPECT_FALSE(t.ending) << t.ending->words;
      for (const StampedSample& s : t.samples) {
        if (last != 0) {
          EXPECT_EQ(s.number, last + 1);
        }
        last = s.number;
      }
      taken += t.samples.size();
    }
    return taken;
  }

  std::unique_ptr<Runner> runner;
  std::mutex mutex;
  std::map<std::thread::id, int> published_by;
  std::uint64_t last = 0;
};

// The thread that handed over the most rounds of `sensor`, and how many.
std::pair<std::thread::id, int> Busiest(const std::map<std::thread::id, int>& by) {
  std::pair<std::thread::id, int> most{};
  for (const auto& [id, n] : by) {
    if (n > most.second) most = {id, n};
  }
  return most;
}

TEST(TickGroup, OneThreadTicksEverySensorOfTheGroup) {
  TickGroup group;
  std::vector<std::unique_ptr<GroupedSensor>> sensors;
  for (const char* serial : {"SIM00001", "SIM00002", "SIM00003"}) {
    sensors.push_back(std::make_unique<GroupedSensor>(group, serial));
  }
  for (auto& s : sensors) s->Start();
  for (auto& s : sensors) {
    // 0.3 s at 500 a second, none missing.
    EXPECT_GT(s->TakeFor(300), 100u);
  }
  const std::thread::id ticker = Busiest(sensors[0]->Published()).first;
  for (auto& s : sensors) {
    const auto by = s->Published();
    const auto [id, ticks] = Busiest(by);
    EXPECT_EQ(id, ticker);
    EXPECT_GT(ticks, 50);
    // Besides the group's ticks, only the few jobs (settings, start) on the runner's thread.
    int others = 0;
    for (const auto& [other, n] : by) {
      if (other != ticker) others += n;
    }
    EXPECT_LE(others, 5);
  }
  for (auto& s : sensors) s->runner->Close();
}

// A job that waits on the control (a parameter string's 200 ms for the sensor's answer) runs on
// its runner's thread, which ticks that sensor meanwhile; the group goes on with the others.
TEST(TickGroup, ALongJobOfOneSensorHoldsUpNoneOfTheOthers) {
  TickGroup group;
  GroupedSensor busy(group, "SIM00001"), other(group, "SIM00002");
  busy.Start();
  other.Start();
  EXPECT_GT(other.TakeFor(100), 30u);
  const std::thread::id ticker = Busiest(other.Published()).first;
  const int before = other.Published()[ticker];
  std::thread job([&] {
    try {
      busy.runner->SendParameters("P0");
    } catch (const std::exception&) {
      // The simulated sensor's answer to the string does not matter here, only the wait.
    }
  });
  const std::uint64_t taken_meanwhile = other.TakeFor(150);
  const int ticked_meanwhile = other.Published()[ticker] - before;
  job.join();
  EXPECT_GT(taken_meanwhile, 50u);
  EXPECT_GT(ticked_meanwhile, 8);  // 15 ticks in 150 ms
  // The busy sensor's stream went on through its job, its numbers unbroken.
  EXPECT_GT(busy.TakeFor(100), 30u);
  busy.runner->Close();
  other.runner->Close();
}

TEST(TickGroup, WakesOnlyWhileASensorIsOpen) {
  TickGroup group;
  GroupedSensor s(group, "SIM00001");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t idle = group.rounds();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(group.rounds(), idle);  // nothing open: no round at all

  s.Start();
  EXPECT_GT(s.TakeFor(200), 60u);
  EXPECT_GT(group.rounds(), idle + 10);
  s.runner->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t closed = group.rounds();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(group.rounds(), closed);
}

}  // namespace
}  // namespace gyrovane::sensor
