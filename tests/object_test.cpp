// The control object as a container sees it: initial state, persistence, the face, the
// double-click, the public fields, the About box, event write-back.
#include "tests/support/fixture.h"

namespace gyrovane::testing {
namespace {

TEST_F(ControlTest, NewInstanceStartsRedAndEmpty) {
  EXPECT_EQ(ctl.INSSerialNumber(), u"");
  EXPECT_EQ(ctl.BackColor(), INSRED);
  EXPECT_EQ(host.face, INSRED);
  EXPECT_EQ(ctl.INSGain(), 0);
  EXPECT_EQ(ctl.INSFilter(), 0);
  EXPECT_EQ(ctl.INSInterleave(), 0);
  // kPublicFields holds pointers to members, so the loop reads each listed field of this control
  // through ctl.*f.field.
  for (const auto& f : Gyrovane::kPublicFields) EXPECT_EQ(ctl.*f.field, 0);
  EXPECT_FALSE(host.timer);
  ctl.DblClick();
  EXPECT_EQ(host.boxes, std::vector<std::u16string>{u"Serial #: No Sensor Connected"});
}

// Built by hand instead of with the fixture, so that the control takes its state from
// ReadProperties, as when a saved document is loaded.
TEST(ControlObject, LoadedInstanceHasNoColourUntilTheFirstChange) {
  TestHost host;
  sim::SimulatedSensor sensor(host.clock, "GV000001");
  sim::SimulatedLink link({&sensor});
  Gyrovane ctl(host, link);
  host.control = &ctl;
  ctl.Initialize();
  MapStore empty;
  ctl.ReadProperties(empty);
  EXPECT_EQ(ctl.INSSerialNumber(), u"");
  // The property and the painted face differ here: BackColor reads 0 while the host already shows
  // red. The open brings the property to a real colour.
  EXPECT_EQ(ctl.BackColor(), 0);
  EXPECT_EQ(host.face, INSRED);
  ASSERT_EQ(ctl.INSOpen(u"GV000001"), 0);
  EXPECT_EQ(ctl.BackColor(), INSYELLOW);
}

// The stored text is returned exactly as saved, blanks included, which is why the message box
// shows two spaces after the colon. The open replaces it with the plain serial number.
TEST_F(ControlTest, StoredSerialNumberIsKeptUntrimmedUntilTheNextOpen) {
  MapStore store;
  store.values.emplace_back(u"INSSerialNumber", u" GV000001  ");
  ctl.ReadProperties(store);
  EXPECT_EQ(ctl.INSSerialNumber(), u" GV000001  ");
  ctl.DblClick();
  EXPECT_EQ(host.boxes.back(), u"Serial #:  GV000001  ");
  EXPECT_TRUE(host.changes.empty());  // loading is not a change
  Open();
  EXPECT_EQ(ctl.INSSerialNumber(), u"GV000001");
}

// An empty serial number equals the default, so nothing is stored. A failed open returns 1 and
// leaves the text "No Sensor", which is no default and is saved like a real number. Saving again
// into the same store must replace that value.
TEST_F(ControlTest, SaveWritesTheSerialNumberAndLeavesOutTheDefault) {
  MapStore store;
  ctl.WriteProperties(store);
  EXPECT_TRUE(store.values.empty());
  EXPECT_EQ(ctl.INSOpen(u"MISSING"), 1);
  ctl.WriteProperties(store);
  EXPECT_EQ(store.ReadText(u"INSSerialNumber", u""), u"No Sensor");
  Open();
  ctl.WriteProperties(store);
  EXPECT_EQ(store.ReadText(u"INSSerialNumber", u""), u"GV000001");

  MapStore roundtrip = store;
  TestHost other_host;
  Gyrovane other(other_host, link);
  other.ReadProperties(roundtrip);
  EXPECT_EQ(other.INSSerialNumber(), u"GV000001");
}

TEST_F(ControlTest, SerialAndDoubleClickSurviveTheClose) {
  Open();
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
  EXPECT_EQ(ctl.INSSerialNumber(), u"GV000001");
  ctl.DblClick();
  EXPECT_EQ(host.boxes.back(), u"Serial #: GV000001");
}

// The container can write these fields directly, and a value stays until a record carrying that
// field arrives. Data records bring GYROX, while ZERO_GYRO_X waits for a settings record.
TEST_F(ControlTest, HostWritesToPublicFieldsStickUntilTheControlOverwrites) {
  OpenAndStart();
  for (const auto& f : Gyrovane::kPublicFields) ctl.*f.field = 1234;
  for (const auto& f : Gyrovane::kPublicFields) EXPECT_EQ(ctl.*f.field, 1234);
  host.Tick(3);
  EXPECT_NE(ctl.GYROX, 1234);        // a data record overwrote the sample
  EXPECT_EQ(ctl.ZERO_GYRO_X, 1234);  // no settings record came
}

TEST_F(ControlTest, InterleaveReadsBackAsAPlainInteger) {
  Open();
  ASSERT_EQ(ctl.setINSInterleave(I1), VariantResult(0));
  const std::int32_t v = ctl.INSInterleave();
  EXPECT_EQ(v, 9);
}

// The host's handlers put 999 and "changed" into their arguments. The control's status and serial
// number must not pick these up, and the injected device error must still read 5.
TEST_F(ControlTest, HandlersWriteBackIntoEventArgumentsIsIgnored) {
  host.error_write_back = 999;
  host.label_write_back = u"changed";
  EXPECT_EQ(ctl.INSOpen(kSerial), 0);
  EXPECT_EQ(st().lngStatus, 0);
  EXPECT_EQ(ctl.INSSerialNumber(), u"GV000001");
  sensor.InjectErrorRecord(5, true);
  host.Tick();
  EXPECT_EQ(st().lngDeviceError, 5);
}

TEST_F(ControlTest, DelayedCloseStaysGreenUntilTheReset) {
  OpenAndStart();
  std::vector<std::int32_t> colours;
  // The host calls this while INSClose is still waiting, so it samples the colour during the
  // delay, before the reset.
  host.on_pump = [&] { colours.push_back(ctl.BackColor()); };
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
  // The parentheses matter: they make 25 copies of INSGREEN, one for each pump of the wait, where
  // braces would make a list of two numbers.
  EXPECT_EQ(colours, std::vector<std::int32_t>(25, INSGREEN));
  EXPECT_EQ(ctl.BackColor(), INSRED);
}

TEST_F(ControlTest, AboutBoxIsLoadedAfreshWithTheLibrarysTitleAndVersion) {
  ctl.ShowAboutBox();
  // The second call must add a second, separately filled box to the host's list.
  ctl.ShowAboutBox();
  ASSERT_EQ(host.about.size(), 2u);
  EXPECT_EQ(host.about[0].caption, u"About Gyrovane");
  EXPECT_EQ(host.about[0].title, u"Gyrovane");
  EXPECT_EQ(host.about[0].version, u"Version 1.0.0");
  EXPECT_FALSE(host.about[0].description.empty());
  EXPECT_FALSE(host.about[0].disclaimer.empty());
}

TEST(AboutLayout, TwipsBecomeDialogUnits) {
  // 5136 x 2568 twips is 342 x 171 pixels at 96 dpi: 228 x 105 dialog units with 6 x 13 pixels.
  EXPECT_EQ(about::TwipsToDluX(5136), 228);
  EXPECT_EQ(about::TwipsToDluY(2568), 105);
  EXPECT_EQ(about::TwipsToDluX(0), 0);
  // At 15 twips a pixel, 1260 twips are 84 pixels, and 84 * 4 / 6 is 56 units across. Down, 345
  // twips are 23 pixels, and 23 * 8 / 13 is 14.15, which gives 14.
  EXPECT_EQ(about::TwipsToDluX(1260), 56);
  EXPECT_EQ(about::TwipsToDluY(345), 14);
}

}  // namespace
}  // namespace gyrovane::testing
