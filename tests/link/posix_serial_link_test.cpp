// The Linux serial backend on real pseudo-terminals, found through a by-id style directory the
// test sets up, with the simulated sensor (or a plain byte source) on the far side.
#include "link/posix_serial_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "control/gyrovane.h"
#include "control/records.h"
#include "link/text.h"
#include "tests/link/bad_serials.h"
#include "tests/link/pty_sensor.h"
#include "tests/link/real_time_host.h"

namespace gyrovane::testing {
namespace {

using link::PosixSerialLink;
namespace status = link::status;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pseudo-terminal and a by-id directory with a name that leads to it.
class SerialTest : public ::testing::Test {
 protected:
  SerialTest() { fs::create_symlink(pty.slave_path(), dir.path() / pty.ByIdName()); }

  void MakeHost(RealTimeHost& h, Gyrovane& c) {
    h.control = &c;
    c.Initialize();
    c.InitProperties();
  }

  TempDir dir;
  PtySensor pty;
  PosixSerialLink l{dir.path()};
};

TEST_F(SerialTest, SetsTheTerminalUpAsTheSensorNeedsIt) {
  // An observer opened first: the link's exclusive open keeps later opens out (unless root).
  // The settings belong to the terminal, so the observer sees what the link set.
  const int observer = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(observer, 0);
  const auto line = [&] {
    termios t{};
    EXPECT_EQ(tcgetattr(observer, &t), 0);
    return t;
  };
  std::unique_ptr<link::Port> h;
  ASSERT_EQ(l.Open("GV000001", &h), status::kOk) << l.LastError();
  EXPECT_EQ(l.LastError(), "");
  EXPECT_EQ(h->Purge(), status::kOk);
  EXPECT_EQ(h->SetBaudRate(500'000), status::kOk);
  EXPECT_EQ(h->SetFraming({8, link::StopBits::One, link::Parity::None}), status::kOk);
  EXPECT_EQ(h->SetFlowControl(link::FlowControl::RtsCts), status::kOk);
  EXPECT_EQ(h->SetTimeouts(10s, 0ms), status::kOk);
  EXPECT_EQ(h->SetRts(), status::kOk);  // a pseudo-terminal has no modem lines: still done

  const termios t = line();
  EXPECT_EQ(cfgetospeed(&t), B500000);
  EXPECT_EQ(cfgetispeed(&t), B500000);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB), 0u);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw: nothing echoed or held back
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);

  // Settings the backend cannot give are refused and change nothing.
  EXPECT_EQ(h->SetBaudRate(428'571), status::kInvalidBaudRate);
  EXPECT_EQ(h->SetBaudRate(0), status::kInvalidBaudRate);
  EXPECT_EQ(h->SetFraming({9, link::StopBits::One, link::Parity::None}), status::kInvalidParameter);
  const termios after = line();
  EXPECT_EQ(cfgetospeed(&after), B500000);
  EXPECT_NE(after.c_cflag & CRTSCTS, 0u);

  EXPECT_EQ(h->Close(), status::kOk);
  std::uint32_t queued = 0;
  EXPECT_EQ(h->BytesQueued(&queued), status::kInvalidHandle);
  EXPECT_EQ(h->Close(), status::kInvalidHandle);
  ::close(observer);
}

TEST_F(SerialTest, ReadGivesWhatArrivedWhenTheTimeOutEnds) {
  std::unique_ptr<link::Port> h;
  ASSERT_EQ(l.Open("GV000001", &h), status::kOk);
  ASSERT_EQ(h->SetTimeouts(50ms, 0ms), status::kOk);
  std::uint32_t written = 0;
  ASSERT_EQ(h->Write("T", &written), status::kOk);
  EXPECT_EQ(written, 1u);
  // Asks for more than the settings record: the read ends at the time-out with the record.
  std::array<char, 2 * records::kSettingsLength> buf{};
  std::uint32_t got = 0;
  std::string received;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (received.size() < records::kSettingsLength && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(h->Read(buf, &got), status::kOk);
    received.append(buf.data(), got);
  }
  ASSERT_EQ(received.size(), records::kSettingsLength);
  EXPECT_EQ(records::Classify(received).front, records::Front::Settings);
  EXPECT_EQ(records::DecodeSettings(received).calibration[0], 12);
}

TEST_F(SerialTest, ListsTheSensorsInTheDirectory) {
  fs::create_symlink("/dev/null", dir.path() / "usb-FTDI_Dual_RS232_FT1234-if01-port0");
  fs::create_symlink("/dev/null", dir.path() / "usb-FTDI_Dual_RS232_FT1234-if00-port0");
  fs::create_symlink("/dev/null", dir.path() / "pci-0000:00:14.0-usb-0:2:1.0-port0");
  fs::create_symlink("/dev/null", dir.path() / "usb-Odd_Thing_GV\xC3\xA9-if00-port0");
  using link::Backend;
  using link::DeviceInfo;
  // Each with the node its name leads to; neither has a USB device above it in sysfs.
  const std::string pts = fs::canonical(pty.slave_path()).string();
  EXPECT_EQ(l.ListDevices(),
            (std::vector<DeviceInfo>{
                {"FT1234", "FTDI Dual RS232", Backend::Serial, false, "/dev/null", ""},
                {"GV000001", "FTDI Gyrovane Sensor", Backend::Serial, false, pts, ""},
            }));
  PosixSerialLink absent(dir.path() / "absent");
  EXPECT_TRUE(absent.ListDevices().empty());
  EXPECT_EQ(absent.LastError(), (dir.path() / "absent").string() +
                                    " does not exist: no USB serial adapter is plugged in");
}

TEST(SerialUsbId, FoundInTheUsbDeviceAboveTheTerminal) {
  TempDir sys;
  // A USB device, its interface and the terminal under it, laid out as sysfs has them.
  const fs::path device = sys.path() / "devices" / "usb1" / "1-2";
  const fs::path tty = device / "1-2:1.0" / "ttyUSB0" / "tty" / "ttyUSB0";
  fs::create_directories(tty);
  std::ofstream(device / "idVendor") << "0403\n";
  std::ofstream(device / "idProduct") << "6001\n";
  fs::create_directories(sys.path() / "dev" / "char");
  fs::create_directory_symlink(tty, sys.path() / "dev" / "char" / "188:0");
  EXPECT_EQ(link::UsbIdAbove(sys.path() / "dev" / "char" / "188:0"), "0403:6001");
  EXPECT_EQ(link::UsbIdAbove(tty), "0403:6001");
  // A device of no USB bus, and one that is not there.
  fs::create_directories(sys.path() / "devices" / "virtual" / "tty" / "ttyS0");
  EXPECT_EQ(link::UsbIdAbove(sys.path() / "devices" / "virtual" / "tty" / "ttyS0"), "");
  EXPECT_EQ(link::UsbIdAbove(sys.path() / "missing"), "");
}

// A second terminal, written directly, listed in `dir` under `serial`: for tests that need no
// sensor, only bytes. Returns its master side, or -1.
int BytePty(const fs::path& dir, const std::string& serial) {
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return -1;
  char name[128];
  if (ptsname_r(m, name, sizeof name) != 0) return -1;
  fs::create_symlink(name, dir / ("usb-FTDI_Bytes_" + serial + "-if00-port0"));
  return m;
}

// The count of waiting bytes is taken by reading them ahead into the port: a read of fewer than
// waited leaves the rest for the next, in order, ahead of what comes later; and bytes that came
// before a hang-up are delivered before the hang-up is reported.
TEST_F(SerialTest, BytesCountedAsWaitingAreReadInOrderAndBeforeAHangUp) {
  const int master = BytePty(dir.path(), "HOLD0001");
  ASSERT_GE(master, 0);
  std::unique_ptr<link::Port> h;
  ASSERT_EQ(l.Open("HOLD0001", &h), status::kOk) << l.LastError();
  ASSERT_EQ(h->SetTimeouts(1s, 0ms), status::kOk);
  const auto send = [&](const std::string& text) {
    ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const auto queued_soon = [&](std::uint32_t want) {
    std::uint32_t queued = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_EQ(h->BytesQueued(&queued), status::kOk) << l.LastError();
      if (queued >= want) break;
      std::this_thread::sleep_for(1ms);
    }
    return queued;
  };
  const auto read = [&](std::uint32_t n) {
    std::string out(n, '\0');
    std::uint32_t got = 0;
    EXPECT_EQ(h->Read({out.data(), n}, &got), status::kOk) << l.LastError();
    out.resize(got);
    return out;
  };

  send("abcdefgh");
  ASSERT_EQ(queued_soon(8), 8u);
  EXPECT_EQ(read(3), "abc");
  send("ijkl");
  ASSERT_EQ(queued_soon(9), 9u);
  EXPECT_EQ(read(9), "defghijkl");

  send("mnop");
  ASSERT_EQ(queued_soon(4), 4u);
  ::close(master);  // the adapter is unplugged with four bytes read ahead
  std::uint32_t queued = 0;
  EXPECT_EQ(h->BytesQueued(&queued), status::kOk);
  EXPECT_EQ(queued, 4u);
  EXPECT_EQ(read(4), "mnop");
  EXPECT_EQ(h->BytesQueued(&queued), status::kIoError);
  EXPECT_NE(l.LastError().find("hung up"), std::string::npos) << l.LastError();
}

TEST_F(SerialTest, NothingIsLostAtTheFullLineRateWithOneReadPerTick) {
  // The far side here is a plain byte source at 50,000 bytes a second (500,000 baud, ten bits
  // a byte), and the reader takes what waits once every 10 ms, as the pump does, and once
  // stalls for long enough that the terminal's buffer fills and throttles the writer.
  const int master = BytePty(dir.path(), "RATE0001");
  ASSERT_GE(master, 0);

  std::unique_ptr<link::Port> h;
  ASSERT_EQ(l.Open("RATE0001", &h), status::kOk) << l.LastError();
  ASSERT_EQ(h->SetTimeouts(10s, 0ms), status::kOk);

  constexpr std::size_t kTotal = 100'000;  // two seconds at the line rate
  const auto byte_at = [](std::size_t i) { return static_cast<char>((i * 7 + i / 251) & 0xFF); };
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    std::string chunk;
    while (sent < kTotal && !stop) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      const std::size_t due = std::min<std::size_t>(kTotal, static_cast<std::size_t>(us) / 20);
      chunk.clear();
      for (std::size_t i = sent; i < due; ++i) chunk.push_back(byte_at(i));
      std::size_t off = 0;
      while (off < chunk.size() && !stop) {
        const ssize_t w = ::write(master, chunk.data() + off, chunk.size() - off);
        if (w > 0) {
          off += static_cast<std::size_t>(w);
        } else {
          pollfd pf{master, POLLOUT, 0};
          poll(&pf, 1, 5);  // full: the reader has throttled us
        }
      }
      sent += off;
      std::this_thread::sleep_for(1ms);
    }
  });

  std::string got;
  std::uint32_t max_queue = 0;
  std::array<char, 4096> buf{};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int ticks = 0;
  while (got.size() < kTotal && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(++ticks == 50 ? 300ms : 10ms);
    std::uint32_t queued = 0;
    ASSERT_EQ(h->BytesQueued(&queued), status::kOk) << l.LastError();
    max_queue = std::max(max_queue, queued);
    if (queued == 0) continue;
    std::uint32_t n = 0;
    ASSERT_EQ(h->Read({buf.data(), std::min<std::uint32_t>(queued, 4096)}, &n), status::kOk);
    got.append(buf.data(), n);
  }
  stop = true;
  writer.join();
  ::close(master);
  EXPECT_EQ(h->Close(), status::kOk);

  ASSERT_EQ(got.size(), kTotal);
  std::size_t first_bad = kTotal;
  for (std::size_t i = 0; i < kTotal && first_bad == kTotal; ++i) {
    if (got[i] != byte_at(i)) first_bad = i;
  }
  EXPECT_EQ(first_bad, kTotal) << "first wrong byte";
  // The stall filled the terminal's buffer up to its cap; reading on drained it.
  RecordProperty("max_queue", static_cast<int>(max_queue));
}

TEST_F(SerialTest, ControlOpensStreamsAndClosesThroughTheTerminal) {
  pty.Run([](sim::SimulatedSensor& s) {
    s.SetTagging(true);
    s.settings().interleave = I500;
  });
  RealTimeHost host;
  Gyrovane ctl{host, l};
  MakeHost(host, ctl);
  TagRecorder rec(host, ctl);
  ASSERT_EQ(ctl.INSOpen(u"GV000001"), 0) << l.LastError();
  EXPECT_EQ(host.TakeEvents(),
            (std::vector<RecordedEvent>{Err(0), Label(u"Gyrovane1   GV000001")}));
  EXPECT_EQ(ctl.ZERO_GYRO_X, 12);
  EXPECT_EQ(ctl.INSInterleave(), I500);

  ASSERT_EQ(ctl.INSStart(), VariantResult(0));
  ASSERT_TRUE(host.RunUntil([&] { return rec.tags.size() >= 100; }));
  // The tick held off, as on a busy machine: more than the receive buffer's mark waits.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(ctl.setINSGain(G4), VariantResult(0));
  ASSERT_TRUE(host.RunUntil([&] { return rec.tags.size() >= 400; }));
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
  EXPECT_EQ(host.face, INSRED);
  EXPECT_FALSE(host.timer);
  // What holds under any scheduling: every record, in order, and no error but the overflow.
  EXPECT_TRUE(rec.Consecutive()) << "records lost or out of order";
  EXPECT_TRUE(host.boxes.empty());
  EXPECT_EQ(ErrorsBesidesOverflow(host.events), std::vector<std::int32_t>{});

  std::vector<std::string> commands;
  pty.Run([&](sim::SimulatedSensor& s) { commands = s.commands(); });
  EXPECT_EQ(commands, (std::vector<std::string>{"T", "S", "G2", "E"}));

  // Closed means closed: the terminal can be opened again at once.
  ASSERT_EQ(ctl.INSOpen(u"GV000001"), 0) << l.LastError();
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
}

TEST_F(SerialTest, ControlKeepsUpWithTheFullLineRate) {
  // 2,000 records back to back on the wire, paced at the line rate: 50,000 bytes a second,
  // about 500 bytes a tick. Every one must be decoded, in order.
  constexpr int kRecords = 2000;
  RealTimeHost host;
  Gyrovane ctl{host, l};
  MakeHost(host, ctl);
  TagRecorder rec(host, ctl);
  ASSERT_EQ(ctl.INSOpen(u"GV000001"), 0) << l.LastError();
  host.TakeEvents();
  pty.Run([](sim::SimulatedSensor& s) {
    std::string wire;
    for (int i = 0; i < kRecords; ++i) {
      records::Sample v{};
      v.gyro_x = static_cast<std::int16_t>(i & 0xFFFF);
      v.gyro_y = static_cast<std::int16_t>(i >> 16);
      const auto r = records::EncodeData(v);
      wire.append(r.data(), r.size());
    }
    s.Inject(wire);
  });
  ASSERT_TRUE(host.RunUntil([&] { return rec.tags.size() >= kRecords; }, 60s))
      << rec.tags.size() << " of " << kRecords;
  EXPECT_EQ(rec.tags.size(), static_cast<std::size_t>(kRecords));
  EXPECT_TRUE(rec.Consecutive()) << "records lost or out of order";
  // No failed read or poll; the terminal throttles the sender while a tick is held off, so
  // nothing is lost even then.
  EXPECT_EQ(ErrorsBesidesOverflow(host.events), std::vector<std::int32_t>{});
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
}

TEST_F(SerialTest, UnplugMidStreamClosesThroughThePump) {
  pty.Run([](sim::SimulatedSensor& s) { s.settings().interleave = I500; });
  RealTimeHost host;
  Gyrovane ctl{host, l};
  MakeHost(host, ctl);
  ASSERT_EQ(ctl.INSOpen(u"GV000001"), 0) << l.LastError();
  ASSERT_EQ(ctl.INSStart(), VariantResult(0));
  ASSERT_TRUE(host.RunUntil([&] { return host.events.size() >= 20; }));
  host.TakeEvents();

  pty.Unplug();
  ASSERT_TRUE(host.RunUntil([&] { return !host.timer; }));
  EXPECT_EQ(ErrorsBesidesOverflow(host.events),
            std::vector<std::int32_t>{static_cast<std::int32_t>(status::kIoError)});
  EXPECT_EQ(ctl.phase(), Phase::Closed);
  EXPECT_EQ(host.face, INSRED);
  EXPECT_NE(l.LastError().find("hung up"), std::string::npos) << l.LastError();
}

// Bad input: each gets a reason, INSOpen fails as for any failed open, and a sensor another
// control has open keeps streaming undisturbed.
class SerialBadInputTest : public SerialTest {
 protected:
  SerialBadInputTest() {
    MakeHost(first_host, first);
    MakeHost(host, ctl);
    pty.Run([](sim::SimulatedSensor& s) { s.settings().interleave = I500; });
    EXPECT_EQ(first.INSOpen(u"GV000001"), 0) << first_link.LastError();
    EXPECT_EQ(first.INSStart(), VariantResult(0));
    first_host.TakeEvents();
  }
  ~SerialBadInputTest() override { first.INSClose(); }

  void ExpectRefused(const std::u16string& text, const std::string& reason) {
    SCOPED_TRACE(link::ToUtf8(text));
    host.boxes.clear();
    host.events.clear();
    EXPECT_EQ(ctl.INSOpen(text), 1);
    EXPECT_EQ(host.boxes,
              std::vector<std::u16string>{u"Open error of: " + (text.empty() ? u" " : text)});
    EXPECT_EQ(ctl.INSSerialNumber(), u"No Sensor");
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(host.face, INSRED);
    EXPECT_FALSE(host.timer);
    EXPECT_NE(l.LastError().find(reason), std::string::npos) << l.LastError();
    // The first control still has its sensor and its stream.
    first_host.TakeEvents();
    EXPECT_TRUE(first_host.RunUntil([&] { return first_host.events.size() >= 3; }));
    for (const RecordedEvent& e : first_host.events) {
      if (e.id != EventId::INSError) {
        EXPECT_EQ(e.id, EventId::INSDataReceived) << e.number;
      }
    }
    EXPECT_EQ(ErrorsBesidesOverflow(first_host.events), std::vector<std::int32_t>{});
  }

  RealTimeHost first_host;
  PosixSerialLink first_link{dir.path()};
  Gyrovane first{first_host, first_link};
  RealTimeHost host;
  Gyrovane ctl{host, l};
};

TEST_F(SerialBadInputTest, TextsThatCannotBeASerialNumber) {
  // What "a/b" would reach if it were made into a path.
  fs::create_directories(dir.path() / "a");
  fs::create_symlink(pty.slave_path(), dir.path() / "a" / "b");
  for (const BadSerial& b : BadSerials()) ExpectRefused(b.text, b.reason);
}

TEST_F(SerialBadInputTest, DevicesThatAreNotSensors) {
  std::ofstream(dir.path() / "plain-file") << "x";
  fs::create_symlink("/dev/null", dir.path() / "usb-Not_A_Serial_Port_NULL0001-if00-port0");
  fs::create_symlink(dir.path() / "plain-file", dir.path() / "usb-Plain_File_FILE0001-if00-port0");
  fs::create_symlink(dir.path() / "gone", dir.path() / "usb-Dangling_Link_GONE0001-if00-port0");
  fs::create_symlink(dir.path(), dir.path() / "usb-A_Directory_DIR00001-if00-port0");
  ExpectRefused(u"NULL0001", "is not a serial port");
  ExpectRefused(u"FILE0001", "is not a serial port (not a character device)");
  ExpectRefused(u"GONE0001", "cannot reach");
  ExpectRefused(u"DIR00001", "is not a serial port (not a character device)");
  ExpectRefused(u"GV000002", "no device with serial number GV000002 in ");
}

TEST_F(SerialBadInputTest, ASensorThatIsAlreadyOpen) {
  // Through another link, as another program would, and through the same link a second time.
  ExpectRefused(u"GV000001", "is in use by another program");
  std::unique_ptr<link::Port> h;
  EXPECT_EQ(first_link.Open("GV000001", &h), status::kDeviceNotOpened);
  EXPECT_NE(first_link.LastError().find("is in use"), std::string::npos);
}

TEST(PosixSerialLink, NoByIdDirectoryMeansNoDevice) {
  TempDir dir;
  PosixSerialLink l(dir.path() / "by-id");
  std::unique_ptr<link::Port> h;
  EXPECT_EQ(l.Open("GV000001", &h), status::kDeviceNotFound);
  // The words a listing of the same folder gives.
  EXPECT_EQ(l.LastError(),
            "no device with serial number GV000001: " + (dir.path() / "by-id").string() +
                " does not exist: no USB serial adapter is plugged in");
}

}  // namespace
}  // namespace gyrovane::testing
