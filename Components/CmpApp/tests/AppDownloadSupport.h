// Download requests of the application group built by hand, and a small application made of
// this test program's own functions: its code area holds jumps to them (machine code of this
// host), its data area their cells, the slot of an external reference and the variables of its
// property accessors. The functions record how they were called.
#pragma once

#include "AppTestSupport.h"
#include "DownloadFormat.h"
#include "IecAbi.h"

#include <optional>
#include <string>
#include <vector>

namespace apptest {

using velmora::test::Bytes;
using velmora::test::download::Location;

// A jump to the function, as machine code of this host.
Bytes Jump(IEC_FUNCTION target);

// --- the tags of a request ------------------------------------------------------------------------
inline constexpr RTS_UI16 kCreateBootproject = velmora::test::download::kHeaderCreateValid |
                                               velmora::test::download::kHeaderCreateBootproject;
inline constexpr RTS_UI16 kNoBootproject = velmora::test::download::kHeaderCreateValid;

struct AreaDesc {
    RTS_UI16 area;
    RTS_UI16 type;
    RTS_UI32 size;
};
struct Chunk {
    Location at;
    Bytes data;
};
struct ExternalRef {
    Location slot;
    RTS_UI32 refId = 0;
    std::string name;
    bool systemApplication = false;  // child 3 instead of 2
    RTS_UI32 signature = 0;
    RTS_UI32 version = 0;
};

Bytes HeaderTags(RTS_UI32 appSession, RTS_UI16 flags = kCreateBootproject,
                 std::optional<RTS_UI32> sequence = std::nullopt);
// The retain identifier of area i is retainIdBase + i.
Bytes AreaListTag(const std::vector<AreaDesc>& areas, const RTS_GUID& codeGuid, const RTS_GUID& dataGuid,
                  bool withRetainIds = true, RTS_UI32 retainIdBase = 0x100);
Bytes AreaContentTag(const std::vector<Chunk>& chunks);
Bytes ExternalsTag(const std::vector<ExternalRef>& refs);
Bytes AppInfoTag(const std::vector<std::pair<RTS_UI32, std::string>>& texts);
Bytes AccessorsTag(const std::vector<std::pair<Location, std::string>>& accessors);
// Tag 0x86: location children, then u32 children.
Bytes CodeInitTag(const std::vector<std::pair<RTS_UI32, Location>>& locations,
                  const std::vector<std::pair<RTS_UI32, Bytes>>& values = {});
Bytes Join(std::initializer_list<Bytes> parts);

// --- the application of this test program ------------------------------------------------------------
inline constexpr RTS_UI16 kCodeArea = 0;
inline constexpr RTS_UI16 kDataArea = 1;
inline constexpr RTS_UI32 kAppAreaSize = 512;
// Places in the data area.
inline constexpr RTS_UI32 kCellGlobalInit = 0;
inline constexpr RTS_UI32 kCellGlobalExit = 8;
inline constexpr RTS_UI32 kCellDownloadPou = 16;
inline constexpr RTS_UI32 kSlotLinked = 32;
inline constexpr RTS_UI32 kTextAccessor = 48;
inline constexpr RTS_UI32 kVersionAccessor = 56;
inline constexpr RTS_UI32 kOtherAccessor = 64;

// What the application's entries and accessors saw, in order ("Relocate", "CodeInit",
// "GlobalInit", "DownloadPOU", "GlobalExit", "Text:<key>", "Version").
std::vector<std::string>& EntryCalls();
// bInitRetains of every GlobalInit call.
std::vector<int>& InitRetains();

// The parts of a download of the application (tags after the header): area list, area
// content, external references, application information, property accessors, code
// initialisation.
struct NativeApp {
    RTS_GUID codeGuid{};
    RTS_GUID dataGuid{};
    Bytes areaList, areaContent, externals, appInfo, accessors, codeInit;
    std::vector<Bytes> Parts() const { return {areaList, areaContent, externals, appInfo, accessors, codeInit}; }
};
NativeApp MakeNativeApp(RTS_UI32 seed = 1);
// Area content of the code area alone (no variable of the data area).
Bytes CodeAreaContent();

// The requests of a download of the parts: each begins with the header (and the sequence tag
// when sequence is given, counting from it) and carries at most partsPerRequest parts.
std::vector<Bytes> DownloadRequests(RTS_UI32 appSession, const std::vector<Bytes>& parts, size_t partsPerRequest,
                                    RTS_UI16 flags = kCreateBootproject,
                                    std::optional<RTS_UI32> sequence = std::nullopt);

// The records of a boot-project file after its header: service id and content.
struct BootRecord {
    RTS_UI16 serviceId;
    RTS_UI32 sessionId;
    Bytes content;
};
std::vector<BootRecord> BootRecords(const std::string& file);

// The fixture of the download tests.
class DownloadTest : public AppTest {
protected:
    void SetUp() override;
    // Creates the application and logs in to it on the channel: the application session.
    RTS_UI32 CreateAndLogin(const std::string& name, RTS_UI32 channel = kChannel);
    // A request of the channel's online session handed to the dispatcher as the service server
    // hands it over, without the channel double's buffers (a request of any size).
    velmora::test::ServiceReply Dispatch(const Bytes& content, RTS_UI16 service = SRV_APP_DOWNLOAD);
};

}  // namespace apptest
