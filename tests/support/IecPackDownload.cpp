// The packer's writers: the download requests of a packed application, and the boot-project
// file and check file that a download of it leaves (written directly, for tests that start
// the runtime on a boot project).
#include "IecPack.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>

namespace velmora::test {

namespace {

using namespace download;

void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// The content starts with a 2-byte area count padded to 12 bytes, then the code GUID and the data
// GUID. Next comes an 8-byte entry per area, and after all entries a 4-byte retain id per area in
// the same order. Three areas thus add 24 + 12 = 36 bytes behind the GUIDs.
Bytes AreaList(const IecPackedApp& app) {
    Bytes content = Le16(static_cast<RTS_UI16>(app.areas.size()));
    content.resize(12, 0);
    Append(content, GuidBytes(app.codeGuid));
    Append(content, GuidBytes(app.dataGuid));
    for (const IecPackedArea& area : app.areas) {
        Append(content, Le32(static_cast<RTS_UI32>(area.image.size())));
        Append(content, Le16(area.index));
        Append(content, Le16(area.type));
    }
    // The ids follow as a table of their own, matched to the entries by position, so areas without
    // a retain id still write their 0.
    for (const IecPackedArea& area : app.areas) Append(content, Le32(area.retainId));
    return content;
}

// The caller vouches that data holds size bytes; nothing is checked here.
Bytes Chunk(RTS_UI16 area, RTS_UI32 offset, const RTS_UI8* data, RTS_UI32 size) {
    TagBuilder tags;
    tags.Begin(kTagAreaChunk);
    AddLocation(tags, kTagChunkLocation, {area, offset});
    // The chunk data begins with its own length, which counts only the area bytes behind it.
    Bytes content = Le32(size);
    content.insert(content.end(), data, data + size);
    tags.Data(kTagChunkData, content);
    return tags.End().Build();
}

Bytes Externals(const IecPackedApp& app) {
    TagBuilder tags;
    tags.Begin(kTagExternals);
    for (const IecExternalRef& ref : app.externals) {
        Bytes descriptor = Le16(ref.slot.area);
        // The signature id goes before the reference id here, unlike the member order of
        // IecExternalRef.
        for (RTS_UI32 v : {ref.slot.offset, ref.signatureId, ref.refId, ref.version}) Append(descriptor, Le32(v));
        tags.Begin(kTagExternal).Data(kTagExternalDescriptor, descriptor, 2);
        tags.Data(kTagExternalFunction, Text(ref.name)).End();
    }
    return tags.End().Build();
}

Bytes AppInfo(const IecPackedApp& app, const IecDownloadOptions& options) {
    TagBuilder tags;
    tags.Begin(kTagAppInfo);
    // The name is added only when the caller gives no entries at all; a caller with its own list
    // must include child 1 itself if it wants the name.
    if (options.info.empty()) tags.Data(1, Text(app.name), 2);
    for (const auto& [id, text] : options.info) {
        // Child 3 is written as a number, so the text "42" becomes the 32-bit value 42. std::stoul
        // throws on text that does not start with a number.
        if (id == 3) tags.U32(id, static_cast<RTS_UI32>(std::stoul(text)));
        else tags.Data(id, Text(text), 2);
    }
    return tags.End().Build();
}

Bytes CodeInit(const IecPackedApp& app, bool downloadCrc) {
    TagBuilder tags;
    tags.Begin(kTagCodeInit);
    const std::pair<RTS_UI32, const std::optional<Location>*> entries[] = {
        {kInitRelocate, &app.relocate},           {kInitCodeInit, &app.codeInit},
        {kInitGlobalInit, &app.globalInitCell},   {kInitGlobalExit, &app.globalExitCell},
        {kInitDownloadPou, &app.downloadPouCell}, {kInitRuntimeVersion, &app.runtimeVersion},
    };
    for (const auto& [tag, location] : entries) {
        // An absent entry point writes no tag at all, rather than a location of zeros.
        if (location->has_value()) AddLocation(tags, tag, **location);
    }
    if (app.linkedAreas) {
        // All ten starts are written, zeros included: the tag repeats without an area number, so
        // only its position tells which area it belongs to.
        for (RTS_UI32 start : *app.linkedAreas) tags.U32(kInitLinkedArea, start);
    }
    if (downloadCrc) tags.U32(kInitCrc, 0);  // last: filled in when all requests are known
    return tags.End().Build();
}

// One request under construction: its tags so far, and whether an area-content tag is open.
struct Request {
    TagBuilder tags;
    bool contentOpen = false;
    // Stays true while the request holds only its header and sequence tags, so that such a request
    // is never closed and sent by the size limit.
    bool empty = true;
};

}  // namespace

// First cuts the download into finished pieces in their required order, then packs them one after
// another into requests, opening a new one when the next piece would pass the size limit.
std::vector<Bytes> IecDownloadRequests(const IecPackedApp& app, const IecDownloadOptions& options) {
    // The pieces in request order; chunks share one area-content tag per request.
    struct Piece {
        Bytes bytes;
        bool chunk;
    };
    std::vector<Piece> pieces;
    TagBuilder areaList;
    areaList.Data(kTagAreaList, AreaList(app));
    pieces.push_back({areaList.Build(), false});
    // The lower bound of 4 matters for a chunkSize of 0, with which the loop below would never
    // advance.
    const RTS_UI32 chunkSize = std::max<RTS_UI32>(options.chunkSize, 4);
    for (const IecPackedArea& area : app.areas) {
        // A retain area still appears in the area list, so it gets allocated, but brings no
        // chunks.
        if (!area.downloaded) continue;
        // An image of 70000 bytes with the default chunk size gives chunks at 0, 32768 and 65536,
        // the last one 4464 bytes long.
        for (size_t at = 0; at < area.image.size(); at += chunkSize) {
            const RTS_UI32 size = static_cast<RTS_UI32>(std::min<size_t>(chunkSize, area.image.size() - at));
            pieces.push_back({Chunk(area.index, static_cast<RTS_UI32>(at), area.image.data() + at, size), true});
        }
    }
    if (!app.externals.empty()) pieces.push_back({Externals(app), false});
    pieces.push_back({AppInfo(app, options), false});
    // This piece has to stay last, because the CRC is patched into the final four bytes of the
    // last request.
    pieces.push_back({CodeInit(app, options.downloadCrc), false});

    std::vector<Bytes> requests;
    RTS_UI32 sequence = options.firstSequence;
    // Each call takes the next sequence number, and each request started is also emitted, so the
    // numbers have no gaps.
    auto start = [&] {
        Request r;
        AddHeader(r.tags, options.sessionId, options.headerFlags, app.codeGuid, app.dataGuid);
        if (options.sequence) r.tags.U32(kTagSequence, sequence++);
        return r;
    };
    // Adds a piece (parents are always closed before a non-chunk piece).
    auto add = [](Request& r, const Piece& piece) {
        // Consecutive chunks go into the tag already open; the first piece of another sort closes
        // it, so that it does not become a child of the area content.
        if (piece.chunk && !r.contentOpen) r.tags.Begin(kTagAreaContent);
        if (!piece.chunk && r.contentOpen) r.tags.End();
        r.contentOpen = piece.chunk;
        r.tags.Raw(piece.bytes);
        r.empty = false;
    };
    // The size of a request with one more piece, found without building it (a copy of the
    // request per piece made an area of some megabytes cost seconds under the sanitizers). Whole
    // tags end on a 4-byte boundary, so an area-content tag opened for a chunk always takes the
    // same header.
    const size_t contentHeader = TagBuilder().Begin(kTagAreaContent).Size();
    auto sizeWith = [&](const Request& r, const Piece& piece) {
        const bool opens = piece.chunk && !r.contentOpen;
        return r.tags.Size() + (opens ? contentHeader : 0) + piece.bytes.size();
    };
    Request current = start();
    for (const Piece& piece : pieces) {
        // A request takes at least one piece, so a piece larger than the limit goes out in a
        // request of its own. Keep chunkSize well below maxRequestSize if the limit has to hold.
        if (options.maxRequestSize != 0 && !current.empty && sizeWith(current, piece) > options.maxRequestSize) {
            requests.push_back(current.tags.Build());
            current = start();
        }
        add(current, piece);
    }
    requests.push_back(current.tags.Build());
    if (options.downloadCrc) {
        // The CRC's field is the last word of the download: tag 0x72 ends tag 0x86, which ends
        // the last request.
        uLong crc = crc32(0L, nullptr, 0);
        // The requests are summed in order as one continuous stream, while the field itself still
        // holds 0.
        for (const Bytes& r : requests) crc = crc32(crc, r.data(), static_cast<uInt>(r.size()));
        const Bytes value = Le32(static_cast<RTS_UI32>(crc));
        std::copy(value.begin(), value.end(), requests.back().end() - 4);
    }
    return requests;
}

RTS_UI32 IecCreateAndDownload(ServiceClient& client, const IecPackedApp& app) {
    constexpr RTS_UI32 kGroupApp = 2;
    constexpr RTS_UI16 kLogin = 1, kCreate = 3, kDownload = 5;
    // The whole reply is compared with the expected bytes, so a further tag in it also counts as a
    // refusal.
    if (client.Call(kGroupApp, kCreate, CreateContent(app.name)).content != TagBuilder().U16(1, 0).Build()) return 0;
    const ServiceReply login = client.Call(kGroupApp, kLogin, TagBuilder().Text(1, app.name).Build());
    const Tag* outer = login.Find(0x81);
    const Tag* answer = outer != nullptr ? outer->Find(0x10) : nullptr;
    // The answer is a 16-bit result followed at offset 2 by the 32-bit session id, which makes 6
    // bytes the least that can be read.
    if (answer == nullptr || answer->content.size() < 6 || answer->U16() != 0) return 0;
    const RTS_UI32 session = answer->U32(2);
    for (const Bytes& request : IecDownloadRequests(app, {.sessionId = session})) {
        client.Call(kGroupApp, kDownload, request);
    }
    return session;
}

// The requests are copied in unchanged, so they must have been built with the same session id as
// options.sessionId; nothing here compares the two.
Bytes IecBootProjectFile(const IecPackedApp& app, const std::vector<Bytes>& requests,
                         const IecBootProjectOptions& options) {
    TagBuilder header;
    Bytes guids = GuidBytes(app.codeGuid);
    Append(guids, GuidBytes(app.dataGuid));
    header.Begin(kTagBootHeader)
        .Data(kTagBootName, Text(app.name))
        .Data(kTagBootGuids, guids)
        .U32(kTagBootSession, options.sessionId)
        .U32(kTagBootTargetId, options.targetId)
        .U32(kTagBootTargetType, options.targetType)
        .U32(kTagBootTargetVersion, options.targetVersion)
        .End();
    Bytes file = header.Build();
    Append(file, ServiceRecord(kSrvAppCreate, 0, CreateContent(app.name)));
    for (const Bytes& request : requests) Append(file, ServiceRecord(kSrvAppDownload, 0, request));
    return file;
}

Bytes IecBootProjectCrcFile(const std::string& name, RTS_UI32 crc, bool bFirstLoad) {
    Bytes content = Le32(crc);
    Append(content, Text(name));
    TagBuilder tags;
    tags.Data(kTagCrc, content);
    // The flags are one 32-bit little-endian word with bit 0 set; without the flag the tag is left
    // out.
    if (bFirstLoad) tags.Data(kTagCrcFlags, Bytes{1, 0, 0, 0});
    return tags.Build();
}

// The directory must exist already. The ".app" is written first, so a failure at the ".crc" leaves
// the new ".app" behind.
bool IecWriteBootProject(const std::string& dir, const IecPackedApp& app, const std::vector<Bytes>& requests,
                         const IecBootProjectOptions& options, std::string* pError) {
    const Bytes file = IecBootProjectFile(app, requests, options);
    const RTS_UI32 crc = static_cast<RTS_UI32>(crc32(crc32(0L, nullptr, 0), file.data(), static_cast<uInt>(file.size())));
    const std::pair<std::string, Bytes> outputs[] = {{dir + "/" + app.name + ".app", file},
                                                     {dir + "/" + app.name + ".crc", IecBootProjectCrcFile(app.name, crc, options.firstLoad)}};
    for (const auto& [path, bytes] : outputs) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Flushing brings a buffered write error to light here. A file that could not be opened
        // ends here as well, since its stream has already failed.
        if (!out.flush()) {
            *pError = "cannot write " + path;
            return false;
        }
    }
    return true;
}

}  // namespace velmora::test
