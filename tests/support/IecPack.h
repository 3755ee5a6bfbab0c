// The test-application packer: a small static linker that turns a compiled application object
// (ELF relocatable, see tests/apps/IecApp.h for what it must contain) into the memory areas of
// a download, and a writer of the download requests and of a boot project for it.
//
//   IecPackedApp app;
//   std::string error;
//   ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "App1"}, &app, &error)) << error;
//   std::vector<Bytes> contents = IecDownloadRequests(app, {.sessionId = appSession});
//   // each content goes out as one SRV_APP_DOWNLOAD request (service group 2, service 5),
//   // or: IecWriteBootProject(plcLogicDir, app, contents, {...}, &error);
//
// Layout: area 0 (code) holds the code and read-only data behind a 16-byte reserve, then the
// fixup table; area 1 (data) the writable data, the external-function slots and the zeroed
// data; area 2 (retain) the retain variables, when there are any. Each area is linked for
// the start given in IecPackOptions::linkBases (0 by default). A 32-bit field that refers to
// another area, or an absolute address of any area, becomes one fixup that the application's
// relocator applies when the runtime calls it; the other references are resolved here.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"
#include "DownloadFormat.h"
#include "ServiceClient.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

inline constexpr RTS_UI16 kIecCodeArea = 0;
inline constexpr RTS_UI16 kIecDataArea = 1;
inline constexpr RTS_UI16 kIecRetainArea = 2;

struct IecPackedArea {
    RTS_UI16 index = 0;
    RTS_UI16 type = 0;       // download::kAreaType*
    RTS_UI32 retainId = 0;   // AreaRetainId of the area list (retain areas only)
    bool downloaded = true;  // retain areas are allocated, never written by the download
    Bytes image;             // the linked bytes; its size is the area's size (a multiple of 8)
};

struct IecExternalRef {
    std::string name;  // the runtime's IEC function
    download::Location slot;
    RTS_UI32 refId = 0;
    RTS_UI32 signatureId = 0;  // 0: any
    RTS_UI32 version = 0;      // 0: any
};

struct IecFixup {
    RTS_UI16 area = 0;
    RTS_UI32 offset = 0;
    RTS_UI16 targetArea = 0;
    RTS_UI8 kind = 0;  // IEC_FIXUP_*
};

struct IecPackOptions {
    std::string name = "TestApp";
    // Area starts the image is linked for; with any non-zero start the download carries them
    // as its table of linked areas, and the relocator moves by the difference.
    std::array<RTS_UI32, 10> linkBases{};
    std::optional<RTS_GUID> codeGuid{};  // default: derived from the code
    std::optional<RTS_GUID> dataGuid{};  // default: derived from the data layout
};

struct IecPackedApp {
    std::string name;
    RTS_GUID codeGuid{};
    RTS_GUID dataGuid{};
    std::vector<IecPackedArea> areas;
    std::vector<IecExternalRef> externals;
    std::vector<IecFixup> fixups;
    // Entry points and cells of the code initialisation (absent ones are not in the download).
    std::optional<download::Location> relocate, codeInit, globalInitCell, globalExitCell, downloadPouCell,
        runtimeVersion;
    std::optional<std::array<RTS_UI32, 10>> linkedAreas;
    std::vector<RTS_UI32> breakpointSites;  // offsets in area 0 of the 5-byte patch sites
    std::map<std::string, download::Location> symbols;  // every named object and function

    const IecPackedArea* Area(RTS_UI16 index) const;
    // The place of a symbol; nullopt when the object defines none of that name.
    std::optional<download::Location> Symbol(const std::string& name) const;
};

// Links the object; false with a message naming the section, offset and symbol at fault.
bool IecPackObject(const Bytes& object, const IecPackOptions& options, IecPackedApp* pApp, std::string* pError);
bool IecPackObjectFile(const std::string& path, const IecPackOptions& options, IecPackedApp* pApp,
                       std::string* pError);
// The test application that the build compiles (tests/apps), or one of its variants: "LargeFrame",
// "StartTargetVisu", "StartWebVisu" (tests/apps/TestAppVisu.c).
std::string IecTestAppObject(const std::string& variant = "");

// For a runtime without the visualisation handler and bitmap pool: a stand-in for each of their
// IEC functions that the test application links ("vish...", "bmppool..."), which leaves the
// record as the application set it, and so reads as "no visualisation". Null for other names.
IEC_FUNCTION IecVisuAbsentStandIn(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Download requests and boot projects

struct IecDownloadOptions {
    RTS_UI32 sessionId = 1;  // the application session id of SRV_APP_LOGIN
    RTS_UI16 headerFlags = download::kHeaderCreateValid | download::kHeaderCreateBootproject;
    bool sequence = false;         // tag 9 in every request, numbered from firstSequence
    RTS_UI32 firstSequence = 0;
    RTS_UI32 chunkSize = 32768;    // bytes of area content per chunk
    RTS_UI32 maxRequestSize = 0;   // split into requests of at most this many content bytes (0: one)
    // Application information (tag 0x87): child id and text; empty: the name as child 1.
    std::vector<std::pair<RTS_UI32, std::string>> info{};
    // Tag 0x72 in the code initialisation: the CRC-32 of all request contents of the download,
    // taken with this field 0 (the runtime checks it for signed downloads).
    bool downloadCrc = false;
};

// The contents of the SRV_APP_DOWNLOAD requests, in order. Each begins with its own header tag
// (and sequence tag); the area list comes first, the code initialisation (tag 0x86) last.
std::vector<Bytes> IecDownloadRequests(const IecPackedApp& app, const IecDownloadOptions& options);

// Creates the application on the device, logs in to it and sends its download requests over the
// client, which has logged in to the device: the application session, 0 when the creation or the
// login was refused. The replies of the download are not looked at.
RTS_UI32 IecCreateAndDownload(ServiceClient& client, const IecPackedApp& app);

// A signed download: build the requests with {.sequence = true, .downloadCrc = true}, then
// sign them. Each signed request is the protection tag 0x8A { 2: detached CMS signature (DER)
// over the rest } followed by the request as it was.
struct IecSigner {
    std::string certificatePem;
    std::string keyPem;
};
bool IecSignRequests(const std::vector<Bytes>& requests, const IecSigner& signer, std::vector<Bytes>* pSigned,
                     std::string* pError);

struct IecBootProjectOptions {
    RTS_UI32 sessionId = 1;  // header tag 0x74: the session id the records' header tags carry
    RTS_UI32 targetType = 0;
    RTS_UI32 targetId = 0;
    RTS_UI32 targetVersion = 0;
    // The check file carries the first-load flag: the first load initialises the retain data
    // (a boot project made away from the device, that no retain file can belong to yet).
    bool firstLoad = false;
};

// The ".app" file: the header, the creation record and one record per download request.
Bytes IecBootProjectFile(const IecPackedApp& app, const std::vector<Bytes>& requests,
                         const IecBootProjectOptions& options);
// The ".crc" file for a boot-project file of that CRC (with the flags tag when bFirstLoad).
Bytes IecBootProjectCrcFile(const std::string& name, RTS_UI32 crc, bool bFirstLoad = false);
// Writes "<dir>/<name>.app" and "<dir>/<name>.crc" (the standard CRC-32 of the ".app").
bool IecWriteBootProject(const std::string& dir, const IecPackedApp& app, const std::vector<Bytes>& requests,
                         const IecBootProjectOptions& options, std::string* pError);

}  // namespace velmora::test
