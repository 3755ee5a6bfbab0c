// A symbol configuration for tests, written the way application code implements one, but in the
// test process: a function-block instance with real method tables whose methods the runtime calls
// through SysCpuCallIecFuncWithParams, registered with the runtime's IEC functions.
//
//     velmora::test::FakeSymbols symbols;                 // base instance, every interface
//     ASSERT_EQ(symbols.Register(), ERR_OK);             // iecvaraccregisterinstancebase
//     RTS_HANDLE hNode = IecVarAccGetNode3("App1.Prg.iMarker", &hInterface, &varInfo, &result);
//     symbols.Data().iMarker ...                         // the variable's memory
//
// The tree (node type 4892 folder, 1549 variable; type classes in brackets):
//
//     ROOT__NODE                      root of both applications (FakeSymbolsOptions::multiRoot)
//       App1                          the first application (the root itself without multiRoot)
//         Prg                         a program
//           xInput     BOOL  [0]      bit 3 of byte 2 of the input segment (var-info flag 0x4)
//           iMarker    INT   [7]      byte 10 of the memory segment
//           aiMatrix   ARRAY[1..2, 0..2] OF INT   [26]   elements only through its type
//           aaiNested  ARRAY[0..1] OF ARRAY[0..3] OF INT [26]
//           stListed   Point [28]     members x, y (DINT) listed in the tree
//           stHidden   Hidden [28]    members hx, hy (DINT) only in its type description
//           lrValue    LREAL [15]
//           sText      STRING(80) [16], 81 bytes
//           udiCounter UDINT [12]
//           abyLarge   ARRAY OF BYTE [26] only with FakeSymbolsOptions::largeSize
//       App2                          (multiRoot only)
//         Prg2
//           diOther    DINT  [8]
//           stPair     Point [28]     members a, b listed in the tree
//
// Paths name the nodes from the application on ("App1.Prg.aiMatrix[2,2]", "App1.Prg.stHidden.hx",
// "App1.Prg.aaiNested[1][2]"); a leading "ROOT__NODE." is accepted. Lookups resolve array
// elements to the array's node with the element's byte offset in the var info's Offset, and keep
// the addressed part's type in the configuration's part of a full var info.
//
// Registration: by method table of 18, 22 or 24 methods (versions 1-3), or by base instance
// answering the interfaces chosen (72 is required). Node handles are FakeNode pointers, type
// nodes FakeType pointers. The fake records every handle it hands out and every one it is asked
// about: Strangers() names those it never handed out in its current registration.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::test {

struct FakePoint {
    int32_t x;
    int32_t y;
};

// Where the fake's variables live. A test may place it in an application's area (the input
// segment is abyInputs, the memory segment abyMarkers) to get IEC direct addresses.
struct FakeSymbolData {
    uint8_t abyInputs[16];   // xInput is bit 3 of byte 2
    uint8_t abyMarkers[32];  // iMarker is the INT at byte 10
    int16_t aiMatrix[6];
    int16_t aaiNested[2][4];
    FakePoint stListed;
    FakePoint stHidden;
    double lrValue;
    char sText[81];
    uint32_t udiCounter;
    int32_t diOther;
    FakePoint stPair;
};
inline constexpr size_t kFakeInputByte = 2;
inline constexpr uint8_t kFakeInputBit = 3;
inline constexpr size_t kFakeMarkerByte = 10;
// GetTypeClassFromType with mode 2 answers this POU class (bits 0xF00) over a structure's class.
inline constexpr uint32_t kFakePouClass = 0x5A00;

enum class FakeRegistration { Table18, Table22, Table24, Base };

struct FakeSymbolsOptions {
    FakeRegistration registration = FakeRegistration::Base;
    // The interfaces a base instance answers; without 72 the registration fails.
    std::set<uint32_t> interfaces = {IECVARACC_ITF_MAIN,      IECVARACC_ITF_VARINFO, IECVARACC_ITF_CHILD,
                                     IECVARACC_ITF_TYPES,     IECVARACC_ITF_DERIVED, IECVARACC_ITF_NODE4,
                                     IECVARACC_ITF_NAMESPACE, IECVARACC_ITF_ATTRIBUTES, IECVARACC_ITF_CONTENT,
                                     IECVARACC_ITF_BROWSE3,   IECVARACC_ITF_REFERENCE, IECVARACC_ITF_COMPAT};
    bool multiRoot = true;
    // The first application's name: the node's name and interface 164's answer.
    std::string application = "App1";
    // The name of the application's node when it is not the application's name.
    std::string applicationNode;
    FakeSymbolData* data = nullptr;  // null: the fake's own
    // What the browse methods report when they find no node; nullopt leaves the runtime's preset.
    std::optional<RTS_RESULT> browseNoneResult = ERR_NO_OBJECT;
    // Non-zero: "App1.Prg.abyLarge", an ARRAY[0..largeSize-1] OF BYTE (type "Large") in memory of
    // its own (Large()), the last child of Prg.
    uint32_t largeSize = 0;
};

struct FakeNode;
struct FakeType;
struct FakeInstance;

class FakeSymbols {
public:
    explicit FakeSymbols(const FakeSymbolsOptions& options = {});
    ~FakeSymbols();  // unregisters what is still registered
    FakeSymbols(const FakeSymbols&) = delete;
    FakeSymbols& operator=(const FakeSymbols&) = delete;

    // Calls the registration IEC function of the chosen kind; the result it reported.
    RTS_RESULT Register();
    // iecvaraccunregisterinstance; its result.
    RTS_RESULT Unregister();
    // Drops the declared node of a path as an online change drops a variable: tells the runtime
    // with iecvaraccinvalidatenode (its result) and counts the node as never handed out until a
    // method answers it again.
    RTS_RESULT Invalidate(const std::string& path);
    RTS_HANDLE Handle() const { return hInterface_; }
    // The reference registered (the base interface, or the main interface of a table).
    IecInterfacePart* Reference() const;

    // The declared node of a path ("App1.Prg.stListed.x"); RTS_INVALID_HANDLE when there is none.
    RTS_HANDLE Node(const std::string& path) const;
    // A type by name ("INT", "Matrix", "Nested", "Row", "Point", "Hidden").
    RTS_HANDLE Type(const std::string& name) const;
    const char* NameOf(RTS_HANDLE hNode) const;
    FakeSymbolData& Data() const { return *data_; }
    // The bytes of "App1.Prg.abyLarge" (empty without FakeSymbolsOptions::largeSize).
    std::vector<uint8_t>& Large() const;

    // --- what the runtime did -------------------------------------------------------------------
    // The methods called since the last clear, by name ("GetSize3", "QueryInterface:79").
    std::vector<std::string> Calls() const;
    void ClearCalls();
    bool Called(const std::string& method) const;
    // Every node and type handle a method was asked about that this registration never handed out
    // (a handle of an earlier registration, of another configuration, or one made up), as
    // "<method> <handle>". Handed out are the handles the methods answered and those Node() and
    // Type() gave; a registration forgets what the one before it handed out.
    std::vector<std::string> Strangers() const;
    // How many handles the current registration handed out.
    size_t HandedOut() const;
    // The most methods that were ever running at one time.
    int MaxConcurrentCalls() const { return maxInside_.load(); }

    // --- behaviour a test asks for ---------------------------------------------------------------
    // IsDerivedType executes an invalid instruction (a processor exception inside the method).
    void FaultInIsDerivedType(bool fault) { faultIsDerived_ = fault; }
    // Every method lingers a moment inside, so that overlapping calls would meet there.
    void Linger(bool linger) { linger_ = linger; }
    // The var-info flags a lookup sets besides the bit flag (0x8: shorter writes accepted).
    void LookupFlags(uint16_t flags) { lookupFlags_ = flags; }
    // Called inside every GetValue3 and SetValue3 (true for a write), on the caller's thread.
    void OnValue(std::function<void(bool write)> probe);
    // The user handle in the var info of the latest GetValue3 or SetValue3 (-1 before any).
    RTS_HANDLE LastValueUser() const { return lastValueUser_.load(); }

    // Used by the method bodies.
    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    friend struct Impl;
    friend struct FakeMethods;
    FakeSymbolsOptions options_;
    std::unique_ptr<FakeSymbolData> ownData_;
    FakeSymbolData* data_;
    std::unique_ptr<Impl> impl_;
    RTS_HANDLE hInterface_ = RTS_INVALID_HANDLE;
    bool registered_ = false;

    mutable std::mutex callsMutex_;
    std::vector<std::string> calls_;
    std::atomic<int> inside_{0};
    std::atomic<int> maxInside_{0};
    std::atomic<bool> faultIsDerived_{false};
    std::atomic<bool> linger_{false};
    uint16_t lookupFlags_ = 0;
    std::function<void(bool)> valueProbe_;
    std::atomic<RTS_HANDLE> lastValueUser_{RTS_INVALID_HANDLE};
};

// The registry's IEC functions as the fake calls them: directly in a test program
// (FakeSymbolsRegister.cpp), bound through the component manager in a loaded module.
void FakeRegisterCall(FakeRegistration registration, iecvaraccregisterinstance_struct* p);
void FakeUnregisterCall(iecvaraccunregisterinstance_struct* p);
void FakeInvalidateCall(iecvaraccinvalidatenode_struct* p);

}  // namespace velmora::test
