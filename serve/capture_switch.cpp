#include "serve/capture_switch.h"

namespace gyrovane::serve {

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
  recording_.reset();
  out_.flush();
  const bool ok = static_cast<bool>(out_);
  out_.close();
  return ok;
}

}  // namespace gyrovane::serve
