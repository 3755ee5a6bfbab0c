// Message queues: capacity (n slots hold n - 1), sizes, first-in-first-out and priority order,
// waiting receives, concurrent senders and receivers.
#include "SysMsgQItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Owns one queue for the length of a test and checks that creating and deleting it succeed.
// Deleting is also expected to work while messages are still held, as some tests leave them
// behind.
class Queue {
public:
    Queue(RTS_I32 slots, RTS_I32 slotSize, RTS_UI32 order = SYSMSGQ_ORDER_FIFO) {
        RTS_RESULT result = ERR_FAILED;
        h = SysMsgQCreate(slots, slotSize, order, &result);
        EXPECT_EQ(result, ERR_OK);
    }
    ~Queue() { EXPECT_EQ(SysMsgQDelete(h), ERR_OK); }

    RTS_RESULT Send(const std::string& text, RTS_I32 priority = 0) {
        RTS_RESULT result = ERR_FAILED;
        RTS_I32 sent = SysMsgQSend(h, text.data(), static_cast<RTS_I32>(text.size()), 0, priority, &result);
        // Ties the two answers together: the full length is returned with ERR_OK and 0 with any
        // failure. An empty message returns 0 either way, so only the result tells these apart.
        EXPECT_EQ(sent, result == ERR_OK ? static_cast<RTS_I32>(text.size()) : 0);
        return result;
    }
    std::string Recv(RTS_RESULT expected = ERR_OK, RTS_UI32 timeout = 0) {
        // Larger than any slot size used with this helper, so ERR_BUFFERSIZE is tested by calling
        // SysMsgQRecv directly.
        char buffer[64];
        RTS_RESULT result = ERR_FAILED;
        RTS_I32 length = SysMsgQRecv(h, buffer, sizeof(buffer), timeout, &result);
        EXPECT_EQ(result, expected);
        return result == ERR_OK ? std::string(buffer, static_cast<size_t>(length)) : std::string();
    }
    RTS_I32 Count() { return SysMsgQGetNumOfMsgs(h, nullptr); }

    SysMsgQHandle h;
};

TEST(SysMsgQ, NSlotsHoldNMinusOneMessages) {
    // With 1 slot the loop sends nothing and the very first message is already refused; with 4
    // slots, three are accepted.
    for (RTS_I32 slots : {1, 2, 4}) {
        Queue q(slots, 8);
        for (RTS_I32 i = 0; i < slots - 1; ++i) EXPECT_EQ(q.Send("m" + std::to_string(i)), ERR_OK) << slots;
        EXPECT_EQ(q.Send("full"), ERR_NO_MORE_ENTRIES) << slots;
        EXPECT_EQ(q.Count(), slots - 1);
    }
}

TEST(SysMsgQ, MessageSizesAgainstSlotAndBuffer) {
    Queue q(3, 8);
    // Nine bytes against a slot of eight. The queue is still empty here, so the full check cannot
    // answer first.
    EXPECT_EQ(q.Send("123456789"), ERR_BUFFERSIZE);
    EXPECT_EQ(q.Send("12345678"), ERR_OK);
    char small[4];
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(SysMsgQRecv(q.h, small, sizeof(small), 0, &result), 8) << "the length of the waiting message";
    EXPECT_EQ(result, ERR_BUFFERSIZE);
    EXPECT_EQ(q.Count(), 1) << "the message stays";
    // A null buffer is accepted because its size is 0; 8 bytes do not fit into 0, so the length
    // comes back and the message stays for the receive below.
    EXPECT_EQ(SysMsgQRecv(q.h, nullptr, 0, 0, &result), 8) << "a size query without a buffer";
    EXPECT_EQ(q.Recv(), "12345678");
    EXPECT_EQ(q.Send(""), ERR_OK) << "an empty message";
    EXPECT_EQ(q.Recv(), "");
}

TEST(SysMsgQ, FirstInFirstOut) {
    Queue q(4, 16);
    for (const char* m : {"one", "three33", "tw"}) ASSERT_EQ(q.Send(m, 9), ERR_OK);
    EXPECT_EQ(q.Recv(), "one");
    // Sent with a lower priority than the others (1 against 9) and still received last, as this
    // order ignores priorities. The receive before it made room: three messages are the limit of 4
    // slots.
    ASSERT_EQ(q.Send("four", 1), ERR_OK);
    EXPECT_EQ(q.Recv(), "three33");
    EXPECT_EQ(q.Recv(), "tw");
    EXPECT_EQ(q.Recv(), "four");
    EXPECT_EQ(q.Recv(ERR_NO_MORE_ENTRIES), "");
}

TEST(SysMsgQ, PriorityOrderKeepsArrivalAmongEquals) {
    Queue q(5, 16, SYSMSGQ_ORDER_PRIORITY);
    ASSERT_EQ(q.Send("p1", 1), ERR_OK);
    ASSERT_EQ(q.Send("p3-first", 3), ERR_OK);
    ASSERT_EQ(q.Send("p2..", 2), ERR_OK);
    ASSERT_EQ(q.Send("p3-2nd", 3), ERR_OK);
    for (const char* expected : {"p3-first", "p3-2nd", "p2..", "p1"}) EXPECT_EQ(q.Recv(), expected);
    // Compared as unsigned, -5 would be a very large number and would stay in front of 0.
    ASSERT_EQ(q.Send("neg", -5), ERR_OK);
    ASSERT_EQ(q.Send("zero", 0), ERR_OK);
    EXPECT_EQ(q.Recv(), "zero") << "signed comparison";
}

TEST(SysMsgQ, ReceiveWaitsOnceForASender) {
    Queue q(3, 16);
    EXPECT_EQ(q.Recv(ERR_NO_MORE_ENTRIES, 0), "") << "time-out 0: no wait";
    auto receiver = std::async(std::launch::async, [&] { return q.Recv(ERR_OK, 10000); });
    // Gives the receiver time to reach its wait. If it is slower than that, it finds the message
    // at once and the test still passes.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(q.Send("late"), ERR_OK);
    EXPECT_EQ(receiver.get(), "late");

    // A set nobody consumed lets the next receive on an empty queue return at once.
    ASSERT_EQ(q.Send("x"), ERR_OK);
    EXPECT_EQ(q.Recv(ERR_OK, 0), "x");
    auto early = std::async(std::launch::async, [&] { return q.Recv(ERR_NO_MORE_ENTRIES, 60000); });
    // Ten seconds lie far below the receive's time-out of 60, so being ready by then shows that
    // the wait ended early and did not time out.
    EXPECT_EQ(early.wait_for(10s), std::future_status::ready);
}

TEST(SysMsgQ, ConcurrentSendersNeverOverfillTheSlots) {
    // Rounds: the queue is emptied, then every sender sends once at the same moment, all racing
    // for the last free slots.
    constexpr RTS_I32 kSlots = 3;
    constexpr int kSenders = 6;
    constexpr int kRounds = 400;
    Queue q(kSlots, 8);
    // Raising round releases all senders together; sent tells the main thread when every one of
    // them has finished its attempt.
    std::atomic<int> round{0}, sent{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            // The length identifies the sender: number 2 sends "ccc". A message mixed from two
            // senders would show letters that do not match its length.
            const std::string message(static_cast<size_t>(1 + s), static_cast<char>('a' + s));
            for (int r = 1; r <= kRounds; ++r) {
                while (round.load() < r) std::this_thread::yield();
                // The result is ignored on purpose: six senders compete for two usable places, so
                // refusals are expected in every round.
                q.Send(message);
                ++sent;
            }
        });
    }
    int overfull = 0, corrupt = 0;
    for (int r = 1; r <= kRounds; ++r) {
        // Must be reset before round is raised; otherwise the increment of a quick sender could be
        // wiped out and the wait below would never end.
        sent = 0;
        round = r;
        while (sent.load() < kSenders) std::this_thread::yield();
        if (q.Count() > kSlots - 1) ++overfull;
        char buffer[8];
        RTS_RESULT result = ERR_FAILED;
        // Empties the queue until a receive fails, so that the next round starts with all places
        // free. For a message of length 3 the expected letter is 'a' + 3 - 1, which is 'c'.
        for (RTS_I32 length = SysMsgQRecv(q.h, buffer, sizeof(buffer), 0, &result); result == ERR_OK;
             length = SysMsgQRecv(q.h, buffer, sizeof(buffer), 0, &result)) {
            // Each sender's message is its letter, as long as its number.
            for (RTS_I32 i = 0; i < length; ++i) corrupt += buffer[i] != 'a' + length - 1 ? 1 : 0;
        }
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(overfull, 0);
    EXPECT_EQ(corrupt, 0);
}

TEST(SysMsgQ, InvalidHandlesAndArguments) {
    RTS_RESULT result = ERR_OK;
    char buffer[4] = {};
    EXPECT_EQ(SysMsgQSend(RTS_INVALID_HANDLE, buffer, 1, 0, 0, &result), 0);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysMsgQRecv(RTS_INVALID_HANDLE, buffer, 4, 0, &result), 0);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysMsgQGetNumOfMsgs(RTS_INVALID_HANDLE, &result), 0);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysMsgQDelete(RTS_INVALID_HANDLE), ERR_PARAMETER);
    // One case for each limit: no slots, a negative number, no slot size, and an area of
    // 0x100000000 bytes, one more than 32 bits can hold.
    for (auto [slots, size] : {std::pair<RTS_I32, RTS_I32>{0, 8}, {-1, 8}, {4, 0}, {0x10000, 0x10000}}) {
        EXPECT_EQ(SysMsgQCreate(slots, size, 0, &result), RTS_INVALID_HANDLE) << slots << "x" << size;
        EXPECT_EQ(result, ERR_PARAMETER);
    }
    Queue q(2, 4);
    // A null message is refused only because its length is above 0.
    EXPECT_EQ(SysMsgQSend(q.h, nullptr, 2, 0, 0, &result), 0);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysMsgQSend(q.h, buffer, -1, 0, 0, &result), 0);
    EXPECT_EQ(result, ERR_PARAMETER);
}

}  // namespace
