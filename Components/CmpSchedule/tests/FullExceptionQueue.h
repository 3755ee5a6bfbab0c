// An exception queue that nobody drains, filled to the last slot, put in place of the scheduler's
// own for as long as the object lives: sends to it are refused as they would be by a queue that
// the exception task has not emptied yet.
#pragma once

#include "CmpScheduleInternal.h"
#include "SysMsgQItf.h"

#include <gtest/gtest.h>

class FullExceptionQueue {
public:
    FullExceptionQueue() {
        RTS_RESULT result = ERR_FAILED;
        queue_ = SysMsgQCreate(sched::kExceptionQueueMessages + 1, sizeof(sched::ExceptionMsg), SYSMSGQ_ORDER_FIFO,
                               &result);
        EXPECT_NE(queue_, RTS_INVALID_HANDLE);
        const sched::ExceptionMsg filler{};
        for (int k = 0; k < 16 && result == ERR_OK; ++k) SysMsgQSend(queue_, &filler, sizeof(filler), 0, 2, &result);
        EXPECT_NE(result, ERR_OK) << "the queue never filled";
        own_ = sched::S().hExceptionQueue.exchange(queue_);
    }
    ~FullExceptionQueue() {
        sched::S().hExceptionQueue.store(own_);
        SysMsgQDelete(queue_);
    }
    FullExceptionQueue(const FullExceptionQueue&) = delete;
    FullExceptionQueue& operator=(const FullExceptionQueue&) = delete;

    // Takes the oldest message: one slot is free again.
    sched::ExceptionMsg Take() {
        sched::ExceptionMsg msg{};
        RTS_RESULT result = ERR_FAILED;
        SysMsgQRecv(queue_, &msg, sizeof(msg), 0, &result);
        return msg;
    }
    // True when a message for that task and code waits in the queue (the others are taken too).
    bool Holds(SchedTask* pTask, RTS_UI32 ulCode) {
        bool found = false;
        for (int k = 0; k <= sched::kExceptionQueueMessages; ++k) {
            RTS_RESULT result = ERR_FAILED;
            sched::ExceptionMsg msg{};
            if (SysMsgQRecv(queue_, &msg, sizeof(msg), 0, &result) != static_cast<RTS_I32>(sizeof(msg))) break;
            found = found || (msg.pSchedTask == pTask && msg.ulCode == ulCode);
        }
        return found;
    }

private:
    RTS_HANDLE queue_ = RTS_INVALID_HANDLE;
    RTS_HANDLE own_ = RTS_INVALID_HANDLE;
};
