// Telling a device's name from what a port printed: right answers, and memory in proportion to
// the input even for megabytes of nothing but line ends.
#include "grbl/parser.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Bytes allocated through operator new right now, and the most since the last reset.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_allocation(std::size_t n) {
  const std::size_t now = live_bytes.fetch_add(n) + n;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Sized allocations only carry their size to delete through a header in front of the block.
void* operator new(std::size_t n) {
  auto* block = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (block == nullptr) throw std::bad_alloc();
  *block = n;
  note_allocation(n);
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  live_bytes.fetch_sub(*block);
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace parser = emberlink::grbl::parser;

TEST(ParserDevice, NamesFromOutput) {
  struct Row {
    std::string output;
    std::optional<std::string> name;
  };
  const Row rows[] = {
      {"[MSG:Machine:K40]\r\n[VER:1.1h:Other]\r\n", "K40"},
      {"ok\r\n<Idle|MPos:0,0,0>\r\n\r\nGrbl 1.1h ['$' for help]\r\n", "Grbl 1.1h ['$' for help]"},
      {"ok\r\nerror:9\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    EXPECT_EQ(parser::extract_device_name_from_output(std::string_view(row.output)), row.name);
  }
}

TEST(ParserDevice, MegabytesOfLineEndsCostTheirOwnSizeNotFiftyTimesIt) {
  const std::string output = std::string(4 * 1024 * 1024, '\n') + "Grbl 1.1h ['$' for help]\n";
  peak_bytes.store(live_bytes.load());
  const std::size_t before = live_bytes.load();
  auto name = parser::extract_device_name_from_output(std::string_view(output));
  ASSERT_EQ(name, "Grbl 1.1h ['$' for help]");
  // One decoded copy of the input and small change: a string per line would be ~32 bytes each.
  EXPECT_LT(peak_bytes.load() - before, 3 * output.size());
}

}  // namespace
