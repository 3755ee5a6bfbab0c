// For the tests of components that write log entries without a running component manager:
// starts the loggers of CmpLog (the first capture starts them afresh, the last one ends them)
// and reads back the entries of the default logger written while a capture lives. The default
// logger keeps the last 500 entries.
#pragma once

#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace cmplog::testing {

class EntryCapture {
public:
    EntryCapture() {
        std::lock_guard<std::mutex> guard(Lock());
        if (Sessions()++ == 0) {
            Hook(CH_POSTEXIT);  // whatever an earlier test left in the start-up ring goes
            Hook(CH_PREINIT2);
        } else {
            skip_ = All().size();
        }
    }
    ~EntryCapture() {
        std::lock_guard<std::mutex> guard(Lock());
        if (--Sessions() == 0) Hook(CH_POSTEXIT);
    }
    EntryCapture(const EntryCapture&) = delete;
    EntryCapture& operator=(const EntryCapture&) = delete;

    std::vector<LogEntry> entries() const {
        std::vector<LogEntry> list = All();
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(skip_ < list.size() ? skip_ : list.size()));
        return list;
    }

    // Every line written, its continuations joined: "cmp=0x%x class=0x%x err=%u info=%d: <text>\n".
    std::string text() const {
        std::string out;
        for (const Line& line : Lines(entries())) {
            const LogEntry& e = line.entry;
            char head[96];
            snprintf(head, sizeof(head), "cmp=0x%x class=0x%x err=%u info=%d: ", e.CmpId, e.ClassId, e.ErrorId,
                     static_cast<int>(e.InfoId));
            out.append(head);
            out.append(line.text);
            out.push_back('\n');
        }
        return out;
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static int& Sessions() {
        static int sessions = 0;
        return sessions;
    }
    static void Hook(RTS_UI32 hook) {
        static ComponentEntryRecord record = [] {
            ComponentEntryRecord r{};
            CmpLog__Entry(&r);
            return r;
        }();
        record.HookFunction(hook, 0, 0);
    }
    static std::vector<LogEntry> All() { return Entries(STD_LOGGER); }

    size_t skip_ = 0;  // entries that were there before this capture
};

}  // namespace cmplog::testing
