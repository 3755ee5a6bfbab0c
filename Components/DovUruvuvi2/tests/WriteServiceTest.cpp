// Services 2 and 3 of group 27 against the test application: writes with their events and the
// subscriber's refusal, programs that write themselves, property setters, the write list's
// failures, forces and releases as the force component receives them, and operations that a
// component disabled, asked once per request and kind.
#include "Mon2TestSupport.h"

#include "CmpSrvItf.h"

using namespace mon2test;

namespace {

// A write entry joins a kind, the value's bytes and a program. The program runs first in a
// read-only pass that leaves an address and its kind on the stack, then, for a write, in a second
// pass that stores the value. The test component, reached through Peer(), records events, forces
// and questions about operations, and can be told to refuse them.
class WriteService : public ::testing::Test {
protected:
    void SetUp() override {
        ResetPeer();
        ASSERT_NE(TheRuntime().app, nullptr);
        symbols_ = Symbols();
    }
    // Names the application in the request itself, so the tests pass only the list. Service and
    // entry kind are separate choices: forces may travel in service 2 and writes in service 3.
    ServiceReply Call(RTS_UI16 service, const Bytes& list) {
        return Client().Call(SRVGROUP_MONITOR, service, AppTag() + list);
    }
    Mon2Code Asm(const std::string& program) { return Mon2Asm(program, symbols_); }
    // Programs push addresses as 32-bit words, so this holds only while the application's memory
    // lies in the low 4 GiB.
    RTS_UI32 Word(const std::string& symbol) {
        return static_cast<RTS_UI32>(reinterpret_cast<uintptr_t>(Symbol(symbol)));
    }
    // A force program: the read-only pass leaves the words (bottom first); the force needs no
    // second pass.
    Mon2Code Leaves(const std::vector<RTS_UI32>& words) {
        // The last word ends on top of the stack, where the address kind belongs: {address, 0} is
        // a range of bytes, {address, bit, 1} a bit and {getter, setter, instance, 2} a property.
        std::string program;
        for (RTS_UI32 w : words) program += "PUSH32 " + Mon2Hex(w) + "\n";
        return Asm(program);
    }
    std::vector<EventSeen> Events() {
        // Returns a copy taken under the lock, so a test can go through it without holding the
        // lock that guards the peer's records.
        std::lock_guard<std::mutex> guard(Peer().lock);
        return Peer().events;
    }
    std::vector<ForceCall> Forces() {
        std::lock_guard<std::mutex> guard(Peer().lock);
        return Peer().forces;
    }
    RTS_UI32 AreaOffset(const std::string& symbol, RTS_UI16 area) {
        // Meaningful only for a symbol that lies in the given area; the caller has to know which
        // one that is.
        return static_cast<RTS_UI32>(Symbol(symbol) - TheRuntime().record->AreaAddress[area]);
    }

    std::map<std::string, uint64_t> symbols_;
};

// Copies the bytes instead of casting the pointer, which needs neither alignment nor an object of
// that type at the address.
RTS_I32 ReadI32(const RTS_UI8* p) {
    RTS_I32 v;
    memcpy(&v, p, 4);
    return v;
}

TEST_F(WriteService, AWriteOfTheCounterPostsItsEventsAndTheTaskCountsOnFromTheValue) {
    ASSERT_EQ(TheRuntime().app->Start(), ERR_OK);
    const RTS_UI32 counter = Word("TestAppMainCycles");
    // A million is far more than the counter reaches by itself in a test, so a later value just
    // above it can only come from this write.
    const ServiceReply reply = Call(MON2_SRV_WRITE, Writes(WriteEntry(MON2_WRITE, LeBytes(1000000, 4), CopyWrite(counter))));
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.Find(MON2_TAG_RESULT), nullptr);
    const std::vector<EventSeen> events = Events();
    // Two events for one entry: the prepare event before the value is stored, the done event after
    // it.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].eventId, MON2EVT_PREPARE_WRITE);
    EXPECT_EQ(events[1].eventId, MON2EVT_WRITE_DONE);
    for (const EventSeen& e : events) {
        EXPECT_EQ(e.paramId, MON2EVT_PARAMID_WRITE);
        EXPECT_EQ(e.write.Size, 4);
        EXPECT_EQ(e.write.pAddress, Symbol("TestAppMainCycles"));
        EXPECT_EQ(e.write.Deny, 0u);
    }
    ASSERT_TRUE(Eventually([&] { return TheRuntime().app->Read<RTS_UI32>("TestAppMainCycles") > 1000000; }));
    // The upper bound shows that the task counted on from the written value and that no other
    // number landed in the variable.
    EXPECT_LT(TheRuntime().app->Read<RTS_UI32>("TestAppMainCycles"), 1100000u);
    ASSERT_EQ(TheRuntime().app->Stop(), ERR_OK);
}

TEST_F(WriteService, ASubscribersRefusalEndsTheWriteBeforeItsSecondPass) {
    RTS_UI8* bits = Symbol("TestAppBits");
    // Starts from zero so that a value of 0x20 written in spite of the refusal would show.
    memset(bits, 0, 4);
    Peer().denyEvent = MON2EVT_PREPARE_WRITE;
    // The log outlives the single test, so the lines already in it are counted first and only the
    // increase is checked.
    const int logged = LogCount("Writing denied on <app>App1</app> from <cmp>Mon2Peer</cmp>");
    const ServiceReply reply =
        Call(MON2_SRV_WRITE, Writes(WriteEntry(MON2_WRITE, LeBytes(0x20, 4), CopyWrite(Word("TestAppBits")))));
    EXPECT_EQ(ReplyResult(reply), MON2_RES_REFUSED);
    EXPECT_EQ(ReadI32(bits), 0);
    // The prepare event stands alone: without a second pass there is nothing for a done event to
    // report.
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].eventId, MON2EVT_PREPARE_WRITE);
    EXPECT_EQ(LogCount("Writing denied on <app>App1</app> from <cmp>Mon2Peer</cmp>"), logged + 1);
}

// A subscriber that refuses every write or force of a request of many entries: each entry is
// refused, its prepare event posted, and the refusal written into the log once per request and
// refusing component, as a disabled operation is; the log keeps what it held.
TEST_F(WriteService, ASubscriberRefusingManyEntriesIsLoggedOncePerRequest) {
    RTS_UI8* values = Symbol("TestAppValues");
    memset(values, 0, 8);
    const RTS_UI32 first = Word("TestAppValues");
    const struct {
        RTS_UI16 service;
        RTS_UI16 kind;
        RTS_UI32 denyEvent;
        const char* line;
    } cases[] = {
        {MON2_SRV_WRITE, MON2_WRITE, MON2EVT_PREPARE_WRITE, "Writing denied on <app>App1</app> from <cmp>Mon2Peer</cmp>"},
        {MON2_SRV_FORCE, MON2_FORCE, MON2EVT_PREPARE_FORCE, "Forcing denied on <app>App1</app> from <cmp>Mon2Peer</cmp>"},
    };
    for (const auto& c : cases) {
        // Clears the events of the case before, so that the count of 200 below belongs to this
        // request; the refusal is set only afterwards.
        ResetPeer();
        Peer().denyEvent = c.denyEvent;
        const int before = LogCount(c.line);
        Bytes many;
        for (int i = 0; i < 200; ++i) {
            // Both kinds aim at the same two bytes. A write needs a program that copies the value
            // in its second pass, a force only one that leaves the address.
            many += WriteEntry(c.kind, {9, 0}, c.kind == MON2_WRITE ? CopyWrite(first) : Leaves({first, 0}));
        }
        EXPECT_EQ(ReplyResult(Call(c.service, Writes(many))), MON2_RES_REFUSED) << c.line;
        // Only the logging is reduced to one line; the subscriber is still asked about each of the
        // 200 entries.
        EXPECT_EQ(Events().size(), 200u) << c.line;
        EXPECT_TRUE(Forces().empty()) << c.line;
        EXPECT_EQ(LogCount(c.line), before + 1) << c.line;
        // The next request's refusal is its own.
        EXPECT_EQ(ReplyResult(Call(c.service, Writes(WriteEntry(c.kind, {9, 0}, c.kind == MON2_WRITE ? CopyWrite(first)
                                                                                                        : Leaves({first, 0}))))),
                  MON2_RES_REFUSED);
        EXPECT_EQ(LogCount(c.line), before + 2) << c.line;
    }
    // The 9 of the refused entries never got into the variable.
    EXPECT_EQ(Bytes(values, values + 2), (Bytes{0, 0}));
}

// A subscriber that sets Deny in an event that reports a done write or force refuses nothing:
// the value is written (the force stored), the entry succeeds, and no refusal is logged.
TEST_F(WriteService, ADenyInADoneEventIsNoRefusal) {
    RTS_UI8* values = Symbol("TestAppValues");
    memset(values, 0, 8);
    const RTS_UI32 first = Word("TestAppValues");
    const char* const writing = "Writing denied on <app>App1</app> from <cmp>Mon2Peer</cmp>";
    const char* const forcing = "Forcing denied on <app>App1</app> from <cmp>Mon2Peer</cmp>";
    // Counted before the two requests, since the end of the test expects no new line of either
    // text.
    const int wrote = LogCount(writing), forced = LogCount(forcing);
    Peer().denyEvent = MON2EVT_WRITE_DONE;
    EXPECT_EQ(ReplyResult(Call(MON2_SRV_WRITE, Writes(WriteEntry(MON2_WRITE, {6, 0}, CopyWrite(first))))), MON2_RES_OK);
    EXPECT_EQ(Bytes(values, values + 2), (Bytes{6, 0}));
    // Drops the first refusal setting and the recorded events before the force is tried with its
    // own done event.
    ResetPeer();
    Peer().denyEvent = MON2EVT_FORCE_DONE;
    EXPECT_EQ(ReplyResult(Call(MON2_SRV_FORCE, Writes(WriteEntry(MON2_FORCE, {7, 0}, Leaves({first, 0}))))), MON2_RES_OK);
    EXPECT_EQ(Forces().size(), 1u);
    EXPECT_EQ(LogCount(writing), wrote);
    EXPECT_EQ(LogCount(forcing), forced);
}

TEST_F(WriteService, ProgramsThatWriteThemselvesAndPropertySetters) {
    // Both programs branch on the argument word at offset 12. When it is zero they leave an
    // address kind and end; otherwise they jump to the write part, which finds the address of the
    // value at argument offset 4.
    RTS_UI8* bits = Symbol("TestAppBits");
    memset(bits, 0, 4);
    // Address kind 3: the second pass sets the BOOL held in bit 5 of the word.
    const Mon2Code setBit = Asm(R"(
        ARGSPACE 12; ARGADDR 12; LOAD 4; JUMPIF write
        PUSH8 3; END
    write:
        PUSH32 ${TestAppBits}; ARGADDR 4; LOAD 4; LOAD 1; PUSH8 5; SETBIT 4)");
    // Address kind 2: the read-only pass names getter, setter and instance; the second calls the
    // setter with the instance and the value.
    const Mon2Code setter = Asm(R"(
        ARGSPACE 12; ARGADDR 12; LOAD 4; JUMPIF write
        PUSH32 ${TestAppFb__get_Value}; PUSH32 ${TestAppFb__set_Value}; PUSH32 ${TestAppFb}; PUSH8 2; END
    write:
        ARGSPACE 4
        ARGADDR 4; LOAD 4; LOAD 4; ARG 4
        PUSH32 ${TestAppFb}; I2L; ARG64 8
        PUSH32 ${TestAppFb__set_Value}; CALL 0 16 0)");
    auto* fb = reinterpret_cast<RTS_UI32*>(Symbol("TestAppFb"));
    const RTS_UI32 setterCalls = fb[2];
    // Two entries in one request: the value 1 for the bit and -7 as four bytes for the property.
    const ServiceReply reply = Call(MON2_SRV_WRITE, Writes(WriteEntry(MON2_WRITE, {1}, setBit) +
                                                           WriteEntry(MON2_WRITE, LeBytes(-7, 4), setter)));
    EXPECT_EQ(reply.Find(MON2_TAG_RESULT), nullptr) << ReplyResult(reply);
    // Bit 5 of a word that was zero: 1 << 5 = 0x20.
    EXPECT_EQ(ReadI32(bits), 0x20);
    EXPECT_EQ(static_cast<RTS_I32>(fb[0]), -7);
    // Exactly one call: the read-only pass only names the setter, and the second pass runs once.
    EXPECT_EQ(fb[2], setterCalls + 1);
    EXPECT_TRUE(Events().empty()) << "kinds 2 and 3 post no events";
}

TEST_F(WriteService, TheListGoesOnAfterAFailedEntryAndEndsAtACutOne) {
    RTS_UI8* values = Symbol("TestAppValues");
    memset(values, 0, 8);
    // The second address lies four bytes on, so the gap between them stays zero and shows that
    // neither write ran beyond its two bytes.
    const RTS_UI32 first = Word("TestAppValues"), third = first + 4;
    // Leaves a bit address, which a force accepts but a plain write does not: nothing is written
    // and no event is posted.
    const Mon2Code bitAddress = Asm("PUSH32 ${TestAppBits}; PUSH8 1; PUSH8 1");
    struct Case {
        const char* what;
        Bytes list;
        RTS_UI32 result;
        Bytes values;  // TestAppValues afterwards
        size_t events;
    };
    // Each successful write posts two events, a failed one here none: three entries with a bad one
    // in the middle give 4. The cut entry declares kind 0, a size of 2, the value 7 7 and a
    // program of 5 bytes, but only two bytes follow. The write before it stands.
    const std::vector<Case> cases = {
        {"three entries, the second not writable",
         WriteEntry(MON2_WRITE, {1, 0}, CopyWrite(first)) + WriteEntry(MON2_WRITE, {2, 0}, CopyWrite(0x1000)) +
             WriteEntry(MON2_WRITE, {3, 0}, CopyWrite(third)),
         MON2_RES_ACCESS, {1, 0, 0, 0, 3, 0, 0, 0}, 4},
        {"a write that leaves address kind 1", WriteEntry(MON2_WRITE, {9}, bitAddress), MON2_RES_MALFORMED,
         {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"the last entry cut", WriteEntry(MON2_WRITE, {5, 0}, CopyWrite(first)) + Bytes{0, 0, 2, 0, 0, 0, 7, 7, 5, 0, 1, 2},
         MON2_RES_MALFORMED, {5, 0, 0, 0, 0, 0, 0, 0}, 2},
        {"a kind beyond 3", WriteEntry(4, {6, 0}, CopyWrite(first)), MON2_RES_MALFORMED, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"eight bytes", Bytes(8, 0), MON2_RES_MALFORMED, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        // The peer's records and the eight bytes are both cleared per case, because the expected
        // values and event counts are absolute.
        ResetPeer();
        memset(values, 0, 8);
        const ServiceReply reply = Call(MON2_SRV_WRITE, Writes(c.list));
        EXPECT_EQ(ReplyResult(reply), c.result) << c.what;
        EXPECT_EQ(Bytes(values, values + 8), c.values) << c.what;
        EXPECT_EQ(Events().size(), c.events) << c.what;
    }
}

TEST_F(WriteService, ForcesAndReleasesReachTheForceComponentWithTheirReferences) {
    const RTS_UI32 values = Word("TestAppValues"), fbAddress = Word("TestAppFb"), bits = Word("TestAppBits");
    // Numbers of the application's areas: variables and instances lie in area 1, the property's
    // functions in area 0.
    const RTS_UI16 data = 1, code = 0;
    const Bytes twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The order matters for the checks below: entry i is force call i and posts events 2i and 2i +
    // 1.
    const Bytes list = WriteEntry(MON2_FORCE, {1, 2, 3, 4, 5, 6, 7, 8}, Leaves({values, 0})) +
                       WriteEntry(MON2_FORCE, twelve, Leaves({fbAddress, 0})) +
                       WriteEntry(MON2_FORCE, {1}, Leaves({bits, 9, 1})) +
                       WriteEntry(MON2_FORCE, {1, 0, 0, 0},
                                  Leaves({Word("TestAppFb__get_Value"), Word("TestAppFb__set_Value"), fbAddress, 2})) +
                       WriteEntry(MON2_RELEASE_KEEP, {0, 0}, Leaves({values, 0})) +
                       WriteEntry(MON2_RELEASE_RESTORE, {0, 0}, Leaves({values, 0}));
    const ServiceReply reply = Call(MON2_SRV_FORCE, Writes(list));
    EXPECT_EQ(reply.Find(MON2_TAG_RESULT), nullptr) << ReplyResult(reply);

    const std::vector<ForceCall> forces = Forces();
    ASSERT_EQ(forces.size(), 6u);
    // An 8-byte value inline, a 12-byte one by reference.
    EXPECT_TRUE(forces[0].add);
    EXPECT_EQ(forces[0].ref.Kind, APP_FORCE_KIND_RANGE);
    EXPECT_EQ(forces[0].ref.Area, data);
    // The force component receives an area and an offset in place of the pushed address, so the
    // expected offset is worked out from the area's start.
    EXPECT_EQ(forces[0].ref.Offset, AreaOffset("TestAppValues", data));
    EXPECT_EQ(forces[0].ref.Size, 8);
    EXPECT_EQ(forces[0].value.IsPointer, 0);
    EXPECT_EQ(Bytes(forces[0].value.Value, forces[0].value.Value + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(forces[1].ref.Size, 12);
    // The reference has room for eight bytes, so twelve go by pointer; the test compares the bytes
    // that the peer noted behind it.
    EXPECT_EQ(forces[1].value.IsPointer, 1);
    EXPECT_EQ(forces[1].referenced, twelve);
    // A bit without a size word: two bytes hold bit 9.
    EXPECT_EQ(forces[2].ref.Kind, APP_FORCE_KIND_BIT);
    EXPECT_EQ(forces[2].ref.Bit, 9);
    EXPECT_EQ(forces[2].ref.Size, 2);
    EXPECT_EQ(forces[2].ref.Offset, AreaOffset("TestAppBits", data));
    EXPECT_EQ(forces[2].value.IsPointer, 0);
    EXPECT_EQ(forces[2].value.Value[0], 1);
    // A property: its size, the instance's area and offset, the getter's and the setter's.
    EXPECT_EQ(forces[3].ref.Kind, APP_FORCE_KIND_PROPERTY);
    EXPECT_EQ(forces[3].ref.Area, 4);
    // A property uses the fields differently from a range: Area holds the size 4, Size the
    // instance's area 1, and Reserved the area 0 that getter and setter share. A pair from two
    // areas is refused as malformed in the next test.
    EXPECT_EQ(forces[3].ref.Size, data);
    EXPECT_EQ(forces[3].ref.Reserved, code);
    EXPECT_EQ(forces[3].ref.Offset, AreaOffset("TestAppFb", data));
    EXPECT_EQ(forces[3].ref.Offset2, AreaOffset("TestAppFb__get_Value", code));
    EXPECT_EQ(forces[3].ref.Offset3, AreaOffset("TestAppFb__set_Value", code));
    // Releases: kind 1 keeps the value, kind 2 restores it.
    EXPECT_FALSE(forces[4].add);
    EXPECT_EQ(forces[4].restore, 0u);
    EXPECT_FALSE(forces[5].add);
    EXPECT_EQ(forces[5].restore, 1u);

    const std::vector<EventSeen> events = Events();
    ASSERT_EQ(events.size(), 12u);
    // ForceMode of the six entries: 0xFFFF for the four forces, then 0 for the release that keeps
    // the value and 1 for the one that restores it.
    const RTS_UI16 modes[] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 1};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(events[2 * i].eventId, MON2EVT_PREPARE_FORCE);
        EXPECT_EQ(events[2 * i + 1].eventId, MON2EVT_FORCE_DONE);
        EXPECT_EQ(events[2 * i].force.ForceMode, modes[i]);
        EXPECT_EQ(events[2 * i].force.hApp, TheRuntime().record);
        EXPECT_EQ(events[2 * i].ref.Kind, forces[i].ref.Kind);
    }
    EXPECT_EQ(events[0].force.pAddress, Symbol("TestAppValues"));
    // Event 6 is the prepare event of entry 3, the property, which is reached through its
    // functions and not at one address.
    EXPECT_EQ(events[6].force.pAddress, nullptr) << "a property has no address";
}

TEST_F(WriteService, ForcesThatCannotBeStored) {
    const RTS_UI32 values = Word("TestAppValues");
    // denyEvent and forceResult set how the peer behaves. The last field counts calls that reached
    // the force component, including those it turned down.
    struct Case {
        const char* what;
        Bytes entry;
        RTS_UI32 denyEvent;
        RTS_RESULT forceResult;
        RTS_UI32 result;
        size_t forces;
    };
    // A release answered with ERR_PARAMETER still succeeds, as the variable was not forced anyway;
    // another error of the component becomes MON2_RES_FORCE_FAILED. In the bit case the words are
    // size 4, address, bit 40 and kind 1: four bytes hold bits 0 to 31, so 40 is refused before
    // the component is called.
    const std::vector<Case> cases = {
        {"refused by a subscriber", WriteEntry(MON2_FORCE, {1, 0}, Leaves({values, 0})), MON2EVT_PREPARE_FORCE, ERR_OK,
         MON2_RES_REFUSED, 0},
        {"refused by the force component", WriteEntry(MON2_FORCE, {1, 0}, Leaves({values, 0})), 0, ERR_NO_MEMORY,
         MON2_RES_FORCE_FAILED, 1},
        {"a release refused by the force component (its file not written)",
         WriteEntry(MON2_RELEASE_KEEP, {0, 0}, Leaves({values, 0})), 0, ERR_DISK_FULL, MON2_RES_FORCE_FAILED, 1},
        {"a release of a variable that is not forced", WriteEntry(MON2_RELEASE_RESTORE, {0, 0}, Leaves({values, 0})), 0,
         ERR_PARAMETER, MON2_RES_OK, 1},
        {"a bit beyond its bytes", WriteEntry(MON2_FORCE, {1}, Leaves({4, values, 40, 1})), 0, ERR_OK,
         MON2_RES_MALFORMED, 0},
        {"outside the application", WriteEntry(MON2_FORCE, {1, 0}, Leaves({0x1000, 0})), 0, ERR_OK, MON2_RES_ACCESS, 0},
        {"getter and setter in different areas",
         WriteEntry(MON2_FORCE, {1, 0, 0, 0}, Leaves({values, Word("TestAppFb__set_Value"), Word("TestAppFb"), 2})), 0,
         ERR_OK, MON2_RES_MALFORMED, 0},
    };
    for (const Case& c : cases) {
        ResetPeer();
        Peer().denyEvent = c.denyEvent;
        Peer().forceResult = c.forceResult;
        const ServiceReply reply = Call(MON2_SRV_FORCE, Writes(c.entry));
        EXPECT_EQ(ReplyResult(reply), c.result) << c.what;
        EXPECT_EQ(Forces().size(), c.forces) << c.what;
    }
    // At least one line, not an exact number, because other tests write the same text into the
    // shared log.
    EXPECT_GE(LogCount("Forcing denied on <app>App1</app> from <cmp>Mon2Peer</cmp>"), 1);
}

// A mode that refuses forces refuses each force of a request, asked about and logged once per
// request and kind, while the writes beside them go on.
TEST_F(WriteService, AModeThatRefusesForcesRefusesThemEntryByEntry) {
    RTS_UI8* values = Symbol("TestAppValues");
    memset(values, 0, 8);
    Peer().disabledOps = {MON2_APP_OPERATION_FORCE};
    const char* const forcing = "Forcing disabled on <app>App1</app> from <cmp>Mon2Peer</cmp>";
    const int logged = LogCount(forcing);
    const RTS_UI32 first = Word("TestAppValues");
    // Forces in a service 2 request are asked about as forces; the write beside them goes on.
    const ServiceReply reply = Call(MON2_SRV_WRITE, Writes(WriteEntry(MON2_FORCE, {1, 0}, Leaves({first, 0})) +
                                                           WriteEntry(MON2_WRITE, {2, 0}, CopyWrite(first + 2)) +
                                                           WriteEntry(MON2_FORCE, {3, 0}, Leaves({first, 0}))));
    // One refused entry is enough for this result, although the write in the middle was carried
    // out.
    EXPECT_EQ(ReplyResult(reply), MON2_RES_REFUSED);
    ASSERT_NE(reply.Find(BTAG_USER_NOTIFICATION), nullptr) << "the refusal's notification";
    EXPECT_TRUE(Forces().empty());
    // The write went to the second pair of bytes, while the first pair, the target of both forces,
    // stayed zero.
    EXPECT_EQ(Bytes(values, values + 4), (Bytes{0, 0, 2, 0}));
    EXPECT_EQ(LogCount(forcing), logged + 1);
    // Three entries but two questions: the answer for forces is kept for the third entry. The
    // order is that in which the kinds first appear in the list.
    EXPECT_EQ(Peer().askedOps, (std::vector<RTS_UI32>{MON2_APP_OPERATION_FORCE, MON2_APP_OPERATION_WRITE}));

    // Writes refused, forces allowed.
    ResetPeer();
    Peer().disabledOps = {MON2_APP_OPERATION_WRITE};
    // The same in the other direction: the entry's kind decides which operation is asked about,
    // not the service that carries it.
    const ServiceReply writes = Call(MON2_SRV_FORCE, Writes(WriteEntry(MON2_WRITE, {4, 0}, CopyWrite(first)) +
                                                            WriteEntry(MON2_FORCE, {5, 0}, Leaves({first, 0}))));
    EXPECT_EQ(ReplyResult(writes), MON2_RES_REFUSED);
    EXPECT_EQ(Forces().size(), 1u);
    EXPECT_EQ(Bytes(values, values + 2), (Bytes{0, 0}));

    // A request of many refused entries (ten bytes each: no program is run for them) writes one
    // entry into the log, which keeps what it held.
    ResetPeer();
    Peer().disabledOps = {MON2_APP_OPERATION_WRITE};
    const char* const writing = "Writing disabled on <app>App1</app> from <cmp>Mon2Peer</cmp>";
    const int before = LogCount(writing);
    Bytes many;
    // The ten bytes are the kind (2), the size (4), the value (2) and a program length of 0 (2).
    // An empty program leaves no address, so the refusal has to come before a program is run.
    for (int i = 0; i < 300; ++i) many += WriteEntry(MON2_WRITE, {7, 0}, Mon2Code{});
    EXPECT_EQ(ReplyResult(Call(MON2_SRV_WRITE, Writes(many))), MON2_RES_REFUSED);
    EXPECT_EQ(LogCount(writing), before + 1);
    // The answer of the first entry serves the other 299.
    EXPECT_EQ(Peer().askedOps, std::vector<RTS_UI32>{MON2_APP_OPERATION_WRITE});
    EXPECT_EQ(Bytes(values, values + 2), (Bytes{0, 0}));
}

}  // namespace
