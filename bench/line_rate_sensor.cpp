/*
 * Plays a serial sensor on the master end of a raw pseudo-terminal, which a host opens through a
 * symlink to the slave end. Serve passes the host's bytes one by one to Command, which queues a
 * settings reply or switches the stream on or off. It then tops up out_ with data records to match
 * the time elapsed and writes what the terminal accepts.
 */
#include "bench/line_rate_sensor.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "control/protocol.h"
#include "control/records.h"

namespace gyrovane::bench {

namespace fs = std::filesystem;
using records::EncodeData;
using records::EncodeSettings;
using records::Sample;
using records::Settings;

namespace {
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

LineRatePtySensor::LineRatePtySensor(bool answers, std::string serial, fs::path dir)
    : answers_(answers), dir_(std::move(dir)) {
  int slave = -1;
  char name[256];
  if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  slave_keep_ = slave;  // held open so the master never reads a hang-up between opens
  // Serve relies on this: read and write return -1 instead of blocking once the commands run out
  // or the terminal is full, which ends its loops.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  if (dir_.empty()) {
    own_dir_ = true;
    dir_ = fs::temp_directory_path() /
           ("gyrovane-bench-" + std::to_string(getpid()) + "-" + std::to_string(master_));
  }
  fs::create_directories(dir_);
  link_ = dir_ / ("usb-FTDI_FT232R_USB_UART_" + serial + "-if00-port0");
  fs::create_symlink(name, link_);
}

LineRatePtySensor::~LineRatePtySensor() {
  close(master_);
  close(slave_keep_);
  std::error_code ec;
  if (own_dir_) {
    fs::remove_all(dir_, ec);
  } else {
    fs::remove(link_, ec);
  }
}

void LineRatePtySensor::Serve() {
  char in[256];
  for (;;) {
    const ssize_t n = read(master_, in, sizeof in);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) Command(in[i]);
  }
  if (streaming_) {
    const auto due = static_cast<std::uint64_t>((Now() - stream_start_) * kLineBytesPerSecond);
    // Written and waiting bytes both count, so a backlog is not generated again. At 1 ms 50 bytes
    // are due and two 29-byte records make 58; at 2 ms 100 are due and two more make 116.
    while (queued_bytes_ + out_.size() < due) {
      const Sample s{static_cast<std::int32_t>(records_ & 0x7FFF), 12, -7, 40, 4090, -3, 2600};
      const auto rec = EncodeData(s);
      out_.append(rec.data(), rec.size());
      ++records_;
    }
  }
  while (!out_.empty()) {
    const ssize_t n = write(master_, out_.data(), out_.size());
    if (n <= 0) break;  // the terminal's buffer is full: the host is behind; keep the rest
    queued_bytes_ += static_cast<std::uint64_t>(n);
    out_.erase(0, static_cast<std::size_t>(n));
  }
}

void LineRatePtySensor::Command(char c) {
  if (c == protocol::kRequestSettings && answers_) {
    Settings st{};
    st.interleave = 0;
    const auto rec = EncodeSettings(st);
    out_.append(rec.data(), rec.size());
  } else if (c == protocol::kStartStream && !streaming_) {
    streaming_ = true;
    stream_start_ = Now();
    // Reset together with the start time; an old count would hold back a second stream until its
    // elapsed time caught up.
    queued_bytes_ = 0;
  } else if (c == protocol::kStopStream) {
    // Records already in out_ are still written.
    streaming_ = false;
  }
}

}  // namespace gyrovane::bench
