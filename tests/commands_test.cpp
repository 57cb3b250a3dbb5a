// Gain, filter and output-rate settings, and the parameter-string upload.
#include <functional>

#include "tests/support/fixture.h"

namespace gyrovane::testing {
namespace {

using Setter = VariantResult (Gyrovane::*)(std::int32_t);
using Getter = std::int32_t (Gyrovane::*)() const;

// One row drives every Setters test through pointers to members, so the three settings share the
// same test bodies. The digit in sent is the enumeration's value, not the number in its name: G20
// goes out as "G7" and I1 as "I9".
struct SetterCase {
  const char* name;
  Setter set;
  Getter get;
  std::int32_t value;
  const char* sent;
};

// Each name becomes part of a test's name, so it must be unique and hold only letters, digits or
// underscores. The gain0 row shows that a value of zero is still sent, as "G0".
const SetterCase kSetters[] = {
    {"gain", &Gyrovane::setINSGain, &Gyrovane::INSGain, G20, "G7"},
    {"gain0", &Gyrovane::setINSGain, &Gyrovane::INSGain, G1, "G0"},
    {"filter", &Gyrovane::setINSFilter, &Gyrovane::INSFilter, F3, "F3"},
    {"interleave", &Gyrovane::setINSInterleave, &Gyrovane::INSInterleave, I1, "I9"},
};

class Setters : public ControlTest, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(Setters, SendTheLetterAndDigitAndStoreTheValue) {
  const auto& c = GetParam();
  Open();
  // The parentheses around ctl.*c.set are needed because a call binds more tightly than the .*
  // operator.
  EXPECT_EQ((ctl.*c.set)(c.value), VariantResult(0));
  EXPECT_EQ(sensor.commands().back(), c.sent);
  EXPECT_EQ((ctl.*c.get)(), c.value);
  EXPECT_TRUE(host.events.empty());
  EXPECT_TRUE(host.boxes.empty());
}

TEST_P(Setters, RefuseWhenNotOpenAndSendNothing) {
  const auto& c = GetParam();
  EXPECT_EQ((ctl.*c.set)(c.value), VariantResult(1));
  // The message is the trimmed serial number followed by " Not Open!"; with no serial number to
  // name, it begins with the space.
  EXPECT_EQ(host.boxes, std::vector<std::u16string>{u" Not Open!"});
  EXPECT_TRUE(sensor.commands().empty());
  EXPECT_EQ((ctl.*c.get)(), 0);
}

TEST_P(Setters, FailedWriteIsReportedBeforeTheValueIsStored) {
  const auto& c = GetParam();
  Open();
  const std::int32_t before = (ctl.*c.get)();
  // A negative value is never a valid setting, so a handler that did not run cannot pass for one
  // that saw the old value.
  std::int32_t seen_in_handler = -99;
  // The handler runs while the setter is still on the stack, which is how the test sees that the
  // report comes before the store.
  host.on_event = [&](const RecordedEvent&) { seen_in_handler = (ctl.*c.get)(); };
  sensor.FailNext(sim::Op::Write, 4);
  // The result is 0 although the write failed. INSError is the caller's one sign of it, and the
  // new value is stored all the same.
  EXPECT_EQ((ctl.*c.set)(c.value), VariantResult(0));
  EXPECT_EQ(host.events, std::vector{Err(4)});
  EXPECT_EQ(seen_in_handler, before);
  EXPECT_EQ((ctl.*c.get)(), c.value);
}

TEST_P(Setters, SendWhileStreamingToo) {
  const auto& c = GetParam();
  OpenAndStart();
  // Unlike SetParameters, the setters are accepted while the sensor streams.
  EXPECT_EQ((ctl.*c.set)(c.value), VariantResult(0));
  EXPECT_EQ(sensor.commands().back(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Each, Setters, ::testing::ValuesIn(kSetters),
                         [](const auto& p) { return std::string(p.param.name); });

struct OutOfRange {
  Setter set;
  std::int32_t value;
};

// A value outside the enumeration has more than one digit (or a sign); only two bytes would
// go out, a different setting from the one stored. It is refused and nothing changes.
TEST_F(ControlTest, ValuesOutsideTheEnumerationAreInvalidArguments) {
  Open();
  // The cases sit on both sides of each range: 8 is one past the 7 of G20, and 10 one past the 9
  // of I1. Cut to two bytes, 10 would go out as "I1" and 40000 as "I4".
  const OutOfRange cases[] = {
      {&Gyrovane::setINSGain, 8},           {&Gyrovane::setINSGain, -1},
      {&Gyrovane::setINSGain, 12},          {&Gyrovane::setINSFilter, 4},
      {&Gyrovane::setINSFilter, -3},        {&Gyrovane::setINSInterleave, 10},
      {&Gyrovane::setINSInterleave, 40000}, {&Gyrovane::setINSInterleave, INT32_MIN},
  };
  // Opening sends a command of its own, so the count is taken after it.
  const auto commands = sensor.commands().size();
  for (const auto& c : cases) {
    // EXPECT_THROW would check only the type; catching the error here lets its number and text be
    // checked too.
    try {
      (ctl.*c.set)(c.value);
      ADD_FAILURE() << "accepted " << c.value;
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(e.number(), 5);
      EXPECT_NE(std::string(e.what()).find("Invalid procedure call or argument"),
                std::string::npos);
    }
  }
  EXPECT_EQ(sensor.commands().size(), commands);
  // Opening copied the sensor's settings into the control, so agreement here means that no refused
  // value was stored.
  EXPECT_EQ(ctl.INSGain(), sensor.settings().gain);
  EXPECT_EQ(ctl.INSFilter(), sensor.settings().filter);
  EXPECT_EQ(ctl.INSInterleave(), sensor.settings().interleave);
  EXPECT_TRUE(host.events.empty());
}

TEST_F(ControlTest, NotOpenMessageUsesTheTrimmedSerialNumber) {
  MapStore store;
  // The serial number comes from the stored properties, so the message can name a sensor that was
  // never opened.
  store.values.emplace_back(u"INSSerialNumber", u"  GV7 ");
  ctl.ReadProperties(store);
  EXPECT_EQ(ctl.setINSGain(G2), VariantResult(1));
  EXPECT_EQ(host.boxes, std::vector<std::u16string>{u"GV7 Not Open!"});
}

// n must not be negative: the cast would turn it into an enormous length.
std::u16string Stars(int n) {
  return std::u16string(static_cast<std::size_t>(n), u'*');
}

// A result of 1 does not always come with a box: a wrong count shows one, an unknown first letter
// is refused silently.
struct ParamCase {
  const char* name;
  std::u16string text;
  std::int32_t result;
  std::vector<std::u16string> boxes;
  std::string sent;  // empty: nothing sent
};

class Parameters : public ControlTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(Parameters, ChecksTheFormAndSends) {
  const auto& c = GetParam();
  Open();
  const auto commands = sensor.commands().size();
  EXPECT_EQ(ctl.SetParameters(c.text), c.result);
  EXPECT_EQ(host.boxes, c.boxes);
  if (c.sent.empty()) {
    EXPECT_EQ(sensor.commands().size(), commands);
  } else {
    EXPECT_EQ(sensor.commands().back(), c.sent);
  }
  EXPECT_TRUE(host.events.empty());  // never INSError
}

// P and N need exactly 27 asterisks, wherever they stand. "N1*2" with 26 more and an "x" has 30
// characters after the N but 1 + 26 = 27 asterisks, so it passes. The box gives the count found. Z
// needs none, and whatever follows it is dropped. Letters must be capitals.
INSTANTIATE_TEST_SUITE_P(
    Table, Parameters,
    ::testing::Values(
        ParamCase{"P27", u"P" + Stars(27), 0, {}, "P" + std::string(27, '*')},
        ParamCase{
            "N27Mixed", u"N1*2" + Stars(26) + u"x", 0, {}, "N1*2" + std::string(26, '*') + "x"},
        ParamCase{"P26", u"P" + Stars(26), 1, {u"Wrong number of parameters26"}, ""},
        ParamCase{"N28", u"N" + Stars(28), 1, {u"Wrong number of parameters28"}, ""},
        ParamCase{"Z", u"Z", 0, {}, "Z"}, ParamCase{"ZWithTail", u"Zabc**", 0, {}, "Z"},
        ParamCase{"Empty", u"", 1, {}, ""}, ParamCase{"LowerP", u"p" + Stars(27), 1, {}, ""},
        ParamCase{"LowerZ", u"z", 1, {}, ""}, ParamCase{"Other", u"X" + Stars(27), 1, {}, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ControlTest, ParametersRefusedWhileStreamingOrClosed) {
  EXPECT_EQ(ctl.SetParameters(u"Z"), 1);
  EXPECT_EQ(host.boxes.back(), u"Sensor closed, open sensor");
  OpenAndStart();
  EXPECT_EQ(ctl.SetParameters(u"Z"), 1);
  // The exact comparison relies on OpenAndStart leaving host.boxes empty, since the refusal before
  // it added one.
  EXPECT_EQ(host.boxes, std::vector<std::u16string>{u"Sensor reading, close sensor"});
  EXPECT_EQ(sensor.commands().back(), "S");
}

TEST_F(ControlTest, ParametersShortOrFailedWriteFails) {
  Open();
  // The text is 28 characters long, so a write that stops at 10 is partial, and partial counts as
  // failed.
  sensor.ShortWrite(10);
  EXPECT_EQ(ctl.SetParameters(u"P" + Stars(27)), 1);
  EXPECT_EQ(host.boxes, std::vector<std::u16string>{u"Set Parameters failed"});
  sensor.FailNext(sim::Op::Write, 4);
  EXPECT_EQ(ctl.SetParameters(u"Z"), 1);
  // A failed write is told by a second box and the result, not by INSError as in the setters.
  EXPECT_EQ(host.boxes.size(), 2u);
  EXPECT_TRUE(host.events.empty());
}

TEST_F(ControlTest, ParameterTextTooLongForTheCounterOverflowsAndSendsNothing) {
  Open();
  const auto commands = sensor.commands().size();
  // The P and its 27 asterisks take 28 characters and the zeros fill up to 32766, the longest text
  // accepted. One more character makes 32767 and throws.
  std::u16string longest = u"P" + Stars(27) + std::u16string(32766 - 28, u'0');
  ASSERT_EQ(longest.size(), 32766u);
  EXPECT_EQ(ctl.SetParameters(longest), 0);
  EXPECT_THROW(ctl.SetParameters(longest + u"0"), OverflowError);
  // The one added command belongs to the accepted text; the throw comes before anything is
  // written.
  EXPECT_EQ(sensor.commands().size(), commands + 1);
}

}  // namespace
}  // namespace gyrovane::testing
