// Random device output, cut into random chunks, framed while commands are tracked at random
// moments. Checks the accounting invariants against a model of the pending queue, and the
// framing itself against the literal implementation beside the tests.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "../cpp/framing_reference.hpp"
#include "grbl/flow.hpp"

namespace {

using emberlink::grbl::flow::FlowControl;
using emberlink::grbl::flow::GrblResponseKind;
using emberlink::grbl::flow::PendingCommand;

void check(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FlowControl flow;
  framing_reference::ReferenceFlow ref;
  std::deque<PendingCommand> model;
  std::int64_t next_op = 0;

  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1: {
        auto bytes = in.ConsumeIntegralInRange<std::size_t>(0, 300);
        std::optional<std::int64_t> op;
        if (in.ConsumeBool()) op = next_op++;
        std::string text = "L" + std::to_string(model.size());
        flow.track_command(bytes, op, text);
        ref.track(bytes, op, text);
        model.push_back({op, text, bytes});
        break;
      }
      case 2:
        flow.flush_notifications();
        break;
      case 3:
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
          flow.reset();
          ref = framing_reference::ReferenceFlow{};
          model.clear();
        }
        break;
      default: {
        // Half of the chunks are raw bytes, half are built from the pieces the framing looks for,
        // so that deep cases are reached without waiting for random bytes to spell them.
        std::string chunk;
        if (in.ConsumeBool()) {
          chunk = in.ConsumeRandomLengthString(96);
        } else {
          static const char* const pieces[] = {"ok", "o", "k", "\r", "\n", "\r\n", "error:", "err", "or:", "1", " ",
                                              "\xc2\xa0", "\xff", "\xe3\x80\x80", "<Idle|MPos:0,0,0>", "[MSG:]"};
          for (int n = in.ConsumeIntegralInRange<int>(0, 24); n > 0; --n) {
            auto i = in.ConsumeIntegralInRange<std::size_t>(0, std::size(pieces));
            if (i == std::size(pieces)) {
              chunk += '\0';
            } else {
              chunk += pieces[i];
            }
          }
        }
        auto got = flow.parse_incoming(chunk);
        auto want = ref.feed(chunk);
        check(got == want, "framing differs from the literal implementation");
        for (const auto& r : got) {
          if (r.kind == GrblResponseKind::Line) {
            check(!r.command.has_value(), "a Line carries a command");
            continue;
          }
          // Exactly one release per answer, oldest first.
          std::optional<PendingCommand> released;
          if (!model.empty()) {
            released = model.front();
            model.pop_front();
          }
          if (r.kind == GrblResponseKind::Ok) {
            check(r.command == released, "an ok released the wrong command");
          } else {
            check(!r.command.has_value(), "an error carries a command");
          }
        }
        break;
      }
    }
    auto pending = flow.pending_queue();
    check(pending.size() == model.size(), "pending count differs from the model");
    std::size_t sum = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      check(pending[i] == model[i], "pending queue differs from the model");
      sum += pending[i].bytes;
    }
    check(flow.buffer_count() == sum, "buffer count is not the sum of the pending bytes");
  }
  return 0;
}
