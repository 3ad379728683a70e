#include "grbl/transport/serial.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace emberlink::grbl::transport {

namespace detail {
namespace {

namespace targets = emberlink::log::targets;

std::string os_error(int err) { return std::system_category().message(err); }

std::string busy_message(const std::string& port) {
  return fmt::format("serial port {} is busy: another program or connection holds it open", port);
}

speed_t standard_speed(std::uint32_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
  }
}

// Rates without a Bnnn constant (250000 is common on 8-bit boards) need the kernel's termios2
// with BOTHER. glibc's <termios.h> and the kernel's <asm/termbits.h> cannot share a translation
// unit, so the kernel structure is declared here for the architectures whose layout is the
// generic one.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || defined(__riscv)
struct KernelTermios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
static_assert(sizeof(KernelTermios2) == 44);
constexpr unsigned long kTcgets2 = _IOR('T', 0x2A, KernelTermios2);
constexpr unsigned long kTcsets2 = _IOW('T', 0x2B, KernelTermios2);
constexpr tcflag_t kCbaud = 0010017;
constexpr tcflag_t kBother = 0010000;

bool set_custom_speed(int fd, std::uint32_t baud) {
  KernelTermios2 t{};
  if (::ioctl(fd, kTcgets2, &t) != 0) return false;
  t.c_cflag &= ~kCbaud;
  t.c_cflag |= kBother;
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  return ::ioctl(fd, kTcsets2, &t) == 0;
}
#else
bool set_custom_speed(int, std::uint32_t) {
  errno = EINVAL;
  return false;
}
#endif

// Raw 8N1, no flow control, the requested speed. Returns 0 or the errno of the failing call.
int configure(int fd, std::uint32_t baud) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return errno;
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  speed_t speed = standard_speed(baud);
  if (speed != B0) {
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
  }
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return errno;
  if (speed == B0 && !set_custom_speed(fd, baud)) return errno;
  return 0;
}

// FTDI adapters hold received bytes for up to 16 ms by default, which caps an ok-per-line
// protocol far below what the wire carries; the driver's low-latency mode turns that off. Not
// every driver (nor a pty) knows the request, so failure is ignored.
void request_low_latency(int fd) {
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
  if ((ss.flags & ASYNC_LOW_LATENCY) != 0) return;
  ss.flags |= ASYNC_LOW_LATENCY;
  if (::ioctl(fd, TIOCSSERIAL, &ss) != 0) {
    int err = errno;
    LOG_DEBUG(targets::serial, "Low-latency mode not available: {}", os_error(err));
  }
}

void drop_exclusive(asio::posix::stream_descriptor& stream) {
  ::ioctl(stream.native_handle(), TIOCNXCL);
}

}  // namespace

std::expected<int, std::string> open_serial_port(const std::string& port, std::uint32_t baud) {
  // The path goes to the kernel as a C string: an embedded NUL would open a different device.
  if (port.find('\0') != std::string::npos) return std::unexpected(std::string("serial port path contains a NUL byte"));
  // B0 means "hang up" to a tty, never a speed.
  if (baud == 0) return std::unexpected(std::string("invalid baud rate 0"));

  int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EBUSY) return std::unexpected(busy_message(port));
    return std::unexpected(os_error(err));
  }
  auto fail = [fd](std::string message) -> std::expected<int, std::string> {
    ::close(fd);
    return std::unexpected(std::move(message));
  };

  // The advisory lock first: if it is taken we leave the holder's tty modes alone.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return fail(busy_message(port));
    return fail(os_error(err));
  }
  // A privileged opener passes another holder's exclusive mode; look before taking it over.
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) return fail(busy_message(port));
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(os_error(errno));

  if (int err = configure(fd, baud); err != 0) {
    ::ioctl(fd, TIOCNXCL);
    if (err == EINVAL) return fail(fmt::format("unsupported baud rate {}: {}", baud, os_error(err)));
    return fail(os_error(err));
  }
  request_low_latency(fd);
  // Bytes still queued from before this open answer nothing we sent; counted as answers to our
  // first lines they would throw the character counting off.
  ::tcflush(fd, TCIFLUSH);
  return fd;
}

}  // namespace detail

SerialTransport::SerialTransport(std::string port, std::uint32_t baud)
    : port_(std::move(port)), baud_(baud), link_(detail::LinkNames{log::targets::serial, true}) {}

runtime::Task<TransportResult> SerialTransport::open(ChunkSender rx) {
  // A port still open from an earlier open holds the exclusive lock against this one.
  co_await link_.close();
  auto fd = detail::open_serial_port(port_, baud_);
  if (!fd) {
    LOG_DEBUG(log::targets::serial, "Could not open serial port {}: {}", port_, fd.error());
    co_return std::unexpected(TransportError::connection(std::move(fd.error())));
  }
  asio::posix::stream_descriptor stream(runtime::this_loop_context());
  std::error_code ec;
  stream.assign(*fd, ec);
  if (ec) {
    ::ioctl(*fd, TIOCNXCL);
    ::close(*fd);
    co_return std::unexpected(TransportError::connection(ec.message()));
  }
  auto link = std::make_shared<detail::StreamLink<asio::posix::stream_descriptor>>(std::move(stream),
                                                                                   &detail::drop_exclusive);
  co_await link_.install(std::move(link), std::move(rx));
  LOG_DEBUG(log::targets::serial, "Opened serial port {} at {} baud", port_, baud_);
  co_return TransportResult{};
}

runtime::Task<void> SerialTransport::close() { return link_.close(); }

runtime::Task<TransportResult> SerialTransport::write(std::span<const std::uint8_t> data) {
  return link_.write(data);
}

bool SerialTransport::is_open() const { return link_.is_open(); }

std::optional<std::string> SerialTransport::resource_uri() const { return "serial://" + port_; }

TransportStatus SerialTransport::status_on_error() const { return TransportStatus::Error; }

}  // namespace emberlink::grbl::transport
