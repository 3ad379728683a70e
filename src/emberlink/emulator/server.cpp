/*
 * Runs one poll loop that joins a Controller to a byte stream, either a pty or a loopback TCP
 * connection. Bytes read from the client go to the controller's feed(), and the text it prints
 * comes back through a callback into client_out_, which write_client() drains. start() has to
 * succeed before run(), which on each pass advances the controller's clock, serves the control
 * clients, moves client data and finally decides whether to drop the link. stop() and
 * request_summary() only set a flag and write to the wake pipe, leaving the work to the loop.
 */
#include "emulator/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace emberlink::emulator {
namespace {

// While no one holds the pty's slave open its master reports a hang-up on every poll; the server
// then looks again this often instead of spinning.
constexpr int kPtyRecheckMs = 20;
// Counted from the pass of run() that notices the drop, not from the last write.
constexpr auto kDropGrace = std::chrono::milliseconds(30);

// Keeps the other status flags by reading them first.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Returns a listening descriptor, or -1 with error filled in. bound_port receives the port really
// in use.
int listen_loopback(int port, int& bound_port, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    // The message is put together before close(), which could overwrite errno.
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // With port 0 the kernel chooses, so the number has to be read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound_port = ntohs(addr.sin_port);
  // A pending connection can vanish between poll() and accept4(), which would then block the whole
  // loop.
  set_nonblocking(fd);
  return fd;
}

// Works for sockets and the pty alike: send() on a pty fails with ENOTSOCK and falls through to
// write(). MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
// end the process.
ssize_t send_some(int fd, const char* data, std::size_t size) {
  ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
  return n;
}

bool pty_hung_up(int master) {
  // A zero timeout only samples the state, and POLLHUP is reported whether or not it was asked
  // for.
  pollfd p{master, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}

}  // namespace

Server::Server(ServerOptions options, ControllerConfig config, std::function<void(const std::string&)> announce)
    : options_(std::move(options)), announce_(std::move(announce)) {
  // Created in the body because the callback uses client_fd_ and client_out_, which are declared
  // after controller_ and do not exist yet when it is initialised.
  controller_ = std::make_unique<Controller>(std::move(config), [this](std::string_view text) {
    // Nothing to talk to: what the board prints is lost, as on a real unplugged cable.
    if (client_fd_ >= 0) client_out_.append(text);
  });
}

Server::~Server() {
  // In TCP mode this closes the client. In pty mode it only forgets client_fd_, and the loop below
  // closes the master, so no descriptor is closed twice.
  close_client();
  for (int fd : {pty_master_, listen_fd_, control_fd_, wake_pipe_[0], wake_pipe_[1]})
    if (fd >= 0) ::close(fd);
  for (auto& c : control_clients_) ::close(c.fd);
  if (!options_.link_path.empty()) ::unlink(options_.link_path.c_str());
}

bool Server::open_pty(std::string& error) {
  int slave = -1;
  char name[256] = {};
  if (::openpty(&pty_master_, &slave, name, nullptr, nullptr) != 0) {
    error = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  // Raw mode turns off echo, line editing and newline translation, so bytes pass unchanged. The
  // mode belongs to the pty and outlasts this slave descriptor as long as the master is open.
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  // Closed again at once: the master then reports a hang-up until a client opens the slave.
  ::close(slave);
  set_nonblocking(pty_master_);
  set_cloexec(pty_master_);
  pty_slave_ = name;
  pty_connected_ = false;
  if (!options_.link_path.empty()) {
    // symlink() refuses an existing name, so the link is made under a spare name and renamed over
    // the old one. Whoever opens the path finds either the old pty or the new one, never a gap.
    const std::string tmp = options_.link_path + ".new";
    ::unlink(tmp.c_str());
    if (::symlink(name, tmp.c_str()) != 0 || ::rename(tmp.c_str(), options_.link_path.c_str()) != 0) {
      error = "cannot link " + options_.link_path + ": " + std::strerror(errno);
      return false;
    }
    announce_(options_.link_path);
  } else {
    announce_(name);
  }
  return true;
}

bool Server::start(std::string& error) {
  // Comes first so that stop() has something to write to. If a later step fails, what is already
  // open is left to the destructor. Non-blocking mode matters at both ends: stop() must not wait
  // on a full pipe, and run() reads until it is empty.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (options_.tcp) {
    int port = 0;
    listen_fd_ = listen_loopback(options_.tcp_port, port, error);
    if (listen_fd_ < 0) return false;
    announce_(std::to_string(port));
  } else if (!open_pty(error)) {
    return false;
  }
  if (options_.control_port >= 0) {
    int port = 0;
    control_fd_ = listen_loopback(options_.control_port, port, error);
    if (control_fd_ < 0) return false;
    announce_("control: " + std::to_string(port));
  }
  return true;
}

void Server::stop() {
  // The flag is set before the byte is written, so the loop finds it once woken. A failed write on
  // a full pipe does no harm, since the bytes already there wake poll().
  stopping_.store(true);
  if (wake_pipe_[1] >= 0) {
    const char c = 's';
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &c, 1);
  }
}

void Server::request_summary() {
  // Several requests made before the loop looks merge into one summary.
  summary_requested_.store(true);
  if (wake_pipe_[1] >= 0) {
    const char c = 'u';
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &c, 1);
  }
}

// client_fd_ must be set before this call, because the output callback throws text away while it
// is negative. The buffer is emptied first so that nothing printed during connect() is lost.
void Server::on_connect() {
  client_out_.clear();
  controller_->connect();
}

void Server::close_client() {
  // In pty mode client_fd_ is the master itself, which has to stay open for the next client.
  if (options_.tcp) {
    if (client_fd_ >= 0) ::close(client_fd_);
  }
  client_fd_ = -1;
  client_out_.clear();
  pty_connected_ = false;
}

void Server::drop_link() {
  if (options_.tcp) {
    close_client();
    return;
  }
  // A pty's link is dropped by destroying it; a new one (same --link path, if given) replaces it.
  close_client();
  ::close(pty_master_);
  pty_master_ = -1;
  std::string error;
  // Without a pty there is nobody left to serve, so a failure here ends run().
  if (!open_pty(error)) {
    announce_("error: " + error);
    stop();
  }
}

void Server::forget_departed_pty_client() {
  // Copied because close_client() resets client_fd_. Closing comes before the read below, so the
  // callback already discards the answers.
  const int master = client_fd_;
  close_client();
  // What the client wrote before it went reached the board; its answers go nowhere.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(master, buf, sizeof buf)) > 0) controller_->feed(std::string_view(buf, static_cast<std::size_t>(n)));
  // A pty keeps what its last client left unread and would hand it to the next one; a serial
  // port that is closed forgets it.
  const int slave = ::open(pty_slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // What the master wrote is input on the slave's side, so that is the queue to flush.
  if (slave >= 0) {
    ::tcflush(slave, TCIFLUSH);
    ::close(slave);
  }
}

void Server::read_client() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(client_fd_, buf, sizeof buf);
    if (n > 0) {
      controller_->feed(std::string_view(buf, static_cast<std::size_t>(n)));
      if (client_fd_ < 0) return;
      continue;
    }
    // Nothing more for now; poll() reports the descriptor again if data is still waiting.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // End of stream (TCP) or EIO (the pty's last slave closed).
    close_client();
    return;
  }
}

void Server::write_client() {
  while (client_fd_ >= 0 && !client_out_.empty()) {
    // A short write keeps the rest at the front of client_out_, and run() asks for POLLOUT while
    // any is left.
    const ssize_t n = send_some(client_fd_, client_out_.data(), client_out_.size());
    if (n > 0) {
      client_out_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    close_client();
  }
}

void Server::accept_client() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // The extra connection is accepted and then closed, so its caller sees an end at once. Left in
  // the backlog, it would make every poll() return immediately.
  if (client_fd_ >= 0) {
    // One client at a time, like a serial port.
    ::close(fd);
    return;
  }
  // Sends short answers straight away instead of letting them wait to be merged with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  client_fd_ = fd;
  on_connect();
}

void Server::accept_control() {
  const int fd = ::accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) control_clients_.push_back({fd, {}, {}});
}

// Fixed commands are matched first, and whatever is left is parsed as a fault, so a mistyped
// command gets the fault parser's error.
std::string Server::control_command(const std::string& line) {
  if (line == "help")
    return "ok: commands: summary, received, link, clear, probe AXIS=VALUE|none, door open|close, or a fault "
           "(drop-answer=N nul=N error=N:CODE garbage=[N[:HEX]] stray-ok=[N] silent=N drop-link=[N] "
           "reset=[N] alarm=[N]:CODE slow=MS; N may be +K)";
  if (line == "summary") return controller_->summary_json();
  if (line == "received") return controller_->take_received_json();
  if (line == "link") return client_fd_ >= 0 ? "connected" : "waiting";
  if (line == "clear") {
    controller_->clear_faults();
    return "ok";
  }
  if (line.rfind("probe ", 0) == 0) {
    const std::string arg = line.substr(6);
    if (arg == "none") {
      controller_->set_probe(std::nullopt);
      return "ok";
    }
    auto surface = parse_probe_surface(arg);
    if (!surface) return "error: probe needs AXIS=VALUE, AXIS>=VALUE or none";
    controller_->set_probe(surface);
    return "ok";
  }
  if (line == "door open" || line == "door close") {
    controller_->set_door_open(line == "door open");
    return "ok";
  }
  std::string error;
  const long last = controller_->lines_received();
  auto fault = parse_fault(line, last, error);
  if (!fault) return "error: " + error;
  if (fault->line != 0 && fault->line <= last)
    return "error: line " + std::to_string(fault->line) + " was already received";
  controller_->add_fault(*fault);
  return "ok";
}

void Server::serve_control(ControlClient& c) {
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n > 0) {
      c.in.append(buf, static_cast<std::size_t>(n));
      if (c.in.size() > 64 * 1024) c.in.clear();  // no line is that long; refuse to hoard
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    ::close(c.fd);
    // Only marks the client; run() removes it after its indexed loop, which would go wrong if the
    // vector shrank meanwhile.
    c.fd = -1;
    return;
  }
  std::size_t eol;
  // Only complete lines are run, and an unfinished tail stays in c.in for the next read. A command
  // split as "sum" and "mary" plus a newline still works.
  while ((eol = c.in.find('\n')) != std::string::npos) {
    std::string line = c.in.substr(0, eol);
    c.in.erase(0, eol + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    c.out += control_command(line) + "\n";
  }
  while (!c.out.empty()) {
    const ssize_t n = send_some(c.fd, c.out.data(), c.out.size());
    if (n <= 0) break;
    c.out.erase(0, static_cast<std::size_t>(n));
  }
}

int Server::poll_timeout_ms() {
  int timeout = -1;
  if (auto wake = controller_->next_wakeup()) {
    // Rounded up so that the loop does not wake just before the event is due, then held between 1
    // and 1000 ms: 0.4 ms becomes 1 and 2500 ms becomes 1000.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake).count();
    timeout = static_cast<int>(std::max<long long>(1, std::min<long long>(ms, 1000)));
  }
  // Without a client the master is not in the poll set, so only a timeout brings run() back to
  // look at it.
  if (!options_.tcp && !pty_connected_) timeout = timeout < 0 ? kPtyRecheckMs : std::min(timeout, kPtyRecheckMs);
  // Keeps the end of the grace period from being noticed late.
  if (drop_at_) timeout = timeout < 0 ? 5 : std::min(timeout, 5);
  return timeout;
}

std::string Server::run() {
  auto last = std::chrono::steady_clock::now();
  while (!stopping_.load()) {
    // The pty has a client exactly while its master is not hung up.
    if (!options_.tcp && pty_master_ >= 0) {
      const bool hung_up = pty_hung_up(pty_master_);
      if (!pty_connected_ && !hung_up) {
        pty_connected_ = true;
        client_fd_ = pty_master_;
        on_connect();
      } else if (pty_connected_ && hung_up) {
        forget_departed_pty_client();
      }
    }

    std::vector<pollfd> fds;
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    // The control clients' entries follow in the vector's own order, so control_clients_ must not
    // change until their events have been served.
    const std::size_t first_control = fds.size();
    for (auto& c : control_clients_) fds.push_back({c.fd, POLLIN, 0});
    if (control_fd_ >= 0) fds.push_back({control_fd_, POLLIN, 0});
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    if (client_fd_ >= 0)
      // Nothing more is read from a link about to drop: no later line may be answered.
      fds.push_back({client_fd_, static_cast<short>((drop_at_ ? 0 : POLLIN) | (client_out_.empty() ? 0 : POLLOUT)), 0});
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms());
    if (ready < 0 && errno != EINTR) break;

    const auto now = std::chrono::steady_clock::now();
    // Time moves on before new input is fed, so fresh lines meet a controller that is already up
    // to date.
    controller_->advance(now - last);
    last = now;

    if (fds[0].revents & POLLIN) {
      char drain[64];
      // Bytes left in the pipe would make every later poll() return at once.
      while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
    }
    if (summary_requested_.exchange(false)) announce_(controller_->summary_json());
    for (std::size_t i = 0; i < control_clients_.size(); ++i)
      if (fds[first_control + i].revents) serve_control(control_clients_[i]);
    std::erase_if(control_clients_, [](const ControlClient& c) { return c.fd < 0; });
    // A pty hang-up is skipped here and handled at the top of the next pass. A TCP hang-up goes to
    // read_client(), which feeds what is still buffered before closing.
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == control_fd_) accept_control();
      else if (p.fd == listen_fd_) accept_client();
      else if (p.fd == client_fd_ && (p.revents & (POLLIN | POLLERR)) && !(p.revents & POLLHUP && !options_.tcp))
        read_client();
      else if (p.fd == client_fd_ && (p.revents & POLLHUP) && options_.tcp)
        read_client();
    }
    // Tried on every pass, so answers to lines just read go out without waiting for another
    // poll().
    write_client();
    // take_link_drop() is called first, so a second drop during the grace period is used up
    // without extending it.
    if (controller_->take_link_drop() && !drop_at_) drop_at_ = now + kDropGrace;
    // A drop noticed at 100 ms happens at 130 ms at the earliest, and later if output is still
    // unsent. If the client has already gone there is nothing to wait for.
    if (drop_at_ && (client_fd_ < 0 || (client_out_.empty() && now >= *drop_at_))) {
      drop_at_.reset();
      drop_link();
    }
  }
  return controller_->summary_json();
}

}  // namespace emberlink::emulator
