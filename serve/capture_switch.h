// The live view's recording: a link that passes every call to the sensor's link and, while a
// capture is on, opens the sensor through a recording link, so that the capture holds a whole
// session from the open to the close, as `gyrovane record` writes it. Used on the sensor's
// thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "capture/capture_file.h"
#include "capture/recording_link.h"
#include "link/link.h"
#include "timing/clock.h"

namespace gyrovane::serve {

// A capture's file name, "SIM00001-20261216-104512.capture": the serial number and the local
// time it began. A serial number may hold any text (the D2XX library opens what it is given), and
// the name goes into a path and into a download's header, so every character of it but a
// letter, a digit, '-' and '_' becomes '_'.
std::string CaptureFileName(std::string_view serial, const std::tm& local);

class CaptureSwitch final : public link::Link {
 public:
  CaptureSwitch(link::Link& inner, const Clock& clock) : inner_(inner), clock_(clock) {}

  link::Status Open(std::string_view serial, std::unique_ptr<link::Port>* port) override {
    return recording_ ? recording_->Open(serial, port) : inner_.Open(serial, port);
  }
  std::vector<link::DeviceInfo> ListDevices() override { return inner_.ListDevices(); }
  std::string LastError() const override { return inner_.LastError(); }

  // The next open is recorded into `file`; false when it cannot be written.
  bool Begin(const std::filesystem::path& file, const capture::Capture& meta);
  // The host stopped its stream here, having kept `samples` samples.
  void NoteStop(std::uint64_t samples);
  // Ends the capture, after the close; false when the file could not be written whole.
  bool End();
  bool on() const { return recording_ != nullptr; }

 private:
  link::Link& inner_;
  const Clock& clock_;
  std::ofstream out_;  // outlives every port the recording link opened
  std::unique_ptr<capture::RecordingLink> recording_;
};

}  // namespace gyrovane::serve
