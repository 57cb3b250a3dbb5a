// Opening, starting and closing: results, messages, events, colours and the waits, including
// calls a host makes from inside its handlers.
#include <optional>

#include "tests/support/fixture.h"

namespace gyrovane::testing {
namespace {

// INSError with number 0 reports success, and the label follows it. Tests compare the whole list,
// so both the order and the absence of further events matter.
const std::vector<RecordedEvent> kOpenEvents = {Err(0), Label(u"Gyrovane1   GV000001")};

TEST_F(ControlTest, SuccessfulOpenAnnouncesConfiguresAndWaitsForTheSettings) {
  std::vector<std::int16_t> open_flag_in_handlers;
  // Samples the open flag inside each event. Both samples are false because the flag is set only
  // after the two events have returned.
  host.on_event = [&](const RecordedEvent&) { open_flag_in_handlers.push_back(st().blnOpen); };
  EXPECT_EQ(ctl.INSOpen(kSerial), 0);
  EXPECT_EQ(host.events, kOpenEvents);
  EXPECT_EQ(open_flag_in_handlers, (std::vector<std::int16_t>{kFalse, kFalse}));
  EXPECT_EQ(ctl.INSSerialNumber(), u"GV000001");
  EXPECT_EQ(host.changes, std::vector<std::u16string>{u"INSSerialNumber"});
  // Yellow stands for open but not streaming; green is streaming and red is closed.
  EXPECT_EQ(ctl.BackColor(), INSYELLOW);
  EXPECT_EQ(host.face, INSYELLOW);
  EXPECT_TRUE(host.timer);
  // "T" asks the sensor for its settings and is the only command an open sends. The calibration
  // and interleave checked below come from the answer, which INSOpen waits for before it returns.
  EXPECT_EQ(sensor.commands(), std::vector<std::string>{"T"});
  EXPECT_EQ(ctl.GAIN_GYRO_X, sensor.settings().calibration[6]);
  EXPECT_EQ(ctl.INSInterleave(), sensor.settings().interleave);
  EXPECT_TRUE(InPhase(Phase::Open));
  EXPECT_TRUE(host.boxes.empty());
}

// Each phase of a connection's life as the host sees it, and inside the open's events and wait.
TEST_F(ControlTest, PhaseFollowsTheConnectionsLife) {
  EXPECT_TRUE(InPhase(Phase::Closed));
  std::vector<Phase> inside_open;
  host.on_event = [&](const RecordedEvent&) { inside_open.push_back(ctl.phase()); };
  host.on_pump = [&] { inside_open.push_back(ctl.phase()); };
  ASSERT_EQ(ctl.INSOpen(kSerial), 0);
  ASSERT_GE(inside_open.size(), 3u);  // INSError(0), INSLabel, at least one pass of the wait
  for (Phase p : inside_open) EXPECT_EQ(p, Phase::Opening);
  host.on_event = nullptr;
  EXPECT_TRUE(InPhase(Phase::Open));

  ASSERT_EQ(ctl.INSStart(), VariantResult(0));
  host.Tick(3);
  EXPECT_TRUE(InPhase(Phase::Streaming));

  std::vector<Phase> inside_close;
  // Closing a streaming control pumps the host until the countdown ends, so this hook sees the
  // phase in the middle of INSClose.
  host.on_pump = [&] { inside_close.push_back(ctl.phase()); };
  ASSERT_EQ(ctl.INSClose(), VariantResult(0));
  ASSERT_FALSE(inside_close.empty());
  for (Phase p : inside_close) EXPECT_EQ(p, Phase::Closing);
  EXPECT_TRUE(InPhase(Phase::Closed));

  host.on_pump = nullptr;
  OpenAndStart();
  // A failed queue query makes the pump close the link by itself. The control then stays in
  // AwaitingReset for kCloseCountdown ticks before it is Closed.
  sensor.FailNext(sim::Op::BytesQueued, 4);
  host.Tick();
  EXPECT_TRUE(InPhase(Phase::AwaitingReset));
  host.Tick(pump::kCloseCountdown);
  EXPECT_TRUE(InPhase(Phase::Closed));
}

TEST_F(ControlTest, OpenStringIsUsedAsPassedAndStoredTrimmed) {
  // The simulated serial number has its spaces too, so the open succeeds only if the string
  // reaches the link untrimmed. Trimming is applied to what is stored and shown.
  sim::SimulatedSensor spaced(host.clock, " GV2 ");
  sim::SimulatedLink two({&sensor, &spaced});
  Gyrovane c(host, two);
  // The host must point at the control under test, and back at ctl before the test ends, because c
  // is destroyed while the host lives on.
  host.control = &c;
  c.InitProperties();
  EXPECT_EQ(c.INSOpen(u" GV2 "), 0);
  EXPECT_EQ(c.INSSerialNumber(), u"GV2");
  EXPECT_EQ(host.events[1], Label(u"Gyrovane1   GV2"));
  host.control = &ctl;
}

TEST_F(ControlTest, EmptyOpenStringOpensWithASingleSpace) {
  EXPECT_EQ(ctl.INSOpen(u""), 1);
  // Two spaces follow the colon: one belongs to the message, the other is the name that was tried
  // in place of the empty string.
  EXPECT_EQ(host.boxes, std::vector<std::u16string>{u"Open error of:  "});

  sim::SimulatedSensor blank(host.clock, " ");
  sim::SimulatedLink l({&blank});
  Gyrovane c(host, l);
  host.control = &c;
  EXPECT_EQ(c.INSOpen(u""), 0);
  // The single space opened the sensor, and trimming it for storage leaves an empty serial number.
  EXPECT_EQ(c.INSSerialNumber(), u"");
  host.control = &ctl;
}

TEST_F(ControlTest, FailedOpenNamesNoSensorAndRaisesNothing) {
  // Ticks run while the error box is up, so the state checked below must also hold with the pump
  // running inside the failed open.
  host.ticks_per_message_box = 3;
  EXPECT_EQ(ctl.INSOpen(u"NOPE"), 1);
  EXPECT_EQ(host.boxes, std::vector<std::u16string>{u"Open error of: NOPE"});
  EXPECT_TRUE(host.events.empty());
  // The placeholder is stored as the serial number itself, replacing the name that failed, which
  // is why DblClick shows it below.
  EXPECT_EQ(ctl.INSSerialNumber(), u"No Sensor");
  EXPECT_EQ(host.changes, std::vector<std::u16string>{u"INSSerialNumber"});
  EXPECT_EQ(ctl.BackColor(), INSRED);
  EXPECT_FALSE(host.timer);
  ctl.DblClick();
  EXPECT_EQ(host.boxes.back(), u"Serial #: No Sensor");
}

TEST_F(ControlTest, OpenOnAnOpenControlChangesNothing) {
  Open();
  EXPECT_EQ(ctl.INSOpen(u"OTHER"), 1);
  // The box names the sensor that is open, not the one asked for; the refusal comes before the new
  // name is tried or stored.
  EXPECT_EQ(host.boxes, std::vector<std::u16string>{u"GV000001 Is Already Open"});
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(ctl.INSSerialNumber(), u"GV000001");
  EXPECT_EQ(ctl.BackColor(), INSYELLOW);
  EXPECT_TRUE(InPhase(Phase::Open));
}

// An open from a handler of the open's own events would open a second link over the first.
class OpenFromOpenEvent : public ControlTest, public ::testing::WithParamInterface<EventId> {};

TEST_P(OpenFromOpenEvent, IsRefusedAsAlreadyOpenAndTheFirstOpenCompletes) {
  sim::SimulatedSensor other(host.clock, "GV000002");
  sim::SimulatedLink two({&sensor, &other});
  Gyrovane c(host, two);
  host.control = &c;
  c.InitProperties();
  std::vector<std::int32_t> inner;
  host.on_event = [&](const RecordedEvent& e) {
    // The guard limits the handler to one attempt. The parameter picks which of the open's two
    // events makes it.
    if (e.id == GetParam() && inner.empty()) inner.push_back(c.INSOpen(u"GV000002"));
  };
  EXPECT_EQ(c.INSOpen(kSerial), 0);
  EXPECT_EQ(inner, std::vector<std::int32_t>{1});
  // INSOpen already treats the control as open here, while INSStart and INSClose called from the
  // same events answer "Not Open!". Both refusals are needed: one protects the link being set up,
  // the others keep an unfinished open from being used.
  EXPECT_EQ(host.boxes, std::vector<std::u16string>{u"GV000001 Is Already Open"});
  EXPECT_TRUE(two.IsOpen(sensor));
  EXPECT_FALSE(two.IsOpen(other));
  EXPECT_EQ(c.INSSerialNumber(), u"GV000001");
  EXPECT_EQ(c.INSClose(), VariantResult(0));
  EXPECT_FALSE(two.IsOpen(sensor));
  host.control = &ctl;
}
INSTANTIATE_TEST_SUITE_P(OpenEvents, OpenFromOpenEvent,
                         ::testing::Values(EventId::INSError, EventId::INSLabel));

// An immediate close keeps what was unread; it belongs to the old link and must not be decoded
// in front of the next sensor's settings record.
class LeftoverBytes : public ControlTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LeftoverBytes, DoNotReachTheNextOpen) {
  Open();
  sensor.Inject(GetParam(), true);
  host.Tick();
  // Makes sure that the fragment really is waiting in the buffer; without it the test could pass
  // with nothing left over.
  ASSERT_EQ(ctl.PendingReceive(), GetParam());
  ASSERT_EQ(ctl.INSClose(), VariantResult(0));
  // Empties the event list so that the comparison with kOpenEvents covers the second open alone.
  host.TakeEvents();
  // Changes every calibration value, so those kept from the first open cannot pass. The mask keeps
  // them within 15 bits: 0x7000 + 0x1111 = 0x8111 becomes 0x0111.
  for (auto& v : sensor.settings().calibration) v = (v + 0x1111) & 0x7FFF;
  EXPECT_EQ(ctl.INSOpen(kSerial), 0);
  EXPECT_EQ(host.events, kOpenEvents);
  // The first and last entries are compared because leftover characters in front of the record
  // would shift its fields.
  EXPECT_EQ(ctl.ZERO_GYRO_X, sensor.settings().calibration[0]);
  EXPECT_EQ(ctl.TCGAIN_ACCEL_Z, sensor.settings().calibration[23]);
}
INSTANTIATE_TEST_SUITE_P(
    Fragments, LeftoverBytes,
    ::testing::Values(std::string("S0001000200030004"),  // the front of a settings record
                      std::string("H00010002000300")));  // the front of a data record

class SetupStepFails : public ControlTest, public ::testing::WithParamInterface<sim::Op> {};

TEST_P(SetupStepFails, IsReportedAndTheOpenGoesOn) {
  sensor.FailNext(GetParam(), 7);
  EXPECT_EQ(ctl.INSOpen(kSerial), 0);
  // Err(7) comes last because the line is set up after the open has been announced. A failed step
  // does not stop the ones after it, and the result is still 0.
  EXPECT_EQ(host.events, (std::vector{Err(0), Label(u"Gyrovane1   GV000001"), Err(7)}));
  EXPECT_EQ(st().lngStatus, 0);  // the later steps succeeded
}
INSTANTIATE_TEST_SUITE_P(EachStep, SetupStepFails,
                         ::testing::Values(sim::Op::Purge, sim::Op::SetBaudRate,
                                           sim::Op::SetFraming, sim::Op::SetFlowControl,
                                           sim::Op::SetTimeouts, sim::Op::SetRts));

// Without a bound the wait would never end; after two seconds the open fails and the control
// is Closed again.
TEST_F(ControlTest, SensorThatNeverAnswersFailsTheOpenAfterTwoSeconds) {
  sensor.IgnoreSettingsRequest(true);
  const auto start = host.MonotonicMs();
  EXPECT_EQ(ctl.INSOpen(kSerial), 1);
  EXPECT_GE(host.MonotonicMs() - start, 2000);
  // The upper bound shows that the wait stops soon after its limit.
  EXPECT_LT(host.MonotonicMs() - start, 2100);
  // Err(0) has already gone out when the time-out raises Err(13), so a host must judge the open by
  // INSOpen's result and not by the first event.
  EXPECT_EQ(host.events, (std::vector{Err(0), Label(u"Gyrovane1   GV000001"), Err(13)}));
  EXPECT_FALSE(link.IsOpen(sensor));
  EXPECT_EQ(ctl.BackColor(), INSRED);
  EXPECT_FALSE(host.timer);
  EXPECT_TRUE(InPhase(Phase::Closed));
  // And the control opens normally afterwards.
  sensor.IgnoreSettingsRequest(false);
  host.TakeEvents();
  EXPECT_EQ(ctl.INSOpen(kSerial), 0);
}

TEST_F(ControlTest, FailedSettingsRequestWriteReportsThenTimesOut) {
  // The request never goes out, yet the open does not give up there: Err(4) is raised, the wait
  // runs its full length for an answer, and Err(13) follows.
  sensor.FailNext(sim::Op::Write, 4);
  EXPECT_EQ(ctl.INSOpen(kSerial), 1);
  EXPECT_EQ(host.events, (std::vector{Err(0), Label(u"Gyrovane1   GV000001"), Err(4), Err(13)}));
}

TEST_F(ControlTest, PumpsOwnCloseEndsTheOpenWaitAtOnce) {
  sensor.IgnoreSettingsRequest(true);
  int passes = 0;
  host.on_pump = [&] {
    // The failure makes the pump close the link during the third pass. INSOpen must notice this at
    // once, so no fourth pass runs and no Err(13) is raised.
    if (++passes == 3) sensor.FailNext(sim::Op::BytesQueued, 4);
  };
  EXPECT_EQ(ctl.INSOpen(kSerial), 1);
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(host.events, (std::vector{Err(0), Label(u"Gyrovane1   GV000001"), Err(4)}));
  EXPECT_EQ(ctl.BackColor(), INSRED);
  EXPECT_FALSE(host.timer);
  EXPECT_TRUE(InPhase(Phase::Closed));
  // After the pump's own close, nothing may use the old handle again.
  EXPECT_EQ(link.stale_handle_calls(), 0);
}

TEST_F(ControlTest, CloseFromTheHostDuringTheOpenWaitEndsIt) {
  sensor.IgnoreSettingsRequest(true);
  VariantResult inner;
  std::optional<Phase> after_close;
  host.on_pump = [&] {
    // inner is empty until INSClose returns, so the close is made once and later passes do
    // nothing.
    if (inner) return;
    inner = ctl.INSClose();
    after_close = ctl.phase();  // INSOpen has not returned yet, but the link is gone
  };
  EXPECT_EQ(ctl.INSOpen(kSerial), 1);
  EXPECT_EQ(inner, VariantResult(0));
  EXPECT_EQ(after_close, Phase::Closed);
  EXPECT_EQ(host.events, kOpenEvents);  // no time-out report
  EXPECT_FALSE(link.IsOpen(sensor));
  EXPECT_EQ(link.stale_handle_calls(), 0);
  // A close inside the open's wait leaves the timer off, while closing an idle control after a
  // finished open leaves it on.
  EXPECT_FALSE(host.timer);
}

// The first open enables the timer only after the line set-up, but a set-up failure's handler
// already sees the control open: a stream it starts and closes there must still end.
TEST_F(ControlTest, DelayedCloseFromASetUpFailureHandlerEnds) {
  // The delayed close waits for ticks to count it down. If the timer were off the wait would go on
  // for ever, so the limit turns a hang into a failure.
  host.pump_limit = 10'000;
  sensor.FailNext(sim::Op::SetBaudRate, 4);
  std::vector<VariantResult> results;
  host.on_event = [&](const RecordedEvent& e) {
    // Err(0) and the label arrive first, when INSStart and INSClose would still be refused. Only
    // the set-up failure gets through.
    if (e.id != EventId::INSError || e.number != 4) return;
    results.push_back(ctl.INSStart());
    results.push_back(ctl.INSClose());
  };
  EXPECT_EQ(ctl.INSOpen(kSerial), 1);
  // Both calls succeed inside the handler, but the link they close is the one being opened, so
  // INSOpen itself returns 1.
  EXPECT_EQ(results, (std::vector<VariantResult>{0, 0}));
  EXPECT_EQ(host.events, (std::vector{Err(0), Label(u"Gyrovane1   GV000001"), Err(4)}));
  EXPECT_TRUE(InPhase(Phase::Closed));
  EXPECT_EQ(ctl.BackColor(), INSRED);
  EXPECT_FALSE(host.timer);
  EXPECT_FALSE(link.IsOpen(sensor));
  EXPECT_EQ(link.stale_handle_calls(), 0);
}

TEST_F(ControlTest, InsideTheOpenEventsTheControlIsNotYetOpen) {
  std::vector<VariantResult> results;
  host.on_event = [&](const RecordedEvent&) {
    results.push_back(ctl.INSStart());
    results.push_back(ctl.INSClose());
  };
  EXPECT_EQ(ctl.INSOpen(kSerial), 0);
  // Two events with two calls each give four results, all 1 for "not open".
  EXPECT_EQ(results, (std::vector<VariantResult>{1, 1, 1, 1}));
  // The boxes already name the sensor, so its serial number is stored before the events are
  // raised.
  EXPECT_EQ(host.boxes,
            (std::vector<std::u16string>{u"GV000001 Not Open!", u"GV000001 Not Open!",
                                         u"GV000001 Not Open!", u"GV000001 Not Open!"}));
}

TEST_F(ControlTest, StartDuringTheOpenWaitStreamsAndOpenStillSucceeds) {
  // With the sensor silent, the wait lasts until the hook supplies the record itself on the second
  // pass.
  sensor.IgnoreSettingsRequest(true);
  VariantResult started;
  int passes = 0;
  host.on_pump = [&] {
    if (++passes == 2) {
      started = ctl.INSStart();
      // The record arrives after the start, so it must be decoded, and must end the open's wait,
      // while the control is streaming.
      sensor.InjectSettingsRecord();
    }
  };
  EXPECT_EQ(ctl.INSOpen(kSerial), 0);
  EXPECT_EQ(started, VariantResult(0));
  // When INSOpen finishes it must not put the control back to merely open, or to yellow.
  EXPECT_TRUE(InPhase(Phase::Streaming));
  EXPECT_EQ(ctl.BackColor(), INSGREEN);
}

TEST_F(ControlTest, StartResultsAndMessages) {
  MapStore store;
  store.values.emplace_back(u"INSSerialNumber", u" GV9 ");
  ctl.ReadProperties(store);
  EXPECT_EQ(ctl.INSStart(), VariantResult(1));
  EXPECT_EQ(host.boxes.back(), u"GV9 Not Open!");  // trimmed
  EXPECT_EQ(ctl.INSClose(), VariantResult(1));
  EXPECT_EQ(host.boxes.back(), u" GV9  Not Open!");  // untrimmed

  OpenAndStart();
  EXPECT_EQ(ctl.BackColor(), INSGREEN);
  EXPECT_EQ(sensor.commands().back(), "S");
  // 2 tells a start on a running control from the 1 of a closed one.
  EXPECT_EQ(ctl.INSStart(), VariantResult(2));
  EXPECT_EQ(host.boxes.back(), u"GV000001 Already Running!");
}

TEST_F(ControlTest, CloseWhileStreamingReturnsAfterTheDelayedClose) {
  OpenAndStart();
  host.Tick(20);
  // A marker value: the delayed close resets it to 0, while the immediate close of an idle link
  // leaves it alone.
  ctl.lngMaxQueue = 99;
  const long before = host.pumped;
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
  // INSClose returns only after the countdown, which takes 25 passes of the pump.
  EXPECT_EQ(host.pumped - before, 25);
  EXPECT_EQ(ctl.lngMaxQueue, 0);
  EXPECT_EQ(ctl.BackColor(), INSRED);
  EXPECT_FALSE(host.timer);
  // "E" tells the sensor to stop and goes out before the link is closed.
  EXPECT_EQ(sensor.commands().back(), "E");
  EXPECT_FALSE(link.IsOpen(sensor));
  EXPECT_EQ(ctl.INSSerialNumber(), u"GV000001");  // closing keeps the serial number
}

TEST_F(ControlTest, CloseOfAnIdleLinkIsImmediateAndKeepsTheTimerAndBuffer) {
  Open();
  // An incomplete record stays in the receive buffer after the tick. The immediate close leaves it
  // there, and the next open has to discard it.
  sensor.Inject("H0001", true);
  host.Tick();
  ctl.lngMaxQueue = 5;
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
  EXPECT_EQ(ctl.BackColor(), INSRED);
  EXPECT_TRUE(host.timer);
  EXPECT_EQ(ctl.PendingReceive(), "H0001");
  EXPECT_EQ(ctl.lngMaxQueue, 5);
  EXPECT_FALSE(link.IsOpen(sensor));
  host.Tick(100);  // ticks do nothing now
  EXPECT_TRUE(host.events.empty());
}

TEST_F(ControlTest, CallsDuringTheDelayedCloseAreRefused) {
  OpenAndStart();
  std::vector<std::int32_t> opens;
  std::vector<VariantResult> starts, closes;
  bool once = false;
  host.on_pump = [&] {
    // The hook runs on every pass of the wait, so the calls are limited to the first. The flag is
    // set before they are made, in case one of them pumps again.
    if (std::exchange(once, true)) return;
    opens.push_back(ctl.INSOpen(kSerial));
    starts.push_back(ctl.INSStart());
    closes.push_back(ctl.INSClose());
  };
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
  EXPECT_EQ(opens, std::vector<std::int32_t>{1});
  EXPECT_EQ(starts, std::vector<VariantResult>{2});
  // A close during a close gives an empty result, neither success nor the 1 of "not open", and
  // shows the "Is Closing!" box.
  EXPECT_EQ(closes, std::vector<VariantResult>{std::nullopt});
  EXPECT_EQ(host.boxes,
            (std::vector<std::u16string>{u"GV000001 Is Already Open", u"GV000001 Already Running!",
                                         u"GV000001 Is Closing!"}));
}

// A close requested from inside a data handler ends only because the nested ticks of its own
// wait count the countdown down.
TEST_F(ControlTest, CloseFromADataHandlerCompletes) {
  OpenAndStart();
  VariantResult inner;
  bool called = false;
  host.on_event = [&](const RecordedEvent& e) {
    // called is set before INSClose starts, because the close pumps inside this handler and more
    // data events could otherwise call it again.
    if (e.id == EventId::INSDataReceived && !std::exchange(called, true)) inner = ctl.INSClose();
  };
  // Five ticks are far fewer than the 25 passes a delayed close needs, so the close can complete
  // only through ticks nested inside its wait.
  host.Tick(5);
  EXPECT_EQ(inner, VariantResult(0));
  EXPECT_TRUE(InPhase(Phase::Closed));
  EXPECT_FALSE(host.timer);
}

TEST_F(ControlTest, MessageBoxInsideAHandlerKeepsThePumpRunning) {
  OpenAndStart();
  host.ticks_per_message_box = 30;
  int data = 0;
  bool shown = false;
  host.on_event = [&](const RecordedEvent& e) {
    if (e.id != EventId::INSDataReceived) return;
    ++data;
    // Data events raised while the box is up re-enter this handler; the flag stops each of them
    // from opening another box.
    if (!std::exchange(shown, true)) ctl.DblClick();
  };
  host.Tick(2);
  // The two outer ticks cannot bring this many records. Most must come from the 30 ticks that run
  // inside the message box.
  EXPECT_GT(data, 20);  // records kept arriving while the box was up
  EXPECT_EQ(host.boxes, std::vector<std::u16string>{u"Serial #: GV000001"});
}

TEST_F(ControlTest, OpenDuringThePumpsCloseCountdownFinishesTheResetFirst) {
  OpenAndStart();
  sensor.FailNext(sim::Op::BytesQueued, 4);
  host.Tick();
  ASSERT_TRUE(InPhase(Phase::AwaitingReset));
  host.TakeEvents();
  // An open in AwaitingReset is not refused as already open: it completes the pending reset and
  // then opens afresh.
  EXPECT_EQ(ctl.INSOpen(kSerial), 0);
  host.Tick(40);  // the old countdown must not close the new link
  EXPECT_TRUE(link.IsOpen(sensor));
  EXPECT_TRUE(InPhase(Phase::Open));
  EXPECT_EQ(link.stale_handle_calls(), 0);
}

TEST_F(ControlTest, CloseAfterThePumpsOwnCloseWritesNothingAndWaitsForTheReset) {
  OpenAndStart();
  // The next tick finds the sensor gone and the pump closes the link, so the INSClose below has no
  // live link to write "E" to.
  sensor.Unplug();
  host.Tick();
  host.TakeEvents();
  const auto commands = sensor.commands().size();
  // The result is still 0, but only after the reset has finished, which the Closed phase and the
  // stopped timer show.
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
  EXPECT_EQ(sensor.commands().size(), commands);
  EXPECT_EQ(link.stale_handle_calls(), 0);
  EXPECT_TRUE(InPhase(Phase::Closed));
  EXPECT_EQ(ctl.BackColor(), INSRED);
  EXPECT_FALSE(host.timer);
}

TEST_F(ControlTest, FailedStartAndStopWritesAreReportedButChangeNothingElse) {
  Open();
  sensor.FailNext(sim::Op::Write, 4);
  EXPECT_EQ(ctl.INSStart(), VariantResult(0));
  EXPECT_EQ(host.TakeEvents(), std::vector{Err(4)});
  // The control counts as streaming although "S" failed, so the phase alone does not prove that
  // the sensor is sending.
  EXPECT_TRUE(InPhase(Phase::Streaming));
  sensor.FailNext(sim::Op::Write, 5);
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
  // Only the first event is checked. The earlier TakeEvents removed Err(4), so this one comes from
  // the close.
  EXPECT_EQ(host.TakeEvents().front(), Err(5));
  EXPECT_EQ(ctl.BackColor(), INSRED);
}

TEST_F(ControlTest, DestroyingAnOpenControlClosesTheLink) {
  {
    // The inner control shares the link with ctl, and leaving the scope runs its destructor with
    // no INSClose before it.
    Gyrovane c(host, link);
    host.control = &c;
    ASSERT_EQ(c.INSOpen(kSerial), 0);
    EXPECT_TRUE(link.IsOpen(sensor));
  }
  // The host still points at the destroyed control here, so this must come before anything ticks
  // it.
  host.control = &ctl;
  EXPECT_FALSE(link.IsOpen(sensor));
}

}  // namespace
}  // namespace gyrovane::testing
