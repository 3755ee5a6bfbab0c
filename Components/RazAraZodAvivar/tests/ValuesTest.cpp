// Values, sizes, swapping and addresses: which method each fallback chain reaches on
// configurations with and without the newer methods, the write with its events, and the IEC
// direct address of a variable.
#include "RazAraZodAvivarInternal.h"
#include "VarAccTestSupport.h"

#include <cstring>
#include <functional>

using namespace varacctest;
using velmora::test::FakeRegistration;
using velmora::test::FakeSymbolData;
using velmora::test::FakeSymbols;
using velmora::test::FakeSymbolsOptions;

namespace {

class Values : public VarAccTest {
protected:
    void SetUp() override {
        VarAccTest::SetUp();
        Start();
        app_ = CreateApp("App1");
    }
    ApplicationRecord* app_ = nullptr;
};

FakeSymbolsOptions Kind(FakeRegistration kind, bool with79 = true) {
    FakeSymbolsOptions o;
    o.registration = kind;
    if (!with79) o.interfaces.erase(IECVARACC_ITF_VARINFO);
    return o;
}

// One operation on the counter (a UDINT, offset 4 of the var info into nothing: the part is the
// variable itself) and the methods it reached.
struct Chain {
    const char* operation;
    std::function<RTS_RESULT(RTS_HANDLE, RTS_HANDLE, IecVarAccVarInfo*)> run;
};

TEST_F(Values, EachFallbackChainEndsAtTheNewestMethodTheConfigurationHas) {
    FakeSymbols v1(Kind(FakeRegistration::Table18));
    FakeSymbols v3(Kind(FakeRegistration::Table24));
    FakeSymbols no79(Kind(FakeRegistration::Base, false));
    FakeSymbols full(Kind(FakeRegistration::Base));
    for (FakeSymbols* s : {&v1, &v3, &no79, &full}) ASSERT_EQ(s->Register(), ERR_OK);

    RTS_UI32 buffer[2] = {};
    const std::vector<Chain> chains = {
        {"GetSize3", [](RTS_HANDLE h, RTS_HANDLE n, IecVarAccVarInfo* vi) {
             RTS_RESULT r = ERR_FAILED;
             IecVarAccGetSize3(h, n, vi, &r);
             return r;
         }},
        {"GetValue3", [&buffer](RTS_HANDLE h, RTS_HANDLE n, IecVarAccVarInfo* vi) {
             RTS_RESULT r = ERR_FAILED;
             IecVarAccGetValue3(h, n, vi, buffer, 4, &r);
             return r;
         }},
        {"Swap3", [&buffer](RTS_HANDLE h, RTS_HANDLE n, IecVarAccVarInfo* vi) {
             RTS_RESULT r = ERR_FAILED;
             IecVarAccSwap3(h, n, vi, buffer, 4, 1, &r);
             return r;
         }},
        {"GetAddress2", [](RTS_HANDLE h, RTS_HANDLE n, IecVarAccVarInfo*) {
             RTS_RESULT r = ERR_FAILED;
             IecVarAccGetAddress2(h, n, 0, &r);
             return r;
         }},
        {"GetAddress3", [](RTS_HANDLE h, RTS_HANDLE n, IecVarAccVarInfo* vi) {
             RTS_RESULT r = ERR_FAILED;
             IecVarAccGetAddress3(h, n, vi, &r);
             return r;
         }},
    };
    struct Expect {
        FakeSymbols* symbols;
        const char* operation;
        std::vector<std::string> calls;
        RTS_RESULT result;
    };
    const std::vector<Expect> table = {
        {&v1, "GetSize3", {}, ERR_NOT_IMPLEMENTED},
        {&v3, "GetSize3", {"GetSize2"}, ERR_OK},
        {&full, "GetSize3", {"GetSize3"}, ERR_OK},
        {&v1, "GetValue3", {"GetValue"}, ERR_OK},
        {&no79, "GetValue3", {"GetValue"}, ERR_OK},
        {&full, "GetValue3", {"GetValue3"}, ERR_OK},
        {&v1, "Swap3", {}, ERR_NOT_IMPLEMENTED},
        {&v3, "Swap3", {"GetSize2", "Swap2"}, ERR_OK},  // how far Swap2 reaches, then Swap2
        {&full, "Swap3", {"Swap3"}, ERR_OK},
        {&v3, "GetAddress2", {"GetAddress"}, ERR_OK},
        {&full, "GetAddress2", {"GetAddress2"}, ERR_OK},
        {&v1, "GetAddress3", {"GetAddress"}, ERR_OK},
        {&no79, "GetAddress3", {"GetAddress2"}, ERR_OK},
        {&full, "GetAddress3", {"GetAddress3"}, ERR_OK},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(std::string(e.operation) + " on " +
                     (e.symbols == &v1 ? "v1" : e.symbols == &v3 ? "v3" : e.symbols == &no79 ? "base without 79" : "base"));
        const Chain& chain = *std::find_if(chains.begin(), chains.end(),
                                           [&](const Chain& c) { return strcmp(c.operation, e.operation) == 0; });
        VarInfo info;
        RTS_HANDLE found = e.symbols->Handle();
        ASSERT_NE(IecVarAccGetNode3("App1.Prg.udiCounter", &found, info.get(), nullptr), RTS_INVALID_HANDLE);
        e.symbols->ClearCalls();
        EXPECT_EQ(chain.run(e.symbols->Handle(), e.symbols->Node("App1.Prg.udiCounter"), info.get()), e.result);
        EXPECT_EQ(e.symbols->Calls(), e.calls);
    }
}

TEST_F(Values, TheVarInfoOffsetReachesTheOlderMethods) {
    FakeSymbols v1(Kind(FakeRegistration::Table18));
    ASSERT_EQ(v1.Register(), ERR_OK);
    v1.Data().aiMatrix[5] = 0x1234;
    VarInfo info;
    info.info.Offset = 10;  // element [2,2]
    RTS_UI16 value = 0;
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(IecVarAccGetValue3(v1.Handle(), v1.Node("App1.Prg.aiMatrix"), info.get(), &value, 2, &result), 2u);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(IecVarAccGetAddress3(v1.Handle(), v1.Node("App1.Prg.aiMatrix"), info.get(), &result),
              reinterpret_cast<RTS_UI8*>(&v1.Data().aiMatrix[5]));
    EXPECT_EQ(result, ERR_OK);
    // Without swapping nothing is asked.
    v1.ClearCalls();
    EXPECT_EQ(IecVarAccSwap3(v1.Handle(), v1.Node("App1.Prg.aiMatrix"), info.get(), &value, 2, 0, &result), 0u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_TRUE(v1.Calls().empty());
    // The size of what the var info addresses, flagged while the native size is asked.
    FakeSymbols full;
    ASSERT_EQ(full.Register(), ERR_OK);
    VarInfo element;
    RTS_HANDLE h = full.Handle();
    const RTS_HANDLE matrix = IecVarAccGetNode3("App1.Prg.aiMatrix[2,1]", &h, element.get(), &result);
    EXPECT_EQ(IecVarAccGetNativeSize(h, matrix, element.get(), &result), 2u);
    EXPECT_EQ(element.info.Flags & IECVARACC_VARINFO_FLAG_NATIVE_SIZE, 0);
    EXPECT_EQ(IecVarAccGetNativeSize(h, matrix, nullptr, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
}

// The older Swap2 takes no size: it swaps the part at the offset as far as the configuration
// reckons it (GetSize2 at that offset). A caller's buffer that ends before that is not handed to
// it; the caller is told to use the sized Swap instead, and no byte behind its buffer changes.
TEST_F(Values, ASwapStaysInsideTheCallersBuffer) {
    FakeSymbols v3(Kind(FakeRegistration::Table24));
    FakeSymbols no79(Kind(FakeRegistration::Base, false));
    for (FakeSymbols* s : {&v3, &no79}) {
        SCOPED_TRACE(s == &v3 ? "v3" : "base without 79");
        ASSERT_EQ(s->Register(), ERR_OK);
        const RTS_HANDLE matrix = s->Node("App1.Prg.aiMatrix");
        struct Case {
            const char* element;
            const char* method;  // the method that swaps the element
        };
        for (const Case& c : {Case{"App1.Prg.aiMatrix[1,0]", "Swap"}, Case{"App1.Prg.aiMatrix[2,2]", "Swap2"}}) {
            SCOPED_TRACE(c.element);
            VarInfo info;
            RTS_HANDLE h = s->Handle();
            RTS_RESULT result = ERR_FAILED;
            ASSERT_EQ(IecVarAccGetNode3(c.element, &h, info.get(), &result), matrix);
            // The element's two bytes, then bytes of whatever lies behind the caller's buffer.
            RTS_UI8 bytes[12] = {0x11, 0x22, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
            const std::vector<RTS_UI8> behind(bytes + 2, bytes + sizeof(bytes));
            s->ClearCalls();
            // As every caller does: Swap3, then the sized Swap when that is not implemented.
            IecVarAccSwap3(h, matrix, info.get(), bytes, 2, 1, &result);
            if (result == ERR_NOT_IMPLEMENTED) IecVarAccSwap(h, matrix, bytes, 2, 1, &result);
            EXPECT_EQ(result, ERR_OK);
            EXPECT_EQ(bytes[0], 0x22);
            EXPECT_EQ(bytes[1], 0x11);
            EXPECT_EQ(std::vector<RTS_UI8>(bytes + 2, bytes + sizeof(bytes)), behind);
            EXPECT_TRUE(s->Called(c.method));
        }
        ASSERT_EQ(s->Unregister(), ERR_OK);
    }
}

TEST_F(Values, WritesAreAnnouncedAndMayBeRefused) {
    FakeSymbols symbols;
    ASSERT_EQ(symbols.Register(), ERR_OK);
    const RTS_HANDLE h = symbols.Handle();
    const RTS_HANDLE node = symbols.Node("App1.Prg.udiCounter");
    VarInfo info;
    RTS_HANDLE found = h;
    IecVarAccGetNode3("App1.Prg.udiCounter", &found, info.get(), nullptr);

    RTS_UI32 value = 42;
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(IecVarAccSetValue3(h, node, info.get(), &value, sizeof(value), &result), 4u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(symbols.Data().udiCounter, 42u);
    ASSERT_EQ(SetValueEvents().size(), 2u);
    EXPECT_EQ(SetValueEvents()[0].eventId, EVT_VARACC_PREPARE_SETVALUE);
    EXPECT_EQ(SetValueEvents()[1].eventId, EVT_VARACC_AFTER_SETVALUE);
    for (const SetValueEvent& e : SetValueEvents()) {
        EXPECT_EQ(e.param.hInterface, h);
        EXPECT_EQ(e.param.hNode, node);
        EXPECT_EQ(e.param.pVarInfo, info.get());
        EXPECT_EQ(e.param.ulSize, 4u);
        EXPECT_EQ(e.param.pValue, &value);
        EXPECT_EQ(e.param.pContext, nullptr);
    }

    // A callback that denies: nothing written, no after event, and the registry stays usable.
    DenyWrites(true);
    value = 7;
    EXPECT_EQ(IecVarAccSetValue3(h, node, info.get(), &value, sizeof(value), &result), 0u);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);
    EXPECT_EQ(symbols.Data().udiCounter, 42u);
    EXPECT_EQ(SetValueEvents().size(), 3u);
    EXPECT_EQ(IecVarAccGetSize(h, node, &result), 4u);
    EXPECT_EQ(result, ERR_OK);

    // A configuration without SetValue3 writes through SetValue at the var info's offset.
    DenyWrites(false);
    FakeSymbols v1(Kind(FakeRegistration::Table18));
    ASSERT_EQ(v1.Register(), ERR_OK);
    VarInfo element;
    element.info.Offset = 4;
    const RTS_UI16 word = 0x55AA;
    EXPECT_EQ(IecVarAccSetValue3(v1.Handle(), v1.Node("App1.Prg.aiMatrix"), element.get(), const_cast<RTS_UI16*>(&word),
                                 2, &result),
              2u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(v1.Data().aiMatrix[2], 0x55AA);
    EXPECT_TRUE(v1.Called("SetValue"));
    // Invalid handles: nothing called, still announced after.
    const size_t before = SetValueEvents().size();
    EXPECT_EQ(IecVarAccSetValue3(RTS_INVALID_HANDLE, node, info.get(), &value, 4, &result), 0u);
    EXPECT_EQ(result, ERR_FAILED);
    ASSERT_EQ(SetValueEvents().size(), before + 1);
    EXPECT_EQ(SetValueEvents().back().eventId, EVT_VARACC_AFTER_SETVALUE);
}

TEST_F(Values, AddressesReadAsIecDirectAddresses) {
    FakeSymbolData* data = GiveSegments(app_);
    ASSERT_NE(data, nullptr);
    FakeSymbolsOptions options;
    options.data = data;
    FakeSymbols symbols(options);
    ASSERT_EQ(symbols.Register(), ERR_OK);
    const RTS_HANDLE h = symbols.Handle();

    struct Case {
        const char* path;
        RTS_UI32 appFlags;
        RTS_UI32 extraOffset;
        int bitNumber;  // -1: as the lookup set it
        const char* text;
    };
    const Case cases[] = {
        {"App1.Prg.xInput", 0, 0, -1, "%IX2.3"},
        {"App1.Prg.iMarker", 0, 0, -1, "%MW5"},
        {"App1.Prg.iMarker", 0x20000, 0, -1, "%MW10"},
        {"App1.Prg.iMarker", 0, 1, -1, "%MB11"},
        {"App1.Prg.xInput", 0x40000, 1, 1, "%IX1.9"},  // a bit at byte 3, bits counted in words
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        app_->ApplicationFlags = c.appFlags;
        VarInfo info;
        RTS_HANDLE found = h;
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE node = IecVarAccGetNode3(c.path, &found, info.get(), &result);
        ASSERT_EQ(result, ERR_OK);
        info.info.Offset += c.extraOffset;
        if (c.bitNumber >= 0) info.info.BitNumber = static_cast<RTS_UI8>(c.bitNumber);
        char text[16] = "";
        RTS_I32 length = sizeof(text);
        EXPECT_EQ(IecVarAccGetAddressInfo(h, node, info.get(), text, &length), ERR_OK);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(length, static_cast<RTS_I32>(strlen(c.text) + 1));
        // Without a buffer: the length alone.
        length = 0;
        EXPECT_EQ(IecVarAccGetAddressInfo(h, node, info.get(), nullptr, &length), ERR_OK);
        EXPECT_EQ(length, static_cast<RTS_I32>(strlen(c.text) + 1));
    }
    app_->ApplicationFlags = 0;
    // A room too small for the whole text is refused, and its length says how much is needed.
    {
        VarInfo info;
        RTS_HANDLE found = h;
        const RTS_HANDLE node = IecVarAccGetNode3("App1.Prg.xInput", &found, info.get(), nullptr);
        char room[8];
        for (RTS_I32 size : {1, 6}) {
            memset(room, 'x', sizeof(room));
            RTS_I32 length = size;
            EXPECT_EQ(IecVarAccGetAddressInfo(h, node, info.get(), room, &length), ERR_BUFFERSIZE) << size;
            EXPECT_EQ(length, 7) << size;
            EXPECT_EQ(room[0], 'x') << "nothing written";
        }
        RTS_I32 length = 7;
        EXPECT_EQ(IecVarAccGetAddressInfo(h, node, info.get(), room, &length), ERR_OK);
        EXPECT_STREQ(room, "%IX2.3");
    }
    // Without a var info the node's own address; outside the segments there is none.
    char text[16] = "";
    RTS_I32 length = sizeof(text);
    EXPECT_EQ(IecVarAccGetAddressInfo(h, symbols.Node("App1.Prg.iMarker"), nullptr, text, &length), ERR_OK);
    EXPECT_STREQ(text, "%MW5");
    EXPECT_EQ(IecVarAccGetAddressInfo(h, symbols.Node("App1.Prg.lrValue"), nullptr, text, &length), ERR_FAILED);
    EXPECT_EQ(IecVarAccGetAddressInfo(h, RTS_INVALID_HANDLE, nullptr, text, &length), ERR_PARAMETER);
}

}  // namespace
