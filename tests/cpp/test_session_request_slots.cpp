// The request slots on their own: whose request a slot holds, and what the open list keeps.
#include "grbl/session/request_slots.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace session = emberlink::grbl::session;
using session::RequestShared;
using session::RequestSlots;
using Slot = RequestSlots::Slot;

RequestSlots make_slots() {
  auto [tx, rx] = emberlink::runtime::make_channel<session::QueuedCommand>();
  (void)rx;
  return RequestSlots(std::move(tx));
}

std::shared_ptr<RequestShared> request(std::string command) { return std::make_shared<RequestShared>(std::move(command)); }

// A serve that ends must not empty a slot that a later request took over meanwhile: that
// request's answer would then find nobody waiting.
TEST(RequestSlots, ClearingEmptiesOnlyTheSlotOfTheSameRequest) {
  for (const Slot slot : {Slot::Interactive, Slot::Queued}) {
    auto slots = make_slots();
    auto first = request("G0 X1");
    auto second = request("G0 X2");
    slots.fill(slot, first);
    slots.fill(slot, second);
    slots.clear(slot, first);
    EXPECT_EQ(slots.in(slot), second);
    EXPECT_EQ(slots.with_ticket(second->ticket), second);
    EXPECT_EQ(slots.with_ticket(first->ticket), nullptr);
    slots.clear(slot, second);
    EXPECT_EQ(slots.in(slot), nullptr);
    EXPECT_EQ(slots.current(), nullptr);
  }
}

TEST(RequestSlots, TheInteractiveRequestComesFirstAndTicketsFindEitherSlot) {
  auto slots = make_slots();
  auto queued = request("$H");
  auto interactive = request("$G");
  slots.fill(Slot::Queued, queued);
  EXPECT_EQ(slots.current(), queued);
  slots.fill(Slot::Interactive, interactive);
  EXPECT_EQ(slots.current(), interactive);
  EXPECT_EQ(slots.with_ticket(queued->ticket), queued);
  EXPECT_EQ(slots.with_ticket(interactive->ticket), interactive);
}

// Commands issued and never cancelled must not grow the list without bound.
TEST(RequestSlots, OpenListDropsRequestsThatAreGone) {
  auto slots = make_slots();
  for (int i = 0; i < 100; ++i) slots.add_open(request("G0 X" + std::to_string(i)));
  auto live = request("G0 Y1");
  slots.add_open(live);
  auto open = slots.open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open.front().lock(), live);

  slots.mark_taken(live);
  EXPECT_TRUE(slots.open().empty());
}

TEST(RequestSlots, WaitingRequestsIncludeTheOpenListOnlyWhenAsked) {
  struct Case {
    bool with_open;
    std::size_t waiting;  // both slots, plus the live listed request when asked
    std::size_t left_open;
  };
  for (const Case c : {Case{false, 2, 1}, Case{true, 3, 0}}) {
    auto slots = make_slots();
    auto interactive = request("$G");
    auto queued = request("$H");
    auto listed = request("G0 X1");
    slots.fill(Slot::Interactive, interactive);
    slots.fill(Slot::Queued, queued);
    slots.add_open(listed);
    const std::vector<std::shared_ptr<RequestShared>> waiting = slots.take_waiting(c.with_open);
    ASSERT_EQ(waiting.size(), c.waiting) << c.with_open;
    EXPECT_EQ(waiting[0], interactive);
    EXPECT_EQ(waiting[1], queued);
    if (c.with_open) {
      EXPECT_EQ(waiting[2], listed);
    }
    EXPECT_EQ(slots.open().size(), c.left_open) << c.with_open;
    // The slots stay filled: their serving coroutines clear them.
    EXPECT_EQ(slots.current(), interactive);
  }
}

}  // namespace
