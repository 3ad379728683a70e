// Serves one Controller to one client at a time on a pseudo-terminal or a loopback TCP port, with
// an optional line-based control channel (loopback TCP) for faults and summaries while it runs.
//
// Single-threaded: run() polls every descriptor and drives the controller's clock from the
// steady clock; stop() (async-signal-safe) may be called from any thread or a signal handler.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/controller.hpp"

namespace emberlink::emulator {

struct ServerOptions {
  bool tcp = false;
  int tcp_port = 0;       // 0: the system picks one
  std::string link_path;  // pty mode: keep a symlink here to the current slave
  int control_port = -1;  // -1: no control channel; 0: the system picks one
};

class Server {
 public:
  // `announce` receives each line the server has to tell its user (the pty path, the port, the
  // control port, a new pty path after a dropped link); main prints them on stdout.
  Server(ServerOptions options, ControllerConfig config, std::function<void(const std::string&)> announce);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the pty or the listening sockets; false with `error` set if that failed.
  bool start(std::string& error);
  // Serves until stop(); returns the final summary as JSON.
  std::string run();
  void stop();
  // Asks run() to announce the summary (e.g. from SIGUSR1).
  void request_summary();

 private:
  struct ControlClient {
    int fd;
    std::string in;
    std::string out;
  };

  bool open_pty(std::string& error);
  void close_client();
  void forget_departed_pty_client();
  void drop_link();
  void on_connect();
  void read_client();
  void write_client();
  void accept_client();
  void accept_control();
  void serve_control(ControlClient& c);
  std::string control_command(const std::string& line);
  int poll_timeout_ms();

  ServerOptions options_;
  std::unique_ptr<Controller> controller_;
  std::function<void(const std::string&)> announce_;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> summary_requested_{false};

  int pty_master_ = -1;
  std::string pty_slave_;  // the slave's path, for clearing what a departed client left
  bool pty_connected_ = false;
  int listen_fd_ = -1;
  int client_fd_ = -1;  // TCP client, or the pty master while a client holds the slave
  std::string client_out_;
  // A drop-link fault closes the link once the answer before it has been written and had a
  // moment to be read: a pty discards what its reader has not taken when it is destroyed.
  std::optional<std::chrono::steady_clock::time_point> drop_at_;
  int control_fd_ = -1;
  std::vector<ControlClient> control_clients_;
};

}  // namespace emberlink::emulator
