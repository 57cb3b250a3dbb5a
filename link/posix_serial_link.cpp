#include "link/posix_serial_link.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "link/serial_number.h"

namespace gyrovane::link {

namespace {

// "-ifNN" or "-ifNN-portN" at the end of `name`: where it starts and the interface number.
std::optional<std::pair<std::size_t, int>> InterfaceSuffix(std::string_view name) {
  const std::size_t at = name.rfind("-if");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(at + 3);
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (rest.size() < 2 || !hex(rest[0]) || !hex(rest[1])) return std::nullopt;
  const int interface = std::stoi(std::string(rest.substr(0, 2)), nullptr, 16);
  rest.remove_prefix(2);
  if (!rest.empty()) {
    if (!rest.starts_with("-port") || rest.size() == 5) return std::nullopt;
    if (!std::all_of(rest.begin() + 5, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  return std::pair{at, interface};
}

// The "<vendor>_<model>_<serial>" part between "usb-" and the interface suffix.
std::optional<std::pair<std::string_view, int>> IdSerial(std::string_view name) {
  constexpr std::string_view kPrefix = "usb-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const auto suffix = InterfaceSuffix(name);
  if (!suffix || suffix->first <= kPrefix.size()) return std::nullopt;
  return std::pair{name.substr(kPrefix.size(), suffix->first - kPrefix.size()), suffix->second};
}

Status ErrnoStatus(int e) {
  switch (e) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EPIPE:
      return status::kIoError;
    case EBADF:
      return status::kInvalidHandle;
    case ENOMEM:
    case ENOBUFS:
      return status::kInsufficientResources;
    case EINVAL:
      return status::kInvalidParameter;
    default:
      return status::kOtherError;
  }
}

std::string ErrnoText(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// What the kernel says the character device is, where sysfs knows it: "tty" for every serial
// driver. Empty when sysfs has no entry (pseudo-terminals have none).
std::string Subsystem(dev_t device) {
  const std::filesystem::path link = "/sys/dev/char/" + std::to_string(major(device)) + ":" +
                                     std::to_string(minor(device)) + "/subsystem";
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

// Closes a descriptor on every way out of the open, unless it is released to a port.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct Speed {
  unsigned baud;
  speed_t code;
};
constexpr Speed kSpeeds[] = {
    {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},
    {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000},
};

// The terminal layer's code for a rate, where it has one.
std::optional<speed_t> SpeedOf(std::uint32_t baud) {
  for (const Speed& s : kSpeeds) {
    if (s.baud == baud) return s.code;
  }
  return std::nullopt;
}

// The adapter holds back a partly filled USB packet for its latency timer (16 ms by default);
// the flag asks the driver to shorten it. Drivers that do not know it refuse, which is fine.
void SetLowLatency(int fd) {
  serial_struct ss{};
  if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
  ss.flags |= ASYNC_LOW_LATENCY;
  ioctl(fd, TIOCSSERIAL, &ss);
}

// One open terminal. Its failures are reported in the link's LastError, shared with it.
class SerialPort final : public Port {
 public:
  SerialPort(int fd, std::string path, std::shared_ptr<std::string> last_error)
      : fd_(fd), path_(std::move(path)), last_error_(std::move(last_error)) {}
  ~SerialPort() override {
    if (fd_ >= 0) ::close(fd_);
  }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  Status Purge() override {
    if (fd_ < 0) return status::kInvalidHandle;
    head_ = held_ = 0;
    return tcflush(fd_, TCIOFLUSH) == 0 ? status::kOk : Fail("purge", errno);
  }

  Status SetBaudRate(std::uint32_t baud) override {
    if (fd_ < 0) return status::kInvalidHandle;
    const std::optional<speed_t> speed = SpeedOf(baud);
    if (!speed) {
      *last_error_ = std::to_string(baud) + " baud is not a speed the driver has";
      return status::kInvalidBaudRate;
    }
    return ChangeLine("set speed", [&](termios& t) {
      cfsetispeed(&t, *speed);
      cfsetospeed(&t, *speed);
    });
  }

  Status SetFraming(Framing f) override {
    if (fd_ < 0) return status::kInvalidHandle;
    if (f.data_bits != 7 && f.data_bits != 8) return status::kInvalidParameter;
    return ChangeLine("set data bits", [&](termios& t) {
      t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
      t.c_cflag |= f.data_bits == 8 ? CS8 : CS7;
      if (f.stop_bits == StopBits::Two) t.c_cflag |= CSTOPB;
      if (f.parity != Parity::None) t.c_cflag |= PARENB;
      if (f.parity == Parity::Odd) t.c_cflag |= PARODD;
    });
  }

  Status SetFlowControl(FlowControl flow) override {
    if (fd_ < 0) return status::kInvalidHandle;
    return ChangeLine("set handshake", [&](termios& t) {
      t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
      t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
      if (flow == FlowControl::RtsCts) t.c_cflag |= CRTSCTS;
    });
  }

  // The read time-out bounds a whole read, as the vendor library's does; a write time-out of 0
  // means a write never waits: it takes what the driver accepts and reports that count.
  Status SetTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) override {
    if (fd_ < 0) return status::kInvalidHandle;
    read_timeout_ = read;
    write_timeout_ = write;
    return status::kOk;
  }

  // A device without modem lines (a pseudo-terminal) accepts this as done.
  Status SetRts() override {
    if (fd_ < 0) return status::kInvalidHandle;
    int bits = TIOCM_RTS;
    if (ioctl(fd_, TIOCMBIS, &bits) == 0) return status::kOk;
    const int e = errno;
    return e == ENOTTY || e == EINVAL ? status::kOk : Fail("assert RTS", e);
  }

  Status Write(std::string_view bytes, std::uint32_t* written) override {
    *written = 0;
    if (fd_ < 0) return status::kInvalidHandle;
    const auto count = static_cast<std::uint32_t>(bytes.size());
    const auto deadline = std::chrono::steady_clock::now() + write_timeout_;
    while (*written < count) {
      const ssize_t n = ::write(fd_, bytes.data() + *written, count - *written);
      if (n > 0) {
        *written += static_cast<std::uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Fail("write", errno);
      if (write_timeout_.count() == 0) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pf{fd_, POLLOUT, 0};
      if (poll(&pf, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return Fail("write", errno);
      }
      if ((pf.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Fail("write", EIO);
    }
    return status::kOk;
  }

  // A device that hung up (unplugged) fails here with kIoError, so the pump closes it, once the
  // bytes it sent before are delivered.
  //
  // Asking the driver how many bytes wait and then reading them costs two system calls on every
  // tick of a stream, where the tick's wake-up costs one. So the question is answered by reading
  // what waits into the port's own buffer (the terminal is raw and non-blocking: the read never
  // waits), and the read that follows takes it from there. The hold is no larger than the
  // driver's own read buffer, so the count never passes what the driver would report: what does
  // not fit stays in the driver, whose flow control holds the sender back as before.
  Status BytesQueued(std::uint32_t* queued) override {
    if (fd_ < 0) return status::kInvalidHandle;
    if (const Status s = TakeWaiting(); s != status::kOk && held_ == head_) return s;
    *queued = static_cast<std::uint32_t>(held_ - head_);
    return status::kOk;
  }

  Status Read(std::span<char> into, std::uint32_t* read) override {
    *read = 0;
    if (fd_ < 0) return status::kInvalidHandle;
    const auto count = static_cast<std::uint32_t>(into.size());
    // First what an earlier question about the queue took from the driver.
    const std::size_t from_hold = std::min<std::size_t>(count, held_ - head_);
    std::memcpy(into.data(), hold_.data() + head_, from_hold);
    head_ += from_hold;
    *read = static_cast<std::uint32_t>(from_hold);
    // The time-out bounds the whole read, not the gap between bytes (VTIME's meaning, which also
    // stops at 25.5 s), so it is kept here by polling. A stream's reads take all they ask for
    // from the hold, every tick: the clock is read only for a read that waits for the driver.
    if (*read == count) return status::kOk;
    const auto deadline = std::chrono::steady_clock::now() + read_timeout_;
    while (*read < count) {
      const ssize_t n = ::read(fd_, into.data() + *read, count - *read);
      if (n > 0) {
        *read += static_cast<std::uint32_t>(n);
        continue;
      }
      // A raw, non-blocking terminal reads as end of file only once it has hung up.
      if (n == 0) return Fail("read", EIO);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail("read", errno);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return Fail("read", errno);
      }
      if ((pf.revents & POLLIN) == 0 && (pf.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return Fail("read", EIO);
      }
    }
    return status::kOk;
  }

  Status Close() override {
    if (fd_ < 0) return status::kInvalidHandle;
    // Whatever close says (a hung-up device may complain), the descriptor is gone.
    ::close(std::exchange(fd_, -1));
    return status::kOk;
  }

 private:
  Status Fail(const char* what, int error) {
    *last_error_ = std::string(what) + " on " + path_ + ": " + ErrnoText(error);
    return ErrnoStatus(error);
  }

  Status HungUp() {
    *last_error_ = path_ + " hung up (unplugged?)";
    return status::kIoError;
  }

  // Reads whatever waits in the driver into the hold, behind what the hold keeps. A raw,
  // non-blocking terminal that has hung up reads as end of file (a pseudo-terminal whose other
  // end closed: as EIO); one with nothing waiting as EAGAIN.
  Status TakeWaiting() {
    if (head_ == held_) head_ = held_ = 0;
    if (head_ > 0) {
      std::memmove(hold_.data(), hold_.data() + head_, held_ - head_);
      held_ -= head_;
      head_ = 0;
    }
    // One read: a terminal returns all that waits, up to the room given, so a short read means
    // nothing more waits, and reading on to EAGAIN would only add a system call.
    for (;;) {
      if (held_ == hold_.size()) return status::kOk;
      const ssize_t n = ::read(fd_, hold_.data() + held_, hold_.size() - held_);
      if (n > 0) {
        held_ += static_cast<std::size_t>(n);
        return status::kOk;
      }
      if (n == 0 || errno == EIO) return HungUp();
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return status::kOk;
      return Fail("queue status", errno);
    }
  }

  template <class Change>
  Status ChangeLine(const char* what, Change change) {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return Fail(what, errno);
    change(t);
    if (tcsetattr(fd_, TCSANOW, &t) != 0) return Fail(what, errno);
    return status::kOk;
  }

  int fd_;
  std::string path_;
  // Bytes read from the driver by BytesQueued and not yet by Read: [head_, held_).
  // As large as the terminal's read buffer can fill (4095 bytes: N_TTY's 4 KiB less one).
  std::vector<char> hold_ = std::vector<char>(4095);
  std::size_t head_ = 0, held_ = 0;
  std::chrono::milliseconds read_timeout_{0};
  std::chrono::milliseconds write_timeout_{0};
  std::shared_ptr<std::string> last_error_;
};

}  // namespace

std::optional<ByIdName> ParseByIdName(std::string_view name) {
  const auto id = IdSerial(name);
  if (!id) return std::nullopt;
  const std::string_view id_serial = id->first;
  const std::size_t cut = id_serial.rfind('_');
  ByIdName out;
  out.interface = id->second;
  if (cut == std::string_view::npos) {
    out.serial = std::string(id_serial);
  } else {
    out.serial = std::string(id_serial.substr(cut + 1));
    out.description = std::string(id_serial.substr(0, cut));
    std::replace(out.description.begin(), out.description.end(), '_', ' ');
  }
  if (out.serial.empty()) return std::nullopt;
  return out;
}

std::string UsbIdAbove(const std::filesystem::path& device) {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::canonical(device, ec);
  if (ec) return {};
  const auto first_line = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
  };
  // A USB device sits a few folders above its terminal; the bound only stops a strange tree.
  for (int depth = 0; depth < 12 && at.has_relative_path(); ++depth, at = at.parent_path()) {
    const std::string vendor = first_line(at / "idVendor");
    const std::string product = first_line(at / "idProduct");
    if (!vendor.empty() && !product.empty()) return vendor + ":" + product;
  }
  return {};
}

std::string ByIdFolderProblem(const std::filesystem::path& directory, std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) {
    return directory.string() + " does not exist: no USB serial adapter is plugged in";
  }
  return directory.string() + " cannot be read: " + error.message();
}

bool ByIdNameHasSerial(std::string_view name, std::string_view serial) {
  const auto id = IdSerial(name);
  if (!id || serial.empty()) return false;
  const std::string_view id_serial = id->first;
  if (!id_serial.ends_with(serial)) return false;
  return id_serial.size() == serial.size() ||
         id_serial[id_serial.size() - serial.size() - 1] == '_';
}

PosixSerialLink::PosixSerialLink(std::filesystem::path by_id_directory)
    : dir_(std::move(by_id_directory)) {}

Status PosixSerialLink::Open(std::string_view serial, std::unique_ptr<Port>* port) {
  const std::string text(UpToZero(serial));
  if (std::string why = CheckSerialNumber(text); !why.empty()) {
    *last_error_ = std::move(why);
    return status::kInvalidParameter;
  }

  // The entry comes from the directory's own listing. Of several (one per interface of a
  // multi-port chip) the lowest interface is taken.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) {
    *last_error_ = "no device with serial number " + text + ": " + ByIdFolderProblem(dir_, ec);
    return status::kDeviceNotFound;
  }
  std::optional<std::pair<int, std::string>> best;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!ByIdNameHasSerial(name, text)) continue;
    const std::pair<int, std::string> candidate{IdSerial(name)->second, name};
    if (!best || candidate < *best) best = candidate;
  }
  if (!best) {
    *last_error_ = "no device with serial number " + text + " in " + dir_.string();
    return status::kDeviceNotFound;
  }
  const std::string path = (dir_ / best->second).string();
  const auto not_serial = [&](const std::string& why) {
    *last_error_ = path + " is not a serial port (" + why + ")";
    return status::kDeviceNotOpened;
  };

  // Opening some character devices does something by itself, so only a terminal is opened.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    *last_error_ = "cannot reach " + path + ": " + ErrnoText(errno);
    return status::kDeviceNotFound;
  }
  if (!S_ISCHR(before.st_mode)) return not_serial("not a character device");
  if (const std::string sub = Subsystem(before.st_rdev); !sub.empty() && sub != "tty") {
    return not_serial("a " + sub + " device");
  }

  FdGuard fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    if (e == EBUSY) {
      *last_error_ = path + " is in use by another program";
    } else if (e == EACCES || e == EPERM) {
      *last_error_ = "no permission to open " + path +
                     " (install the udev rule and join its group, see the README)";
    } else {
      *last_error_ = "cannot open " + path + ": " + ErrnoText(e);
    }
    return e == ENOENT || e == ENXIO || e == ENODEV ? status::kDeviceNotFound
                                                    : status::kDeviceNotOpened;
  }
  struct stat after {};
  if (fstat(fd.get(), &after) != 0 || after.st_rdev != before.st_rdev || !S_ISCHR(after.st_mode)) {
    return not_serial("it changed while being opened");
  }
  termios t{};
  if (tcgetattr(fd.get(), &t) != 0) {
    const int e = errno;
    return not_serial(ErrnoText(e));
  }
  // TIOCEXCL keeps other programs out, except those running as root; the lock keeps out every
  // program that takes it too, root or not, and this process's own second open.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    *last_error_ = path + " is in use by another program";
    return status::kDeviceNotOpened;
  }
  ioctl(fd.get(), TIOCEXCL);

  // Raw at once: a terminal's default line discipline would echo the sensor's bytes back to it
  // and hold them until a newline. The time-outs are kept by polling (see Read). VMIN 1 on the
  // non-blocking descriptor makes an empty read fail with EAGAIN; with VMIN 0 it would return
  // 0, which could not be told from a hang-up.
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd.get(), TCSANOW, &t) != 0) {
    const int e = errno;
    *last_error_ = "cannot set up " + path + ": " + ErrnoText(e);
    return ErrnoStatus(e);
  }
  SetLowLatency(fd.get());

  last_error_->clear();
  *port = std::make_unique<SerialPort>(fd.release(), path, last_error_);
  return status::kOk;
}

std::vector<DeviceInfo> PosixSerialLink::ListDevices() {
  std::map<std::string, std::pair<int, std::string>> found;  // serial -> interface, by-id name
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) {
    *last_error_ = ByIdFolderProblem(dir_, ec);
    return {};
  }
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto parsed = ParseByIdName(name);
    if (!parsed || !CheckSerialNumber(parsed->serial).empty()) continue;
    auto [slot, inserted] = found.try_emplace(parsed->serial, parsed->interface, name);
    if (!inserted && parsed->interface < slot->second.first) {
      slot->second = {parsed->interface, name};
    }
  }
  std::vector<DeviceInfo> out;
  for (const auto& [serial, entry] : found) {
    DeviceInfo d{serial, ParseByIdName(entry.second)->description, Backend::Serial, false, "", ""};
    const std::filesystem::path path = dir_ / entry.second;
    std::error_code ignored;
    if (const auto port = std::filesystem::canonical(path, ignored); !ignored) {
      d.port = port.string();
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
      d.usb_id = UsbIdAbove("/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                            std::to_string(minor(st.st_rdev)));
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace gyrovane::link
