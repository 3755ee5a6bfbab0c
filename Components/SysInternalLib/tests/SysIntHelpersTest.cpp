// Memory and string helpers, atomic helpers, the type-size table and the component frame.
#include "SysInternalLibItf.h"

#include "CmpEventMgrItf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SysIntHelpers, MemoryAndStringHelpers) {
    char text[16] = "abcdefgh";
    // Source bytes 0 to 5 and target bytes 2 to 7 share four bytes. A plain front-to-back byte
    // loop would read bytes it had already written and give "abababab", so the copy has to handle
    // overlap.
    __memcopy_struct copy{text + 2, text, 6, nullptr};  // overlapping
    __memcopy(&copy);
    EXPECT_EQ(copy.__memcopy, text + 2);
    EXPECT_STREQ(text, "ababcdef");
    // The low byte of 0x17A is 0x7A, the letter z.
    __memset_struct fill{text, 0x17A, 3, nullptr};  // low byte only
    __memset(&fill);
    EXPECT_EQ(fill.__memset, text);
    EXPECT_EQ(std::string(text), "zzzbcdef");
    // The returned pointer starts as text, so the nullptr checked below must have been written by
    // the call.
    __memcopy_struct none{nullptr, text, 4, text};
    __memcopy(&none);
    EXPECT_EQ(none.__memcopy, nullptr);

    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // A null string ranks as an empty one: it equals "" and sorts before "x".
    for (const Case& c : {Case{"abc", "abd", -1}, Case{"abc", "abc", 0}, Case{"b", "abc", 1}, Case{"", "a", -1},
                          Case{nullptr, "", 0}, Case{"x", nullptr, 1}}) {
        __stringcompare_struct p{c.a, c.b, 99};
        __stringcompare(&p);
        // Only the sign of the result is part of the rule, so this expression reduces any
        // magnitude to -1, 0 or 1.
        EXPECT_EQ((p.__stringcompare > 0) - (p.__stringcompare < 0), c.sign) << (c.a ? c.a : "null");
    }
    __stringcompare_struct high{"\xE4", "a", 0};  // bytes compare unsigned
    __stringcompare(&high);
    EXPECT_GT(high.__stringcompare, 0);

    __wstringcompare_struct w{u"abc", u"abd", 0};
    __wstringcompare(&w);
    EXPECT_LT(w.__wstringcompare, 0);
    w = {u"\u00E4", u"a", 0};
    __wstringcompare(&w);
    EXPECT_GT(w.__wstringcompare, 0);
    w = {u"same", u"same", 5};
    __wstringcompare(&w);
    EXPECT_EQ(w.__wstringcompare, 0);
}

// Each helper reports a null address through its result: the add gives 0 and the test-and-set
// gives 2, a value that its normal answers 0 and 1 leave free.
TEST(SysIntHelpers, AtomicHelpers) {
    alignas(8) RTS_I32 counter = 5;
    exchange__and__add_struct add{&counter, 3, 0};
    exchange__and__add(&add);
    EXPECT_EQ(add.exchange__and__add, 5);
    EXPECT_EQ(counter, 8);
    add = {nullptr, 3, 7};
    exchange__and__add(&add);
    EXPECT_EQ(add.exchange__and__add, 0);

    // Concurrent adds see every old value exactly once.
    counter = 0;
    // Four threads making 2000 adds each must see the old values 0 to 7999. A lost update would
    // hand the same old value out twice, and the set would end up smaller than 8000.
    std::vector<std::vector<RTS_I32>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                exchange__and__add_struct p{&counter, 1, 0};
                exchange__and__add(&p);
                // No lock is needed, because each thread appends only to its own inner vector and
                // the outer one never grows while they run.
                seen[t].push_back(p.exchange__and__add);
            }
        });
    }
    // All threads must have finished before their vectors are read.
    for (auto& thread : threads) thread.join();
    std::set<RTS_I32> all;
    for (auto& values : seen) all.insert(values.begin(), values.end());
    EXPECT_EQ(all.size(), 8000u);
    EXPECT_EQ(*all.rbegin(), 7999);

    // Only bit 0 is tested and set, so 0x10 becomes 0x11 and the other bit survives. The result is
    // the earlier state of bit 0: 0 on the first call and 1 on the second.
    alignas(4) RTS_UI32 flag = 0x10;
    test__and__set_struct tas{&flag, 99};
    test__and__set(&tas);
    EXPECT_EQ(tas.test__and__set, 0u);
    EXPECT_EQ(flag, 0x11u);
    test__and__set(&tas);
    EXPECT_EQ(tas.test__and__set, 1u);
    tas = {nullptr, 99};
    test__and__set(&tas);
    EXPECT_EQ(tas.test__and__set, 2u);

    alignas(4) RTS_UI32 value = 4;
    compare__and__swap_struct cas{&value, 4, 9, 0};
    compare__and__swap(&cas);
    EXPECT_EQ(cas.compare__and__swap, 1);
    EXPECT_EQ(value, 9u);
    // The same record still expects 4, but the value is now 9, so the swap is refused and nothing
    // is stored.
    compare__and__swap(&cas);
    EXPECT_EQ(cas.compare__and__swap, 0);
    EXPECT_EQ(value, 9u);
}

TEST(SysIntHelpers, SixtyFourBitAtomicAccess) {
    // The buffer starts on an 8-byte boundary, so offset 8 is aligned for a 64-bit access and
    // offset 4 is not. 24 bytes leave room for both.
    alignas(8) RTS_UI8 buffer[24] = {};
    auto* aligned = reinterpret_cast<RTS_I64*>(buffer + 8);
    auto* misaligned = reinterpret_cast<RTS_I64*>(buffer + 4);

    int64__atomicwrite_struct w{aligned, -77, ERR_FAILED};
    int64__atomicwrite(&w);
    EXPECT_EQ(w.int64__atomicwrite, ERR_OK);
    int64__atomicread_struct r{aligned, 0};
    int64__atomicread(&r);
    EXPECT_EQ(r.int64__atomicread, -77);

    real64__atomicwrite_struct wr{reinterpret_cast<RTS_REAL64*>(aligned), 0.75, ERR_FAILED};
    real64__atomicwrite(&wr);
    EXPECT_EQ(wr.real64__atomicwrite, ERR_OK);
    real64__atomicread_struct rr{reinterpret_cast<RTS_REAL64*>(aligned), 0};
    real64__atomicread(&rr);
    EXPECT_EQ(rr.real64__atomicread, 0.75);

    // The status is preset to ERR_OK, so the error codes must come from the call. A bad alignment
    // and a null address get different codes.
    w = {misaligned, 1, ERR_OK};
    int64__atomicwrite(&w);
    EXPECT_EQ(w.int64__atomicwrite, ERR_ALIGNMENT);
    w = {nullptr, 1, ERR_OK};
    int64__atomicwrite(&w);
    EXPECT_EQ(w.int64__atomicwrite, ERR_PARAMETER);
    // The read record has no status field, so a refused read gives 0, which looks the same as a
    // stored zero.
    r = {misaligned, 5};
    int64__atomicread(&r);
    EXPECT_EQ(r.int64__atomicread, 0);
    rr = {nullptr, 5};
    real64__atomicread(&rr);
    EXPECT_EQ(rr.real64__atomicread, 0.0);
}

TEST(SysIntHelpers, TypeSizes) {
    struct Case {
        TypeClass typeClass;
        RTS_I32 size;
    };
    // A size of 0 marks a class without a fixed size here. Class 37 has 8 bytes although its
    // neighbours 36 and 38 have none, so the sizes cannot be reduced to one upper limit.
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{3, 2}, Case{4, 4}, Case{5, 8}, Case{9, 8}, Case{13, 8},
                          Case{14, 4}, Case{15, 8}, Case{16, 1}, Case{17, 2}, Case{21, 4}, Case{22, 0}, Case{36, 0},
                          Case{37, 8}, Case{38, 0}, Case{39, 0}, Case{-1, 0}}) {
        EXPECT_EQ(SysGetTypeSize(c.typeClass), c.size) << c.typeClass;
    }
}

// Rows are kept as pointers in the order of registration, so the tables must outlive the checks.
// The second member is the external flag.
std::vector<std::pair<const ApiExportRow*, RTS_UI32>> g_tables;
RTS_RESULT Register(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 bExternal, RTS_UI32) {
    g_tables.emplace_back(static_cast<const ApiExportRow*>(pTable), bExternal);
    return ERR_OK;
}

// The entry call fills the record with the functions that the rest of the test uses, so it must
// succeed before GetVersion, ExportFunctions or HookFunction is called.
TEST(SysIntEntry, OffersBothTablesAndClearsTheTimeTestAtInit) {
    ComponentEntryRecord record{};
    record.CMRegisterAPI = Register;
    ASSERT_EQ(SysInternalLib__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, 263u);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    // Emptying the list first means that the count of two covers ExportFunctions alone.
    g_tables.clear();
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    ASSERT_EQ(g_tables.size(), 2u);
    EXPECT_EQ(g_tables[0].second, 1u);

    std::set<std::string> names;
    // A row with a null function ends the table. The insert reports false for a name already
    // present, which catches an operator that is listed twice.
    for (const ApiExportRow* row = g_tables[0].first; row->pfFunction != nullptr; ++row) {
        EXPECT_TRUE(names.insert(row->pszName).second) << row->pszName;
        const std::string name = row->pszName;
        if (name == "systimelock") {
            EXPECT_EQ(row->ulSignatureId, 0x9F97092Cu);
            EXPECT_EQ(row->ulVersion, 0x03050500u);
        } else if (name.rfind("systime", 0) != 0) {
            // rfind with position 0 matches only at the start, so this branch takes the names that
            // do not begin with "systime".
            EXPECT_EQ(row->ulSignatureId, 0u) << name;
            EXPECT_EQ(row->ulVersion, 0u) << name;
        }
    }
    // 2 x 26 real, 16 int64, 22 uint64, 6 int32, 8 uint32 operators, 12 conversions, 18 others.
    EXPECT_EQ(names.size(), 52u + 16 + 22 + 6 + 8 + 12 + 18);
    // The count alone would not notice a misspelt name, so some names from different groups are
    // looked up as well.
    for (const char* name : {"real32__div", "uint64__rol", "int32__shr", "uint32__ror", "uint64__not",
                             "any64__to__real64", "trycatch", "get__time", "__wstringcompare", "systimeunset"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    std::set<std::string> native;
    for (const ApiExportRow* row = g_tables[1].first; row->pfFunction != nullptr; ++row) native.insert(row->pszName);
    // Comparing whole sets makes both an extra and a missing row fail.
    EXPECT_EQ(native, (std::set<std::string>{"SysTimeLock", "SysTimeUnlock", "SysTimeSet", "SysTimeUnSet",
                                             "SysGetTypeSize"}));

    // The lock pins the time that get__time reports to 4242. The init hook must release it, which
    // also keeps the pinned time away from later tests.
    ASSERT_EQ(SysTimeLock(4242, 0xFFFFFFFF), ERR_OK);
    get__time_struct t{0};
    get__time(&t);
    EXPECT_EQ(t.get__time, 4242u);
    EXPECT_EQ(record.HookFunction(CH_INIT, 0, 0), ERR_OK);
    get__time(&t);
    EXPECT_NE(t.get__time, 4242u);
}

}  // namespace
