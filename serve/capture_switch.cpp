/*
 * Names capture files and, from Begin to End, keeps a recording link in front of the sensor's
 * link.
 */
#include "serve/capture_switch.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace gyrovane::serve {

std::string CaptureFileName(std::string_view serial, const std::tm& local) {
  std::string name;
  for (const char c : serial) {
    // Judged byte by byte, so a two-byte UTF-8 letter becomes two underscores.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    name += plain ? c : '_';
  }
  if (name.empty()) name = "sensor";
  return fmt::format("{}-{:%Y%m%d-%H%M%S}.capture", name, local);
}

bool CaptureSwitch::Begin(const std::filesystem::path& file, const capture::Capture& meta) {
  End();
  out_ = std::ofstream(file, std::ios::binary | std::ios::trunc);
  if (!out_) return false;
  recording_ = std::make_unique<capture::RecordingLink>(inner_, clock_, out_, meta);
  return true;
}

void CaptureSwitch::NoteStop(std::uint64_t samples) {
  if (recording_) recording_->NoteStop(samples);
}

bool CaptureSwitch::End() {
  if (!recording_) return true;
  // The recording link goes before its stream is closed; the flush then brings a failed write into
  // the stream's state while it can still be reported.
  recording_.reset();
  out_.flush();
  const bool ok = static_cast<bool>(out_);
  out_.close();
  return ok;
}

}  // namespace gyrovane::serve
