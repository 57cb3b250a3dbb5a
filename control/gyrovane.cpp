// The control object: construction, notifications from the container, and the helpers that the
// pump, the connection and the commands share.
#include "control/gyrovane.h"

#include <algorithm>

#include "about/about.h"
#include "control/trim.h"

namespace gyrovane {

namespace {
// The names alone, so their count and the place of each group can be checked as the table is
// built: a short initializer would leave the last entries empty without a word.
#define GYROVANE_FIELD_NAME(name) u"" #name,
constexpr std::u16string_view kFieldNames[] = {GYROVANE_PUBLIC_FIELDS(GYROVANE_FIELD_NAME)};
#undef GYROVANE_FIELD_NAME
static_assert(std::size(kFieldNames) == 32);
static_assert(kFieldNames[Gyrovane::kSampleFieldCount] == u"ZERO_GYRO_X");
static_assert(kFieldNames[Gyrovane::kSampleFieldCount + Gyrovane::kCalibrationFieldCount] ==
              u"lngMaxQueue");
}  // namespace

#define GYROVANE_FIELD_ENTRY(name) {u"" #name, &Gyrovane::name},
const std::array<Gyrovane::PublicField, 32> Gyrovane::kPublicFields = {
    {GYROVANE_PUBLIC_FIELDS(GYROVANE_FIELD_ENTRY)}};
#undef GYROVANE_FIELD_ENTRY

Gyrovane::Gyrovane(Host& host, link::Link& link) : host_(host), link_(link) {}

// A link left open would keep the device claimed (and, for D2XX, its driver handle) after the
// host has let the control go; nothing else could ever close it.
Gyrovane::~Gyrovane() {
  if (s_.blnOpen == kTrue) {
    s_.blnOpen = kFalse;
    port_->Close();
  }
}

void Gyrovane::Initialize() {
  s_.blnOpen = kFalse;
}

void Gyrovane::InitProperties() {
  s_.strINSSerialNumber.clear();
  s_.lngBackColor = INSRED;
}

void Gyrovane::ReadProperties(PropertyStore& store) {
  s_.strINSSerialNumber = store.ReadText(kSerialProperty, u"");
}

void Gyrovane::WriteProperties(PropertyStore& store) {
  store.WriteText(kSerialProperty, s_.strINSSerialNumber, u"");
}

void Gyrovane::DblClick() {
  const std::u16string serial = INSSerialNumber();
  host_.MessageBox(u"Serial #: " + (serial.empty() ? u"No Sensor Connected" : serial));
}

void Gyrovane::ShowAboutBox() {
  host_.ShowAboutBox(about::LoadTexts(about::ThisLibrary()));
}

void Gyrovane::setINSSerialNumber(std::u16string_view text) {
  s_.strINSSerialNumber = std::u16string(TrimSpaces(text));
  host_.PropertyChanged(kSerialProperty);
}

void Gyrovane::setINSColor(std::int32_t color) {
  s_.lngBackColor = color;
  host_.SetFaceColor(color);
}

void Gyrovane::RaiseINSError(std::int32_t number) {
  std::int32_t ErrorNum = number;  // the handler gets a copy; its write-back is ignored
  host_.OnError(ErrorNum);
}

void Gyrovane::RaiseINSLabel(const std::u16string& label) {
  std::u16string Label = label;
  host_.OnLabel(Label);
}

records::Sample Gyrovane::LatestSample() const {
  return {GYROX, GYROY, GYROZ, ACCELX, ACCELY, ACCELZ, TEMP};
}

std::int32_t Gyrovane::QuietTicksAfterCleanRead() const {
  if (phase() != Phase::Streaming || !PendingReceive().empty() || s_.lngQueueBytes <= 0 ||
      s_.lngStatus != 0) {
    return 0;
  }
  // A tick that takes bytes sets the silence count to at least this many ticks.
  return std::min(s_.lngIdleTicks, pump::kIdleRearm);
}

void Gyrovane::AfterDecodedReads(std::int32_t most_queued_bytes, const records::Sample& latest) {
  lngMaxQueue = std::max(lngMaxQueue, most_queued_bytes);
  SetLatestSample(latest);
}

std::int32_t Gyrovane::ClosePort() {
  const std::int32_t st = StoreStatus(port_->Close());
  port_.reset();
  return st;
}

std::int32_t Gyrovane::StoreStatus(link::Status status) {
  s_.lngStatus = static_cast<std::int32_t>(status);
  return s_.lngStatus;
}

link::Status Gyrovane::WriteCommand(std::string_view bytes, std::uint32_t count) {
  std::uint32_t written = 0;
  const link::Status st = port_->Write(bytes.substr(0, count), &written);
  s_.lngBytesWritten = static_cast<std::int32_t>(written);
  StoreStatus(st);
  return st;
}

}  // namespace gyrovane
