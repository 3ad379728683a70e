// The lean reference streamer of the streaming benchmark: GRBL character counting in one
// thread with blocking reads, nothing else. Each round writes every next line that fits the
// 128-byte receive buffer in one write, then blocks in read() for answers; an "ok" or
// "error:" releases the oldest line's bytes. Comments are stripped on the fly the way the
// session strips them ("(...)" removed, then everything from ";" cut, then trimmed), so that
// the device receives the same bytes from every streamer.
//
//   stream_throughput_baseline tcp <port> <job file>
//   stream_throughput_baseline pty <slave path> <job file>
//
// Prints one JSON line: lines of the job, lines written, seconds and CPU seconds of the
// streaming itself (the job file is read before the clock starts, as every streamer gets
// its job text in memory first).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t rx_capacity = 128;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "stream_throughput_baseline: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Appends the line without its comments to out; returns the number of bytes appended.
std::size_t append_stripped(std::string_view line, std::string& out) {
  const std::size_t start = out.size();
  if (line.find_first_of("(;") == std::string_view::npos) {
    out.append(line);
  } else {
    std::size_t i = 0;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '(') {
        const std::size_t close = line.find(')', i);
        if (close != std::string_view::npos) {
          i = close + 1;
          continue;
        }
      }
      if (c == ';') break;
      out.push_back(c);
      ++i;
    }
  }
  std::size_t end = out.size();
  std::size_t first = start;
  while (first < end && is_space(out[first])) ++first;
  while (end > first && is_space(out[end - 1])) --end;
  if (first != start) out.erase(start, first - start);
  out.resize(start + (end - first));
  return end - first;
}

void write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die("write");
    done += static_cast<std::size_t>(w);
  }
}

int open_link(const std::string& kind, const std::string& where) {
  if (kind == "tcp") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(std::atoi(where.c_str())));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  const int fd = ::open(where.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) die("open");
  termios t{};
  if (::tcgetattr(fd, &t) != 0) die("tcgetattr");
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B115200);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) die("tcsetattr");
  return fd;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Switches the kernel counters of the driver's `perf stat` on or off through its control FIFO
// (EMBERLINK_BENCH_PERF_CTL="<ctl>,<ack>"), so that only the streaming is counted.
void perf_counters(const char* word) {
  static FILE* ctl = nullptr;
  static FILE* ack = nullptr;
  const char* spec = std::getenv("EMBERLINK_BENCH_PERF_CTL");
  if (spec == nullptr) return;
  if (ctl == nullptr) {
    const std::string both(spec);
    const auto comma = both.find(',');
    ctl = std::fopen(both.substr(0, comma).c_str(), "w");
    ack = std::fopen(both.substr(comma + 1).c_str(), "r");
    if (ctl == nullptr || ack == nullptr) die("perf control fifo");
  }
  std::fprintf(ctl, "%s\n", word);
  std::fflush(ctl);
  char reply[64];
  if (std::fgets(reply, sizeof reply, ack) == nullptr) die("perf control ack");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: stream_throughput_baseline tcp|pty <port|path> <job file>\n");
    return 2;
  }
  std::string job;
  {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) die("job file");
    std::ostringstream text;
    text << in.rdbuf();
    job = std::move(text).str();
  }
  const int fd = open_link(argv[1], argv[2]);

  perf_counters("enable");
  const auto started = std::chrono::steady_clock::now();
  const double cpu_before = cpu_seconds();

  // In-flight lines' byte counts, oldest first: at most 64 (two bytes each) fit in 128 bytes.
  std::size_t ring[rx_capacity];
  std::size_t ring_head = 0, ring_count = 0, in_flight = 0;
  std::size_t pos = 0;  // start of the next job line
  unsigned long long lines = 0, written = 0, answers = 0, errors = 0;
  std::string batch;
  batch.reserve(2 * rx_capacity);
  std::string carried;  // an incomplete answer line from the previous read
  char buffer[4096];
  // The next line, stripped, waits in batch beyond `ready` until it fits.
  std::size_t ready = 0;
  bool next_staged = false;
  std::size_t next_bytes = 0;

  for (;;) {
    for (;;) {
      if (!next_staged) {
        if (pos >= job.size()) break;
        std::size_t end = job.find('\n', pos);
        if (end == std::string::npos) end = job.size();
        std::string_view line(job.data() + pos, end - pos);
        pos = end + 1;
        ++lines;
        const std::size_t n = append_stripped(line, batch);
        if (n == 0) continue;  // blank or comment-only lines are counted, not sent
        batch.push_back('\n');
        next_bytes = n + 1;
        next_staged = true;
      }
      if (in_flight + next_bytes > rx_capacity) break;
      ring[(ring_head + ring_count) % rx_capacity] = next_bytes;
      ++ring_count;
      in_flight += next_bytes;
      ready = batch.size();
      next_staged = false;
      ++written;
    }
    if (ready > 0) {
      write_all(fd, std::string_view(batch).substr(0, ready));
      batch.erase(0, ready);  // keeps a staged line that did not fit
      ready = 0;
    }
    if (ring_count == 0 && !next_staged && pos >= job.size()) break;

    const ssize_t r = ::read(fd, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) die("read");
    std::string_view data(buffer, static_cast<std::size_t>(r));
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        carried.append(data);
        break;
      }
      std::string_view answer = data.substr(0, nl);
      if (!carried.empty()) {
        carried.append(answer);
        answer = carried;
      }
      const bool ok = answer.starts_with("ok");
      if ((ok || answer.starts_with("error:")) && ring_count > 0) {
        in_flight -= ring[ring_head];
        ring_head = (ring_head + 1) % rx_capacity;
        --ring_count;
        ++answers;
        if (!ok) ++errors;
      }
      carried.clear();
      data.remove_prefix(nl + 1);
    }
  }

  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = cpu_seconds() - cpu_before;
  perf_counters("disable");
  std::printf("{\"lines\": %llu, \"written\": %llu, \"answers\": %llu, \"errors\": %llu, \"seconds\": %.6f, \"cpu\": %.6f}\n",
              lines, written, answers, errors, elapsed, cpu);
  ::close(fd);
  return 0;
}
