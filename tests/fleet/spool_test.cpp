// The spool keeps messages in order until they are done, stays within its limit by dropping the
// oldest and counting them, and after a process is killed hands out again all it had not seen
// done, a record cut short by the kill left out.
#include "fleet/spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sensor/temporary_folder.h"

namespace gyrovane::fleet {
namespace {

namespace fs = std::filesystem;

std::string Data(int i) {
  return "message " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), '.');
}

std::vector<std::string> Datas(const std::vector<Spool::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.data);
  return out;
}

std::vector<std::string> Expected(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(Data(i));
  return out;
}

// What a process killed at this moment leaves: the folder as its files stand now.
fs::path Snapshot(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    fs::copy_file(e.path(), to / e.path().filename());
  return to;
}

std::vector<fs::path> Files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".spool") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FleetSpool : public ::testing::Test {
 protected:
  sensor::TemporaryFolder temp_{"spool test"};
  fs::path folder_ = temp_.path() / "spool";
};

TEST_F(FleetSpool, HandsOutInOrderAndForgetsWhatIsDone) {
  Spool spool({folder_, 1 << 20, 4096});
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(spool.Append("g.h.S1.samples", "S1.1." + std::to_string(i), Data(i)));
  EXPECT_EQ(spool.waiting(), 100u);
  const auto first = spool.Take(30, 1 << 20);
  const auto rest = spool.Take(1000, 1 << 20);
  EXPECT_EQ(Datas(first), Expected(0, 30));
  EXPECT_EQ(Datas(rest), Expected(30, 100));
  EXPECT_EQ(first[3].subject, "g.h.S1.samples");
  EXPECT_EQ(first[3].id, "S1.1.3");
  EXPECT_EQ(spool.waiting(), 0u);
  EXPECT_GT(Files(folder_).size(), 1u);
  // Done out of order: the files go only once everything in them is done.
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) spool.Done(it->seq);
  EXPECT_EQ(spool.pending(), 30u);
  EXPECT_GT(Files(folder_).size(), 1u);
  for (const auto& r : first) spool.Done(r.seq);
  EXPECT_EQ(spool.pending(), 0u);
  EXPECT_EQ(Files(folder_).size(), 1u);  // the one being written
}

TEST_F(FleetSpool, TakeStopsAtItsByteBudgetButAlwaysGivesOne) {
  Spool spool({folder_, 1 << 20, 1 << 16});
  for (int i = 0; i < 10; ++i) spool.Append("s", "i", std::string(1000, 'x'));
  EXPECT_EQ(spool.Take(100, 1).size(), 1u);
  EXPECT_EQ(spool.Take(100, 2500).size(), 3u);  // stops once past the budget
}

TEST_F(FleetSpool, StaysWithinItsLimitDroppingTheOldestWithACount) {
  constexpr std::uint64_t kLimit = 64 << 10;
  Spool spool({folder_, kLimit, 8 << 10});
  const std::string kilobyte(1000, 'k');
  for (int i = 0; i < 300; ++i) {
    spool.Append(i % 2 == 0 ? "g.h.A.samples" : "g.h.B.events", std::to_string(i),
                 std::to_string(i) + ":" + kilobyte);
    ASSERT_LE(spool.bytes(), kLimit);
  }
  const std::size_t kept = spool.waiting();
  EXPECT_GT(kept, 40u);
  const Spool::Dropped dropped = spool.TakeDropped();
  EXPECT_EQ(dropped.records + kept, 300u);
  EXPECT_EQ(dropped.by_subject.at("g.h.A.samples") + dropped.by_subject.at("g.h.B.events"),
            dropped.records);
  EXPECT_EQ(spool.TakeDropped().records, 0u);  // counted once
  // What is left is the newest, in order.
  const auto left = spool.Take(1000, 1 << 20);
  ASSERT_EQ(left.size(), kept);
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].id, std::to_string(300 - kept + i));
  }
}

TEST_F(FleetSpool, MessagesHandedOutButNotDoneAreNotCountedAsDroppedWhenTheirFileGoes) {
  Spool spool({folder_, 16 << 10, 4 << 10});
  for (int i = 0; i < 4; ++i) spool.Append("s", std::to_string(i), std::string(1000, 'x'));
  const auto in_flight = spool.Take(4, 1 << 20);
  ASSERT_EQ(in_flight.size(), 4u);
  for (int i = 4; i < 40; ++i) spool.Append("s", std::to_string(i), std::string(1000, 'x'));
  const Spool::Dropped dropped = spool.TakeDropped();
  EXPECT_EQ(dropped.records + 4 + spool.waiting(), 40u);
  spool.Done(in_flight[0].seq);  // long gone: nothing happens
}

TEST_F(FleetSpool, AfterAKillHandsOutAgainEverythingNotDoneLeavingOutARecordCutShort) {
  fs::path killed;
  {
    Spool spool({folder_, 1 << 20, 2048});
    for (int i = 0; i < 40; ++i) spool.Append("g.h.S.samples", std::to_string(i), Data(i));
    const auto taken = spool.Take(25, 1 << 20);
    for (int i = 0; i < 10; ++i) spool.Done(taken[static_cast<std::size_t>(i)].seq);
    spool.Sync();
    // Done after the last Sync: the mark does not say so yet, so these come back too.
    for (int i = 10; i < 15; ++i) spool.Done(taken[static_cast<std::size_t>(i)].seq);
    killed = Snapshot(folder_, temp_.path() / "killed");
  }
  // The kill came in the middle of the last write.
  const fs::path last = Files(killed).back();
  fs::resize_file(last, fs::file_size(last) - 3);

  Spool again({killed, 1 << 20, 2048});
  EXPECT_EQ(again.recovered(), 29u);  // 10..38: 39 was cut
  const auto back = again.Take(1000, 1 << 20);
  EXPECT_EQ(Datas(back), Expected(10, 39));
  EXPECT_EQ(back.front().subject, "g.h.S.samples");
  // New messages follow what came back, and every file is removed once all is done.
  again.Append("g.h.S.samples", "new", "after the restart");
  const auto fresh = again.Take(10, 1 << 20);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].data, "after the restart");
  EXPECT_GT(fresh[0].seq, back.back().seq);
  for (const auto& r : back) again.Done(r.seq);
  again.Done(fresh[0].seq);
  EXPECT_EQ(again.pending(), 0u);
  EXPECT_EQ(Files(killed).size(), 1u);
}

TEST_F(FleetSpool, ADamagedRecordEndsItsFileAndTheRestIsKept) {
  {
    Spool spool({folder_, 1 << 20, 1 << 16});
    for (int i = 0; i < 5; ++i) spool.Append("s", std::to_string(i), Data(i));
  }
  const fs::path file = Files(folder_).front();
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2));
    f.put('\xFF');
  }
  Spool again({folder_, 1 << 20, 1 << 16});
  const auto back = again.Take(100, 1 << 20);
  ASSERT_FALSE(back.empty());
  ASSERT_LT(back.size(), 5u);
  EXPECT_EQ(Datas(back), Expected(0, static_cast<int>(back.size())));
}

// A publisher sends a message before it writes it here when the stream may store it first:
// written as handed out, it is not handed out again, but a process killed before it was done
// leaves it to the next run like any other.
TEST_F(FleetSpool, AMessageWrittenAsHandedOutIsHandedOutOnlyWhenOpenedAgain) {
  {
    Spool spool({folder_, 1 << 20, 4096});
    ASSERT_TRUE(spool.Append("s", "0", Data(0)));
    ASSERT_TRUE(spool.Append("s", "1", Data(1), true));
    ASSERT_TRUE(spool.Append("s", "2", Data(2)));
    EXPECT_EQ(spool.waiting(), 2u);
    EXPECT_EQ(spool.pending(), 3u);
    const auto taken = spool.Take(10, 1 << 20);
    EXPECT_EQ(Datas(taken), (std::vector<std::string>{Data(0), Data(2)}));
    EXPECT_EQ(spool.waiting(), 0u);
    ASSERT_TRUE(spool.Append("s", "3", Data(3), true));
    EXPECT_TRUE(spool.Take(10, 1 << 20).empty());
    ASSERT_TRUE(spool.Append("s", "4", Data(4)));
    EXPECT_EQ(Datas(spool.Take(10, 1 << 20)), Expected(4, 5));
    spool.Done(taken[0].seq);
    EXPECT_EQ(spool.pending(), 4u);
  }
  Spool again({folder_, 1 << 20, 4096});
  EXPECT_EQ(again.recovered(), 4u);
  EXPECT_EQ(again.waiting(), 4u);
  EXPECT_EQ(Datas(again.Take(10, 1 << 20)), Expected(1, 5));
}

TEST_F(FleetSpool, AFolderThatCannotBeMadeIsAClearError) {
  const fs::path file = temp_.path() / "plain-file";
  std::ofstream(file) << "x";
  try {
    Spool spool({file / "spool", 1 << 20, 0});
    FAIL() << "opened a spool inside a file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot make the spool folder"), std::string::npos);
  }
}

}  // namespace
}  // namespace gyrovane::fleet
