/*
 * Tests the logger through its public functions: the start-up ring that takes entries before
 * Start(), filters, splitting of long texts, reading the ring, the logger list, the entry event,
 * concurrent writers and the calls of application code. The cases run on the LogTest fixture:
 * Start() brings the loggers up with an optional configuration text, Create() adds a logger, and
 * Entries(), Texts() and Count() read back what was stored. What is logged before Start() is part
 * of some cases, so the order of the two matters there. Static and global variables carry results
 * out of event callbacks, which cannot capture anything.
 */
#include "LogTestSupport.h"

#include "SysTimeRtcItf.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace logtest;

namespace {

// Early entries: indexes of the "early <n>" texts, in the order the logger shows them.
std::vector<int> EarlyRun(const std::vector<std::string>& texts) {
    std::vector<int> run;
    for (const std::string& t : texts) {
        // rfind with position 0 matches only at the start of the text, so entries that merely
        // contain "early " are passed over. "early 12" gives substr(6) = "12" and so 12; stoi
        // throws when no digits follow the blank.
        if (t.rfind("early ", 0) == 0) run.push_back(std::stoi(t.substr(6)));
    }
    return run;
}

// An empty run or one with a single index counts as consecutive, because the loop starts at the
// second element. Callers therefore check the size or emptiness of the run themselves.
bool Consecutive(const std::vector<int>& run) {
    for (size_t i = 1; i < run.size(); ++i) {
        if (run[i] != run[i - 1] + 1) return false;
    }
    return true;
}

TEST_F(LogTest, EntriesWrittenBeforeTheLoggersExistComeFirstInPlcLog) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(LogAdd(STD_LOGGER, 0x7001, LOG_WARNING, ERR_FAILED, i, "early %d", i), ERR_OK);
    // Through a component filter too: kept, not lost.
    EXPECT_EQ(LogAdd2(LogComponentFilter{STD_LOGGER, 0x7002, 0, 0}, LOG_ERROR, ERR_OK, 0, "filtered early"), ERR_OK);
    // The two clock readings bracket Start(), so the common timestamp of the early entries can be
    // checked as a range without knowing the exact moment.
    RTS_UI64 before = 0, after = 0;
    SysTimeRtcHighResGet(&before);
    ASSERT_EQ(Start(), ERR_OK);
    SysTimeRtcHighResGet(&after);

    std::vector<LogEntry> entries = Entries();
    ASSERT_GE(entries.size(), 3u);
    // The loop index ties the checks together: entry i must carry the text "early i" and InfoId i,
    // which shows both that the order was kept and that no field was mixed up between entries.
    for (int i = 0; i < 3; ++i) {
        const LogEntry& e = entries[static_cast<size_t>(i)];
        EXPECT_EQ(std::string(e.InfoText), "early " + std::to_string(i));
        EXPECT_EQ(e.CmpId, 0x7001u);
        EXPECT_EQ(e.ClassId, static_cast<RTS_UI32>(LOG_WARNING));
        EXPECT_EQ(e.ErrorId, ERR_FAILED);
        EXPECT_EQ(e.InfoId, static_cast<RTS_UI32>(i));
        // Stamped with the moment "PlcLog" was created (UTC milliseconds).
        EXPECT_GE(e.Timestamp, before);
        EXPECT_LE(e.Timestamp, after);
        // One shared stamp is expected for the early entries, even though they were written by
        // separate calls: the time is that of the logger's creation, not of the LogAdd call.
        EXPECT_EQ(e.Timestamp, entries[0].Timestamp);
    }
    EXPECT_STREQ(entries[3].InfoText, "filtered early");
    EXPECT_EQ(entries[3].CmpId, 0x7002u);
    // After the end, writing goes to the start-up ring again, and the next start shows it.
    Exit();
    LogAdd(STD_LOGGER, 0x7001, LOG_INFO, ERR_OK, 0, "after the end");
    ASSERT_EQ(Start(), ERR_OK);
    auto texts = Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "after the end");
    // The new start must show only what was written since the last end. If the start-up ring were
    // not emptied when its entries were taken over, "early 0" would turn up again here.
    EXPECT_EQ(Count("early 0"), 0u);
}

TEST_F(LogTest, AfterTheStartupRingWrapsTheLast500EntriesAreShownInOrder) {
    // 650 entries into a ring of 500 overwrite at least the first 150, so the oldest index that
    // can survive is 150. Fewer than 500 entries would never wrap the ring and would leave the
    // order after a wrap untested.
    for (int i = 0; i < 650; ++i) LogAdd(STD_LOGGER, 0x7001, LOG_INFO, ERR_OK, 0, "early %d", i);
    ASSERT_EQ(Start(), ERR_OK);
    auto texts = Texts();
    std::vector<int> run = EarlyRun(texts);
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(texts[0].rfind("early ", 0), 0u) << "the oldest shown entry is an early one";
    EXPECT_TRUE(Consecutive(run));
    EXPECT_EQ(run.back(), 649);
    // The ring holds the last 500 entries: the early ones but for the few the start wrote after them.
    EXPECT_EQ(run.front() + static_cast<int>(run.size()), 650);
    // Leaves room for up to 100 entries of the start itself. If the start wrote 20, the run would
    // be 170 to 649: 480 entries, and 170 + 480 = 650.
    EXPECT_GE(run.size(), 400u);
}

TEST_F(LogTest, ComponentFiltersPassWarningsAndErrorsButNotDebugByDefault) {
    // Three components, three situations: CmpSettings has a configured filter, CmpEventMgr a
    // configured mask, and CmpMemPool nothing, so it shows the defaults.
    ASSERT_EQ(Start("[CmpLog]\nCmpSettings.Filter=0xFFFFFFFF\nCmpEventMgr.Mask=0x2\n"), ERR_OK);
    EXPECT_EQ(LogAdd(STD_LOGGER, 0x7001, LOG_DEBUG, ERR_OK, 0, "plain debug"), ERR_OK);
    EXPECT_EQ(Count("plain debug"), 1u) << "PlcLog's own filter 0x1003F takes LOG_DEBUG";

    RTS_RESULT result = ERR_FAILED;
    LogComponentFilter mempool = LogGetFilter2(STD_LOGGER, CMPID_CmpMemPool, &result);
    EXPECT_EQ(result, ERR_OK);
    // The default differs from the logger's own 0x1003F in bit 0x10 alone, and that is the bit of
    // LOG_DEBUG: plain debug entries pass the logger, while those through a default component
    // filter do not.
    EXPECT_EQ(mempool.Filter, 0x1002Fu);
    EXPECT_EQ(mempool.Mask, 0x7FFFFFFFu);
    // Asking for the filter is what writes this hint, because the component's filter is narrower
    // than the logger's. It tells the user which setting to add.
    EXPECT_EQ(Count("Component <CmpMemPool> could log more info with additional setting [CmpLog] CmpMemPool.Filter=0xFFFFFFFF!"), 1u);
    LogComponentFilter settings = LogGetFilter2(STD_LOGGER, CMPID_CmpSettings, &result);
    EXPECT_EQ(settings.Filter, 0xFFFFFFFFu);
    EXPECT_EQ(Count("Component <CmpSettings>"), 0u) << "no hint for a filter at least as wide as the logger's";

    // One write through a component filter and whether it must end up in the log. A mask of 0 is
    // not tested against the filter's mask, which is why the first four cases depend on the class
    // alone.
    struct Case {
        LogComponentFilter filter;
        RTS_I32 classId;
        RTS_UI32 mask;
        const char* text;
        bool stored;
    };
    // With mask 0x2, an entry of mask 0x1 has no bit in common (0x1 & 0x2 = 0) and is dropped,
    // while 0x2 passes. LOG_EXCEPTION is stored in spite of the mask.
    LogComponentFilter eventMgr = LogGetFilter2(STD_LOGGER, CMPID_CmpEventMgr, &result);
    const Case cases[] = {
        {mempool, LOG_DEBUG, 0, "filtered debug", false},
        {mempool, LOG_ERROR, 0, "filtered error", true},
        {mempool, LOG_INFO, 0, "filtered info", true},
        {settings, LOG_DEBUG, 0, "configured debug", true},
        {eventMgr, LOG_INFO, 0x1, "outside the mask", false},
        {eventMgr, LOG_INFO, 0x2, "inside the mask", true},
        {eventMgr, LOG_EXCEPTION, 0x1, "exception outside the mask", true},
    };
    for (const Case& c : cases) {
        // The call answers ERR_OK for a filtered entry too, so the return value cannot tell
        // whether it was stored; only the count on the next line does.
        EXPECT_EQ(LogAdd3(c.filter, c.classId, c.mask, ERR_OK, 0, "%s", c.text), ERR_OK) << c.text;
        EXPECT_EQ(Count(c.text), c.stored ? 1u : 0u) << c.text;
    }
    // The variant without a mask argument must apply the same class filter, and likewise report
    // success for an entry it drops.
    EXPECT_EQ(LogAdd2(mempool, LOG_DEBUG, ERR_OK, 0, "second debug"), ERR_OK);
    EXPECT_EQ(Count("second debug"), 0u);
    auto stored = Entries();
    auto error = std::find_if(stored.begin(), stored.end(), [](auto& e) { return strcmp(e.InfoText, "filtered error") == 0; });
    ASSERT_NE(error, stored.end());
    // LogAdd3 gets no component id of its own; the id in the entry comes from the filter that
    // LogGetFilter2 filled in.
    EXPECT_EQ(error->CmpId, CMPID_CmpMemPool);

    // With an unknown logger the returned filter has no class bit set, and the reason is reported
    // through the result only.
    LogComponentFilter invalid = LogGetFilter2(RTS_INVALID_HANDLE, CMPID_CmpMemPool, &result);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(invalid.Filter, 0u);
}

// The lines the entries from first on hold, their continuations joined.
std::vector<cmplog::testing::Line> LinesFrom(const std::vector<LogEntry>& entries, size_t first) {
    // first must not be greater than entries.size(); equal to it gives an empty range. Tests pass
    // the entry count from before a write, so that only the lines of that write are looked at.
    return cmplog::testing::Lines(std::vector<LogEntry>(entries.begin() + static_cast<std::ptrdiff_t>(first),
                                                        entries.end()));
}

// A text longer than an entry holds is written whole, in entries in a row: broken after the last
// blank that fits, or where there is none after the field's last character, but never inside a
// character of several bytes. Before the loggers exist the same holds in the start-up ring.
TEST_F(LogTest, ALongTextIsWrittenWholeInEntriesInARow) {
    // An entry holds 127 bytes. Up to and including the blank after "protect" the text takes 125,
    // and "the" would bring it to 128, so the break falls before "the". The second entry starts
    // with "... " to mark the continuation.
    const std::string advice =
        "Webserver serves unencrypted HTTP on port 8080; set SECURITY.CommunicationMode to REDIRECT_HTTP_TO_HTTPS "
        "or HTTPS to protect the visualisation traffic";
    LogAdd(STD_LOGGER, 0x7001, LOG_WARNING, ERR_OK, 3, "%s", advice.c_str());
    ASSERT_EQ(Start(), ERR_OK);
    std::vector<LogEntry> entries = Entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_STREQ(entries[0].InfoText,
                 "Webserver serves unencrypted HTTP on port 8080; set SECURITY.CommunicationMode to "
                 "REDIRECT_HTTP_TO_HTTPS or HTTPS to protect ");
    EXPECT_STREQ(entries[1].InfoText, "... the visualisation traffic");
    // A continuation repeats the component, class and info id of the entry it continues, so it can
    // be filtered and attributed by itself.
    EXPECT_EQ(entries[1].CmpId, 0x7001u);
    EXPECT_EQ(entries[1].ClassId, static_cast<RTS_UI32>(LOG_WARNING));
    EXPECT_EQ(entries[1].InfoId, 3u);
    // Joining must give back the original text exactly, without the "... " markers and without a
    // lost or doubled blank at the break.
    EXPECT_EQ(LinesFrom(entries, 0).front().text, advice);

    std::string words;
    // Stops at 606 characters: ten words of 6 with their blank, then 78 of 7. Without the final
    // blank 605 remain, which end in "word87".
    for (int i = 0; words.size() < 600; ++i) words += "word" + std::to_string(i) + " ";
    words.pop_back();
    // The expected entry counts follow from 127 bytes for the first entry and 123 for a
    // continuation, whose "... " takes 4. 300 characters without a blank need 127 + 123 + 50, so 3
    // entries. The words break at 123, then four times at 119, and the last 6 characters make the
    // sixth entry.
    struct Case {
        const char* what;
        std::string text;
        size_t entries;
    };
    const Case cases[] = {
        {"fits exactly", std::string(127, 'x'), 1},
        {"no blank at all", std::string(300, 'y'), 3},
        {"many words", words, 6},
        // A two-byte character across the place of a hard break moves to the next entry whole.
        {"a character of two bytes", std::string(126, 'u') + "\xC3\xBC" + std::string(20, 'v'), 2},
    };
    for (const Case& c : cases) {
        // Taken anew for each case, since the entries of the earlier cases stay in the log and
        // only the difference belongs to this write.
        const size_t before = Entries().size();
        LogAdd(STD_LOGGER, 0x7002, LOG_ERROR, ERR_FAILED, 9, "%s", c.text.c_str());
        entries = Entries();
        ASSERT_EQ(entries.size() - before, c.entries) << c.what;
        const auto lines = LinesFrom(entries, before);
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].text, c.text) << c.what;
        for (size_t i = before; i < entries.size(); ++i) {
            EXPECT_LE(strlen(entries[i].InfoText), 127u) << c.what;
            // The last entry of a text may be short; those before it must be at least half full,
            // so a blank near the start of an entry must not be used as the break.
            if (i + 1 < entries.size()) {
                EXPECT_GE(strlen(entries[i].InfoText), 64u) << c.what << ": half full at least";
            }
        }
    }
    // Looks at the last case of the table, so the two-byte case has to stay last. Its first entry
    // ends after 126 bytes, because byte 127 would be the first half of the character.
    EXPECT_STREQ(Entries().back().InfoText, "... \xC3\xBCvvvvvvvvvvvvvvvvvvvv");

    // Past the longest text an entry is written for, the rest is dropped, and the entry says so.
    const size_t before = Entries().size();
    LogAdd(STD_LOGGER, 0x7003, LOG_INFO, ERR_OK, 0, "%s", std::string(5000, 'z').c_str());
    entries = Entries();
    // The first entry takes 127 bytes, and the rest is divided by 123, with + 122 rounding up. For
    // 300 bytes the same formula gives (300 - 127 + 122) / 123 + 1 = 3, as in the case without
    // blanks above.
    EXPECT_EQ(entries.size() - before, (LOG_TEXT_MAX - 127 + 122) / 123 + 1);
    const std::string cut = LinesFrom(entries, before).front().text;
    // The 25 characters of the notice count towards the limit: they replace the end of the text
    // rather than being added behind it.
    EXPECT_EQ(cut.size(), LOG_TEXT_MAX);
    EXPECT_EQ(cut.substr(cut.size() - 25), " [the rest is not logged]");
}

TEST_F(LogTest, TimeRelEntriesCarryTheDifferenceInTheirFirstEntry) {
    ASSERT_EQ(Start(), ERR_OK);
    RTS_HANDLE h = Create("Rel", 5);
    LogAdd(h, 0x7001, LOG_TIMEREL, ERR_OK, 0, "first");
    LogAdd(h, 0x7001, LOG_INFO, ERR_OK, 0, "plain");
    LogAdd(h, 0x7001, LOG_TIMEREL, ERR_OK, 0, "second %d", 2);
    auto entries = Entries(h);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_STREQ(entries[0].InfoText, "<TimeRel>0</TimeRel> first") << "the first entry of an empty ring";
    // The difference is taken to the entry directly before, here the LOG_INFO one, not to the last
    // LOG_TIMEREL entry. Subtracting the low 32 bits unsigned keeps it right across a wrap:
    // 0x00000005 - 0xFFFFFFFB gives 10.
    const long diff = static_cast<long>(static_cast<RTS_I32>(static_cast<RTS_UI32>(entries[2].Timestamp) -
                                                             static_cast<RTS_UI32>(entries[1].Timestamp)));
    EXPECT_EQ(std::string(entries[2].InfoText), "<TimeRel>" + std::to_string(diff) + "</TimeRel> second 2");

    // With the prefix of at least 21 characters this makes 171 or more, too long for one entry but
    // not for two. With the three entries already there, the ring of 5 is exactly full and nothing
    // is overwritten.
    const std::string longer(150, 'w');
    LogAdd(h, 0x7001, LOG_TIMEREL, ERR_OK, 0, "%s", longer.c_str());
    entries = Entries(h);
    ASSERT_EQ(entries.size(), 5u);
    const std::string first = entries[3].InfoText;
    ASSERT_EQ(first.rfind("<TimeRel>", 0), 0u) << first;
    // The only blank is the one that ends the prefix. Breaking there would leave the entry nearly
    // empty, so it is filled to its last byte instead.
    EXPECT_EQ(first.size(), 127u);
    // 11 is the length of "</TimeRel> ", so the comparison starts at the first character of the
    // caller's text.
    EXPECT_EQ(LinesFrom(entries, 3).front().text.substr(first.find("</TimeRel> ") + 11), longer);
    EXPECT_EQ(LogDelete(h), ERR_OK);
}

TEST_F(LogTest, ASmallRingKeepsTheNewestEntriesAndTheReadersWalkIt) {
    ASSERT_EQ(Start(), ERR_OK);
    // Three slots for five entries: 1, 2 and 3 go to slots 0, 1 and 2, then 4 and 5 overwrite
    // slots 0 and 1. The oldest entry is then in slot 2, which the slot numbers below rely on.
    RTS_HANDLE h = Create("Small", 3);
    RTS_RESULT result = ERR_FAILED;
    LogEntry entry{};
    EXPECT_EQ(LogGetFirstEntry(h, &entry, &result), -1);
    EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(LogAdd(h, 0x7001, LOG_INFO, ERR_OK, i, "entry %d", i), ERR_OK);

    // The return value is the slot of the entry read and serves as the position for
    // LogGetNextEntry. Walking on from slot 2 wraps to 0 and then 1, where the newest entry ends
    // the walk with -1.
    RTS_I32 slot = LogGetFirstEntry(h, &entry, &result);
    EXPECT_STREQ(entry.InfoText, "entry 3");
    slot = LogGetNextEntry(h, slot, &entry, &result);
    EXPECT_STREQ(entry.InfoText, "entry 4");
    slot = LogGetNextEntry(h, slot, &entry, &result);
    EXPECT_STREQ(entry.InfoText, "entry 5");
    EXPECT_EQ(LogGetNextEntry(h, slot, &entry, &result), -1);
    EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);

    // The index counts from the oldest entry, but the return value is a slot: index 1 is "entry
    // 4", which lies in slot 0. The 0 is thus a position and not a status.
    EXPECT_EQ(LogGetEntryByIndex(h, 1, &entry, &result), 0);
    EXPECT_STREQ(entry.InfoText, "entry 4");
    EXPECT_EQ(LogGetEntryByIndex(h, 3, &entry, &result), -1);
    EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
    // Queue positions: a negative slot means the oldest; the newest answers "no more".
    EXPECT_EQ(LogGetEntryByQueueIndex(h, -1, &entry, &result), 0);
    EXPECT_STREQ(entry.InfoText, "entry 3");
    EXPECT_EQ(LogGetEntryByQueueIndex(h, 1, &entry, &result), -1);
    EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
    // The entry is filled in although the call returned -1: here -1 means that no entry follows,
    // not that none was read. A reader that stops before using the entry would miss the newest
    // one.
    EXPECT_STREQ(entry.InfoText, "entry 5");
    EXPECT_EQ(LogGetEntryByQueueIndex(h, 3, &entry, &result), -1);
    EXPECT_EQ(result, ERR_PARAMETER);
    // This reader takes the raw slot number, regardless of age: slot 2 still holds "entry 3", the
    // oldest. Slot 3 is outside the ring.
    EXPECT_EQ(LogGetEntry(h, 2, &entry), ERR_OK);
    EXPECT_STREQ(entry.InfoText, "entry 3");
    EXPECT_EQ(LogGetEntry(h, 3, &entry), ERR_PARAMETER);
    EXPECT_EQ(LogGetEntry(h, 0, nullptr), ERR_PARAMETER);

    // Options handed out live cannot make the logger write past its ring.
    LogOptions* options = nullptr;
    // The pointer leads to the options the logger itself works with, so the assignment below
    // changes them under it.
    ASSERT_EQ(LogGetOptions(h, &options), ERR_OK);
    options->MaxEntries = 1000;
    for (int i = 6; i <= 10; ++i) LogAdd(h, 0x7001, LOG_INFO, ERR_OK, i, "entry %d", i);
    EXPECT_EQ(Texts(h), (std::vector<std::string>{"entry 8", "entry 9", "entry 10"}));

    // A logger without slots can be created, opened to calls and deleted, but both writing and
    // reading answer ERR_NO_MEMORY rather than "no more entries".
    RTS_HANDLE ringless = Create("NoRing", 0);
    EXPECT_EQ(LogAdd(ringless, 0x7001, LOG_INFO, ERR_OK, 0, "x"), ERR_NO_MEMORY);
    EXPECT_EQ(LogGetFirstEntry(ringless, &entry, &result), -1);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    EXPECT_EQ(LogDelete(ringless), ERR_OK);
    EXPECT_EQ(LogDelete(h), ERR_OK);
}

TEST_F(LogTest, LoggerListOptionsAndHandles) {
    ASSERT_EQ(Start(), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE standard = LogOpen("PlcLog", &result);
    ASSERT_EQ(result, ERR_OK);
    // The empty name stands for the default logger, and the list starts with it too.
    EXPECT_EQ(LogOpen("", &result), standard);
    EXPECT_EQ(LogGetFirstLogger(&result), standard);
    EXPECT_EQ(LogGetNextLogger(standard, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    RTS_HANDLE mine = Create("Mine", 10);
    EXPECT_EQ(LogGetNextLogger(standard, &result), mine);
    EXPECT_EQ(Create("Mine", 99), mine) << "an existing name gives the existing logger";
    EXPECT_EQ(LogOpen("Mine", &result), mine);
    EXPECT_EQ(LogOpen("Nobody", &result), RTS_INVALID_HANDLE);
    // An unknown name and a null name are told apart: ERR_FAILED for the first, ERR_PARAMETER for
    // the second.
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(LogOpen(nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);

    // Room for three characters and the terminator. The name is cut to "Plc" and still terminated,
    // while ERR_BUFFERSIZE reports the cut.
    char name[4];
    EXPECT_EQ(LogGetName(standard, name, sizeof(name)), ERR_BUFFERSIZE);
    EXPECT_STREQ(name, "Plc");

    // PlcLog cannot be disabled; another logger can, and refuses entries then.
    EXPECT_EQ(LogDisable(STD_LOGGER), ERR_FAILED);
    EXPECT_EQ(LogDisable(mine), ERR_OK);
    EXPECT_EQ(LogAdd(mine, 0x7001, LOG_INFO, ERR_OK, 0, "refused"), ERR_FAILED);
    EXPECT_EQ(LogEnable(mine), ERR_OK);
    EXPECT_EQ(LogSetFilter(mine, LOG_ERROR), ERR_OK);
    EXPECT_EQ(LogGetFilter(mine), static_cast<RTS_UI32>(LOG_ERROR));
    // The two refusals differ: a disabled logger answers ERR_FAILED, an entry whose class is not
    // in the filter ERR_PARAMETER.
    EXPECT_EQ(LogAdd(mine, 0x7001, LOG_INFO, ERR_OK, 0, "wrong class"), ERR_PARAMETER);
    EXPECT_EQ(LogAdd(mine, 0x7001, LOG_ERROR, ERR_OK, 0, "stored"), ERR_OK);
    EXPECT_EQ(Texts(mine), (std::vector<std::string>{"stored"}));

    // A deleted logger's handle, and handles that never were loggers, are refused.
    EXPECT_EQ(LogDelete(mine), ERR_OK);
    // A readable record that no create call ever registered. Handles have to be checked against
    // the known loggers; the mere fact that the memory can be read must not be enough.
    LoggerRecord stranger{};
    for (RTS_HANDLE bad : {mine, static_cast<RTS_HANDLE>(&stranger), RTS_INVALID_HANDLE}) {
        EXPECT_EQ(LogAdd(bad, 0x7001, LOG_ERROR, ERR_OK, 0, "x"), ERR_PARAMETER);
        EXPECT_EQ(LogDelete(bad), ERR_PARAMETER);
        EXPECT_EQ(LogEnable(bad), ERR_PARAMETER);
        EXPECT_EQ(LogGetFilter(bad), 0u);
        LogOptions* options = nullptr;
        EXPECT_EQ(LogGetOptions(bad, &options), ERR_PARAMETER);
    }
    // Closing does not remove the logger: the delete of the default logger further down still
    // finds it. That delete stays at the end, because the calls before it need the default logger.
    EXPECT_EQ(LogClose(standard), ERR_OK);
    EXPECT_EQ(LogClose(RTS_INVALID_HANDLE), ERR_PARAMETER);

    // Deleting the default logger leaves handle 0 without a logger, not on a returned record.
    EXPECT_EQ(LogDelete(STD_LOGGER), ERR_OK);
    EXPECT_EQ(LogAdd(STD_LOGGER, 0x7001, LOG_ERROR, ERR_OK, 0, "nobody"), ERR_PARAMETER);
    EXPECT_EQ(LogGetFirstLogger(&result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(LogTest, AUserNotificationIsHandedOutOnceAndGoesWithItsSlot) {
    ASSERT_EQ(Start(), ERR_OK);
    RTS_HANDLE h = Create("Notify", 3);
    LogEntry* entry = nullptr;
    EXPECT_EQ(LogGetUserNotify(&entry), ERR_NO_OBJECT);
    EXPECT_EQ(LogGetUserNotify(nullptr), ERR_PARAMETER);
    LogAdd(h, 0x7001, LOG_INFO | LOG_USER_NOTIFY, ERR_OK, 0, "look at me");
    // The call hands out a pointer to the entry instead of filling a caller's buffer, and it takes
    // the notification off the pending ones, so the same call right after it finds nothing.
    ASSERT_EQ(LogGetUserNotify(&entry), ERR_OK);
    EXPECT_STREQ(entry->InfoText, "look at me");
    EXPECT_EQ(LogGetUserNotify(&entry), ERR_NO_OBJECT);

    LogAdd(h, 0x7001, LOG_INFO | LOG_USER_NOTIFY, ERR_OK, 0, "overwritten");
    // "look at me" is in slot 0 and "overwritten" in slot 1, so the fillers go to slots 2, 0 and
    // 1. It takes the third one to overwrite the pending notification.
    for (int i = 0; i < 3; ++i) LogAdd(h, 0x7001, LOG_INFO, ERR_OK, 0, "filler");
    EXPECT_EQ(LogGetUserNotify(&entry), ERR_NO_OBJECT);

    // Refused by the class filter, the notification still reaches the user.
    LogSetFilter(h, LOG_ERROR);
    // The caller still gets the refusal of the filter, and the entry handed out below keeps its
    // text and info id.
    EXPECT_EQ(LogAdd(h, 0x7001, LOG_INFO | LOG_USER_NOTIFY, ERR_OK, 4, "refused but shown"), ERR_PARAMETER);
    ASSERT_EQ(LogGetUserNotify(&entry), ERR_OK);
    EXPECT_STREQ(entry->InfoText, "refused but shown");
    EXPECT_EQ(entry->InfoId, 4u);
    EXPECT_EQ(LogDelete(h), ERR_OK);
}

TEST_F(LogTest, ConfiguredLoggersTakeTheirSettingsAndTheDefaultLoggerGrowsInOrder) {
    // More than the start-up ring holds: the grown ring must keep the wrapped entries in order.
    for (int i = 0; i < 520; ++i) LogAdd(STD_LOGGER, 0x7001, LOG_INFO, ERR_OK, 0, "early %d", i);
    // Logger.0 renames and enlarges the default logger, Logger.1 adds a second one, and Logger.3
    // comes after a missing number 2.
    ASSERT_EQ(Start("[CmpLog]\n"
                    "Logger.0.Name=MainLog\n"
                    "Logger.0.MaxEntries=600\n"
                    "Logger.1.Name=Second\n"
                    "Logger.1.Filter=0x7\n"
                    "Logger.1.Type=0x24\n"
                    "Logger.1.MaxEntries=20\n"
                    "Logger.3.Name=NotRead\n"),
              ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE main = LogOpen("MainLog", &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(LogOpen("PlcLog", &result), main) << "PlcLog always names the first logger";
    EXPECT_EQ(LogOpen("", &result), main);
    EXPECT_EQ(LogOpen("NotRead", &result), RTS_INVALID_HANDLE) << "the numbering stops at the first gap";
    LogOptions* options = nullptr;
    ASSERT_EQ(LogGetOptions(STD_LOGGER, &options), ERR_OK);
    EXPECT_STREQ(options->Name, "MainLog");
    EXPECT_EQ(options->MaxEntries, 600u);

    auto texts = Texts();
    std::vector<int> run = EarlyRun(texts);
    EXPECT_EQ(texts[0].rfind("early ", 0), 0u);
    EXPECT_TRUE(Consecutive(run));
    EXPECT_EQ(run.back(), 519);
    // The indexes must run without a gap up to 519, so the first index plus the count is 520.
    // Copying the wrapped ring slot by slot into the larger one would put the newest entries
    // before the oldest.
    EXPECT_EQ(run.front() + static_cast<int>(run.size()), 520);
    EXPECT_GE(run.size(), 400u);
    // The ring now holds 600 entries.
    const size_t before = Entries().size();
    for (int i = 0; i < 100; ++i) LogAdd(STD_LOGGER, 0x7001, LOG_INFO, ERR_OK, 0, "late %d", i);
    // Depending on how much the start wrote, 100 more entries may or may not fill the 600 slots,
    // hence the minimum of both.
    EXPECT_EQ(Entries().size(), std::min<size_t>(600, before + 100));
    EXPECT_EQ(Count("<MaxEntries>600</MaxEntries>"), 1u);

    RTS_HANDLE second = LogOpen("Second", &result);
    ASSERT_EQ(result, ERR_OK);
    // A configured logger begins with its own settings as ten entries. Filter, type and size come
    // from the configuration; the file count and size were not configured and show their defaults.
    EXPECT_EQ(Texts(second), (std::vector<std::string>{"<logoptions>", "<bEnable>1</bEnable>", "<type>normal</type>",
                                                        "<timestamp>milliseconds</timestamp>",
                                                        "<disableable>1</disableable>", "<Filter>0x00000007<Filter>",
                                                        "<MaxEntries>20</MaxEntries>", "<MaxFiles>3</MaxFiles>",
                                                        "<MaxFileSize>100000</MaxFileSize>", "</logoptions>"}));
    EXPECT_EQ(LogGetFilter(second), 7u);
    // A smaller configured size keeps the larger ring: 30 entries all stay.
    for (int i = 0; i < 30; ++i) LogAdd(second, 0x7001, LOG_INFO, ERR_OK, 0, "item %d", i);
    // Together with the ten settings entries the logger now holds at least 40, twice the 20 that
    // were configured.
    EXPECT_EQ(Count("item", second), 30u);
}

// The event takes a plain function as callback, so what it saw is passed to the test through these
// two globals.
std::string g_eventText;
RTS_HANDLE g_eventLogger = RTS_INVALID_HANDLE;
void OnEntry(EventParameter* p) {
    auto* param = static_cast<EVTPARAM_LogAdd*>(p->pParameter);
    char text[64];
    va_list args;
    // The argument list belongs to the logger, and reading it uses it up. Working on a copy leaves
    // the original usable after the callback; every va_copy needs its va_end.
    va_copy(args, *param->pArgs);
    vsnprintf(text, sizeof(text), param->pszInfo, args);
    va_end(args);
    g_eventText = std::to_string(param->CmpId) + "/" + std::to_string(param->InfoId) + ":" + text;
    g_eventLogger = param->hLogger;
}

TEST_F(LogTest, EveryStoredEntryIsAnnouncedWithItsFormatAndArguments) {
    ASSERT_EQ(Start(), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE event = EventOpen(EVT_LogAdd, CMPID_CmpLog, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(event, OnEntry, 0), ERR_OK);
    // The filter admits LOG_ERROR only, so the second write below is refused and must not reach
    // the callback.
    RTS_HANDLE h = Create("Announced", 5, LT_TIMESTAMP_MS, LOG_ERROR);
    LogAdd(h, 0x7001, LOG_ERROR, ERR_OK, 9, "%d-%s", 5, "x");
    // OnEntry builds component/info id:text, which gives "28673/9:5-x" here. The text is right
    // only if the format and its arguments arrive together.
    EXPECT_EQ(g_eventText, std::to_string(0x7001) + "/9:5-x");
    EXPECT_EQ(g_eventLogger, h);
    // Without clearing, the text of the first entry would still be there and the check for "no
    // announcement" would fail.
    g_eventText.clear();
    LogAdd(h, 0x7001, LOG_INFO, ERR_OK, 9, "refused");
    EXPECT_EQ(g_eventText, "") << "only stored entries are announced";
    // The registration would otherwise outlast this case, and entries of later ones would go on
    // calling OnEntry.
    EventUnregisterCallbackFunction(event, OnEntry);
    LogDelete(h);
}

TEST_F(LogTest, WritersOnManyThreadsLoseNoEntry) {
    ASSERT_EQ(Start(), ERR_OK);
    constexpr int kThreads = 4, kPerThread = 2000;
    // Ten slots more than the 8000 entries written, so the ring never wraps and a missing entry
    // can only be one that was lost.
    RTS_HANDLE h = Create("Busy", kThreads * kPerThread + 10);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([h, t] {
            for (int i = 0; i < kPerThread; ++i) LogAdd(h, 0x7001, LOG_INFO, ERR_OK, t, "%d:%d", t, i);
        });
    }
    for (std::thread& w : writers) w.join();
    std::vector<int> next(kThreads, 0);
    size_t total = 0;
    for (const LogEntry& e : Entries(h)) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(e.InfoText, "%d:%d", &t, &i), 2);
        // The thread number is stored twice, in the text and as InfoId. A mismatch would mean that
        // fields of two writers got mixed, and the assert also stops before a wrong number is used
        // as an index.
        ASSERT_EQ(static_cast<RTS_UI32>(t), e.InfoId);
        // Threads may interleave in any way, but the entries of one thread must appear in the
        // order it wrote them. next holds the index expected from each thread.
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << "thread " << t;
        ++total;
    }
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kPerThread));
    LogDelete(h);
}

TEST_F(LogTest, IecFunctionsUseTheirRecords) {
    ASSERT_EQ(Start(), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    LogIecOptions iecOptions{"IecLog", 1, LT_TIMESTAMP_RTC, 0xFFFFFFFF, 10, 0, 0};
    // The application calls take one struct that holds the inputs and, in a field named like the
    // function, the return value. The tests preset that field with a different value where they
    // can, so that the expected one must come from the call.
    logcreate_struct create{&iecOptions, &result, nullptr};
    logcreate(&create);
    ASSERT_EQ(result, ERR_OK);
    // Application code holds an id; the runtime's own code reads the logger by its record.
    const RTS_HANDLE native = LogOpen("IecLog", &result);
    ASSERT_NE(native, create.LogCreate);

    // logadd: the text goes in verbatim, also with "%" in it; an unterminated field ends with the
    // field, written whole.
    logadd_struct add{};
    add.hLog = create.LogCreate;
    // The field is filled with a pattern to show that its content has no influence on the entry.
    memset(add.Unread, 0x55, sizeof(add.Unread));
    add.ClassId = LOG_WARNING;
    add.ErrorId = 3;
    add.InfoId = 4;
    strcpy(add.Info, "100% %s %n done");
    logadd(&add);
    EXPECT_EQ(add.LogAdd, ERR_OK);
    // Fills the text field to its last byte and leaves no terminator, so the length has to be
    // limited by the size of the field.
    memset(add.Info, 'z', sizeof(add.Info));
    logadd(&add);
    auto entries = Entries(native);
    // One entry for the first text and three for the full field, which is longer than an entry and
    // is split like other long texts.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_STREQ(entries[0].InfoText, "100% %s %n done");
    EXPECT_EQ(entries[0].CmpId, LOG_CMPID_IEC);
    EXPECT_EQ(entries[0].ClassId, static_cast<RTS_UI32>(LOG_WARNING));
    EXPECT_EQ(entries[0].InfoId, 4u);
    EXPECT_EQ(LinesFrom(entries, 1).front().text, std::string(LOGADD_TEXT_SIZE, 'z'));

    logadd2_struct add2{create.LogCreate, 0x7002, LOG_ERROR, 1, 2, "50%d", ERR_FAILED};
    logadd2(&add2);
    EXPECT_EQ(add2.LogAdd2, ERR_OK);
    EXPECT_STREQ(Entries(native).back().InfoText, "50%d");
    logadd2_struct noText{create.LogCreate, 0x7002, LOG_ERROR, 1, 2, nullptr, ERR_OK};
    logadd2(&noText);
    EXPECT_EQ(noText.LogAdd2, ERR_PARAMETER);

    logopen_struct open{"IecLog", &result, nullptr};
    logopen(&open);
    EXPECT_EQ(open.LogOpen, create.LogCreate);
    // A close leaves the logger in place; the delete that follows uses the same id and still
    // succeeds.
    logclose_struct close{open.LogOpen, ERR_FAILED};
    logclose(&close);
    EXPECT_EQ(close.LogClose, ERR_OK);
    logdelete_struct del{create.LogCreate, ERR_FAILED};
    logdelete(&del);
    EXPECT_EQ(del.LogDelete, ERR_OK);
    logadd(&add);  // the handle is gone
    EXPECT_EQ(add.LogAdd, ERR_PARAMETER);
}

// A logger handle of application code is an id: once its logger is deleted it is refused, also
// when a new logger takes the old one's record; so are made-up handles. Application code deletes
// only the loggers it created.
TEST_F(LogTest, IecLoggerHandlesNeverNameALaterLoggerNorTheRuntimesLoggers) {
    ASSERT_EQ(Start(), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    // Deleted right away, so that the id is out of date when "Second" is created and may take over
    // the freed record.
    const RTS_HANDLE stale = IecCreate("First");
    logdelete_struct del{stale, ERR_FAILED};
    logdelete(&del);
    ASSERT_EQ(del.LogDelete, ERR_OK);
    EXPECT_NE(IecCreate("Second"), stale);

    for (RTS_HANDLE bad : {stale, reinterpret_cast<RTS_HANDLE>(0x1234), RTS_INVALID_HANDLE}) {
        SCOPED_TRACE(bad);
        logadd2_struct add{bad, 0x7002, LOG_ERROR, 1, 2, "not here", ERR_OK};
        logadd2(&add);
        EXPECT_EQ(add.LogAdd2, ERR_PARAMETER);
        logdelete_struct again{bad, ERR_OK};
        logdelete(&again);
        EXPECT_EQ(again.LogDelete, ERR_PARAMETER);
        logclose_struct close{bad, ERR_OK};
        logclose(&close);
        EXPECT_EQ(close.LogClose, ERR_PARAMETER);
    }
    const RTS_HANDLE secondRecord = LogOpen("Second", &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_TRUE(Entries(secondRecord).empty()) << "nothing reached the new logger";
    // Three handles with three calls each make nine refusals, but only three entries. An
    // application that repeats a bad call in every cycle thus does not flood the log.
    EXPECT_EQ(Count("names no logger"), 3u) << "each refused handle is logged once";

    // "PlcLog", opened or created by application code, is written to and stays.
    logopen_struct open{"PlcLog", &result, nullptr};
    logopen(&open);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(IecCreate("PlcLog"), open.LogOpen) << "one handle per logger";
    // The null handle stands for the default logger and behaves like the id from logopen: writing
    // works, deleting is refused.
    for (RTS_HANDLE standard : {open.LogOpen, static_cast<RTS_HANDLE>(nullptr)}) {
        logadd2_struct add{standard, 0x7002, LOG_ERROR, 1, 2, "application line", ERR_FAILED};
        logadd2(&add);
        EXPECT_EQ(add.LogAdd2, ERR_OK);
        logdelete_struct refused{standard, ERR_OK};
        logdelete(&refused);
        EXPECT_EQ(refused.LogDelete, ERR_PARAMETER);
    }
    EXPECT_EQ(Count("application line"), 2u);
    EXPECT_EQ(Count("which names no logger that application code created"), 2u);
    EXPECT_EQ(LogOpen("PlcLog", &result), LogGetFirstLogger(&result));
    EXPECT_EQ(result, ERR_OK);
}

// A write of application code holds its logger: a delete meanwhile answers at once, and the
// logger goes when the write has returned.
TEST_F(LogTest, AnIecDeleteWaitsForTheWriteThatUsesTheLogger) {
    ASSERT_EQ(Start(), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE held = IecCreate("Held");
    const RTS_HANDLE record = LogOpen("Held", &result);

    // The entry event is posted in the writer's thread while it writes: it stops the write there.
    static std::atomic<int> stage{0};
    // Static because a lambda without captures is needed for the callback. They keep their values
    // when the test runs again in one process, so they are set anew below.
    static RTS_HANDLE s_record = nullptr;
    static std::atomic<RTS_RESULT> optionsDuringWrite{ERR_FAILED};
    stage = 0;
    s_record = record;
    RTS_HANDLE event = EventOpen(EVT_LogAdd, CMPID_CmpLog, &result);
    ASSERT_EQ(result, ERR_OK);
    auto onEntry = [](EventParameter* p) {
        // The event is posted for entries of other loggers as well; without this check their
        // writers would be held up here too.
        if (static_cast<EVTPARAM_LogAdd*>(p->pParameter)->hLogger != s_record) return;
        stage = 1;
        // Stage 1 tells the test that the write is under way, stage 2 tells the write to go on.
        // The limit on the wait keeps a failure from hanging the run.
        Within(10, [] { return stage.load() == 2; });
        LogOptions* pOptions = nullptr;
        optionsDuringWrite = LogGetOptions(s_record, &pOptions);
    };
    ASSERT_EQ(EventRegisterCallbackFunction(event, onEntry, 0), ERR_OK);
    logadd2_struct add{held, 0x7002, LOG_ERROR, 1, 2, "held", ERR_FAILED};
    std::thread writer([&] { logadd2(&add); });
    EXPECT_TRUE(Within(10, [] { return stage.load() == 1; })) << "the write reached its entry event";
    // Called while the writer is stopped in its event. Stage 2 is set only after this call
    // returns, so a delete that waited for the write would block until the writer's wait ran out.
    logdelete_struct del{held, ERR_FAILED};
    logdelete(&del);
    EXPECT_EQ(del.LogDelete, ERR_OK);
    EXPECT_EQ(LogOpen("Held", &result), RTS_INVALID_HANDLE) << "a deleted logger is found no more";
    stage = 2;
    // The join comes before add and the stored result are read, since the writer fills them in,
    // and before the last check, because the logger goes only when the write has returned.
    writer.join();
    EventUnregisterCallbackFunction(event, onEntry);
    EXPECT_EQ(add.LogAdd2, ERR_OK);
    EXPECT_EQ(optionsDuringWrite.load(), ERR_OK) << "the logger was whole while the write used it";
    LogOptions* pOptions = nullptr;
    EXPECT_EQ(LogGetOptions(record, &pOptions), ERR_PARAMETER) << "and went with the write";
}

// Two tasks delete one logger while a third writes to it: one delete is let through, and no write
// reaches the logger's memory after it went (the sanitizer build sees such a write).
TEST_F(LogTest, TwoIecDeletesAtOnceLetOneThroughBesideAWriter) {
    ASSERT_EQ(Start(), ERR_OK);
    constexpr int kRounds = 500;
    int bothAnsweredOk = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The same name in each round, so a freed record can be taken again and a late write or
        // delete would hit the logger of the next round.
        const RTS_HANDLE raced = IecCreate("Raced", 8);
        std::atomic<bool> go{false};
        std::atomic<int> ok{0};
        auto deleter = [&] {
            while (!go.load()) std::this_thread::yield();
            logdelete_struct del{raced, ERR_FAILED};
            logdelete(&del);
            if (del.LogDelete == ERR_OK) ++ok;
        };
        std::thread writer([&] {
            // The writer gives the start signal itself, so the deletes begin while it is writing.
            // It runs until a write is refused, which happens only once a delete has taken effect.
            logadd2_struct add{raced, 0x7002, LOG_ERROR, 1, 2, "raced", ERR_OK};
            go = true;
            do {
                logadd2(&add);
            } while (add.LogAdd2 == ERR_OK);
        });
        // Both run the same deleter on the same handle; ok counts how many were told that they
        // deleted the logger.
        std::thread first(deleter), second(deleter);
        writer.join();
        first.join();
        second.join();
        // Stands after the joins on purpose: a failed assert leaves the function, and destroying a
        // thread that has not been joined ends the process.
        ASSERT_GE(ok.load(), 1);
        bothAnsweredOk += ok.load() > 1 ? 1 : 0;
        RTS_RESULT result = ERR_FAILED;
        EXPECT_EQ(LogOpen("Raced", &result), RTS_INVALID_HANDLE);
    }
    EXPECT_EQ(bothAnsweredOk, 0);
}

TEST_F(LogTest, TimestampsConvertToDatesForTheCalendarKinds) {
    ASSERT_EQ(Start(), ERR_OK);
    SysTimeDate date{};
    RTS_RESULT result = ERR_FAILED;
    // The default logger counts milliseconds since 1970, so the last three digits, 010, become
    // wMilliseconds = 10, and the seconds before them fall in 2019.
    EXPECT_EQ(LogConvertTimestamp(STD_LOGGER, 1557126489010ull, &date, &result), LT_TIMESTAMP_RTC_HIGHRES);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(date.wYear, 2019);
    EXPECT_EQ(date.wMilliseconds, 10);
    // With both kinds set the calendar one wins: the value is taken as seconds, and 86400 of them
    // are one day after 1 January 1970, hence day 2.
    RTS_HANDLE rtc = Create("Rtc", 2, LT_TIMESTAMP_RTC | LT_TIMESTAMP_MS);
    EXPECT_EQ(LogConvertTimestamp(rtc, 86400, &date, &result), LT_TIMESTAMP_RTC);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(date.wDay, 2);
    RTS_HANDLE us = Create("Us", 2, LT_TIMESTAMP_US);
    // Microsecond stamps have no date. The kind is still returned, and date, which held the result
    // of the call before, must come back zeroed instead of stale.
    EXPECT_EQ(LogConvertTimestamp(us, 86400, &date, &result), LT_TIMESTAMP_US);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);
    EXPECT_EQ(date.wYear, 0) << "zeroed";
    EXPECT_EQ(LogConvertTimestamp(RTS_INVALID_HANDLE, 0, &date, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(LogTest, TheLoggerObjectOffersTheLoggerInterface) {
    ASSERT_EQ(Start(), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    ObjectBase* object = CMCreateInstance(CLASSID_CCmpLog, &result);
    ASSERT_NE(object, nullptr);
    // An id that the object does not offer gives null, and the caller has to check for that before
    // using the interface.
    EXPECT_EQ(object->QueryInterface(object, ITFID_ICmpLog + 1, &result), nullptr);
    auto* itf = static_cast<ICmpLog*>(object->QueryInterface(object, ITFID_ICmpLog, &result));
    ASSERT_NE(itf, nullptr);
    EXPECT_EQ(itf->pBase, object);
    EXPECT_EQ(itf->pfEmpty1, nullptr);
    // The function from the table and the direct call must name the same logger. The direct call
    // also shows that LogOpen accepts a null result pointer.
    EXPECT_EQ(itf->pfLogOpen("PlcLog", &result), LogOpen("PlcLog", nullptr));
    // Goes through the variable arguments of the table entry, so the count below also proves that
    // the format is filled in on this path.
    EXPECT_EQ(itf->pfLogAdd(STD_LOGGER, 0x7001, LOG_ERROR, ERR_OK, 0, "through %s", "the object"), ERR_OK);
    EXPECT_EQ(Count("through the object"), 1u);
    EXPECT_EQ(CMDeleteInstance2(CLASSID_CCmpLog, object), ERR_OK);
}

}  // namespace
