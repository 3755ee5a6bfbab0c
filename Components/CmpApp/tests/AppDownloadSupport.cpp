/*
 * Builds the tag-encoded download of a small application whose entry points are functions of this
 * test program, and reads stored boot records back. MakeNativeApp collects the bytes of the tag
 * builders, and DownloadRequests spreads such parts over requests. The code area receives
 * machine-code jumps and the data area receives function pointers, so entering the application
 * through them lands in this process, where the functions note their calls in EntryCalls and
 * InitRetains. DownloadTest creates the application, logs in and can hand a request straight to
 * the service dispatcher.
 */
#include "AppDownloadSupport.h"

#include "AppBootprojectDescribe.h"

#include <cstring>

namespace apptest {

using velmora::test::TagBuilder;
namespace dl = velmora::test::download;

// The whole 64-bit address is embedded, so the code works wherever it is copied and however far
// away target is. It takes 12 bytes on x86-64 and 16 on AArch64, so two jumps placed 16 bytes
// apart do not overlap.
Bytes Jump(IEC_FUNCTION target) {
    const auto address = reinterpret_cast<uint64_t>(target);
    Bytes code;
#if defined(__x86_64__)
    code = {0x48, 0xB8};  // movabs rax, address
    for (int i = 0; i < 8; ++i) code.push_back(static_cast<RTS_UI8>(address >> (8 * i)));
    code.insert(code.end(), {0xFF, 0xE0});  // jmp rax
#elif defined(__aarch64__)
    // The load takes its literal from 8 bytes past its own address, just behind these two words,
    // so the target address must follow them directly.
    const RTS_UI32 words[2] = {0x58000050, 0xD61F0200};  // ldr x16, #8; br x16
    code.resize(8);
    memcpy(code.data(), words, 8);
    for (int i = 0; i < 8; ++i) code.push_back(static_cast<RTS_UI8>(address >> (8 * i)));
#else
#error "no jump for this processor"
#endif
    return code;
}

// Without a sequence the number's tag is left out altogether; a sequence of 0 still writes the
// tag.
Bytes HeaderTags(RTS_UI32 appSession, RTS_UI16 flags, std::optional<RTS_UI32> sequence) {
    TagBuilder tags;
    dl::AddHeader(tags, appSession, flags, RTS_GUID{}, RTS_GUID{});
    if (sequence) tags.U32(dl::kTagSequence, *sequence);
    return tags.Build();
}

Bytes AreaListTag(const std::vector<AreaDesc>& areas, const RTS_GUID& codeGuid, const RTS_GUID& dataGuid,
                  bool withRetainIds, RTS_UI32 retainIdBase) {
    Bytes content = dl::Le16(static_cast<RTS_UI16>(areas.size()));
    // The count fills only the first two bytes. Zeros pad it to 12, so the GUIDs start at a fixed
    // offset.
    content.resize(12, 0);
    for (const Bytes& guid : {dl::GuidBytes(codeGuid), dl::GuidBytes(dataGuid)}) {
        content.insert(content.end(), guid.begin(), guid.end());
    }
    for (const AreaDesc& a : areas) {
        for (const Bytes& part : {dl::Le32(a.size), dl::Le16(a.area), dl::Le16(a.type)}) {
            content.insert(content.end(), part.begin(), part.end());
        }
    }
    // The ids form a second run behind all the area descriptors, in the same order. Each follows
    // from the area number, not the list position: with a base of 100, areas 0 and 3 get 100 and
    // 103.
    if (withRetainIds) {
        for (const AreaDesc& a : areas) {
            const Bytes id = dl::Le32(retainIdBase + a.area);
            content.insert(content.end(), id.begin(), id.end());
        }
    }
    return TagBuilder().Data(dl::kTagAreaList, content).Build();
}

Bytes AreaContentTag(const std::vector<Chunk>& chunks) {
    TagBuilder tags;
    tags.Begin(dl::kTagAreaContent);
    for (const Chunk& c : chunks) {
        tags.Begin(dl::kTagAreaChunk);
        dl::AddLocation(tags, dl::kTagChunkLocation, c.at);
        // The data carries its own length in front, so a 12-byte jump becomes 16 bytes of tag
        // content.
        Bytes data = dl::Le32(static_cast<RTS_UI32>(c.data.size()));
        data.insert(data.end(), c.data.begin(), c.data.end());
        tags.Data(dl::kTagChunkData, data).End();
    }
    return tags.End().Build();
}

Bytes ExternalsTag(const std::vector<ExternalRef>& refs) {
    TagBuilder tags;
    tags.Begin(dl::kTagExternals);
    for (const ExternalRef& r : refs) {
        Bytes descriptor = dl::Le16(r.slot.area);
        // The order of this list is the byte layout: after the 16-bit area come four 32-bit
        // values, 18 bytes in all.
        for (RTS_UI32 v : {r.slot.offset, r.signature, r.refId, r.version}) {
            const Bytes b = dl::Le32(v);
            descriptor.insert(descriptor.end(), b.begin(), b.end());
        }
        tags.Begin(dl::kTagExternal).Data(dl::kTagExternalDescriptor, descriptor, 2);
        tags.Data(r.systemApplication ? dl::kTagExternalSystemApp : dl::kTagExternalFunction, dl::Text(r.name)).End();
    }
    return tags.End().Build();
}

Bytes AppInfoTag(const std::vector<std::pair<RTS_UI32, std::string>>& texts) {
    TagBuilder tags;
    tags.Begin(dl::kTagAppInfo);
    for (const auto& [id, text] : texts) tags.Data(id, dl::Text(text), 2);
    return tags.End().Build();
}

Bytes AccessorsTag(const std::vector<std::pair<Location, std::string>>& accessors) {
    TagBuilder tags;
    tags.Begin(dl::kTagPropAccessors);
    // No tag encloses a pair. A name belongs to the location written just before it, so the two
    // must stay adjacent.
    for (const auto& [at, name] : accessors) {
        dl::AddLocation(tags, 1, at);
        tags.Data(2, dl::Text(name));
    }
    return tags.End().Build();
}

Bytes CodeInitTag(const std::vector<std::pair<RTS_UI32, Location>>& locations,
                  const std::vector<std::pair<RTS_UI32, Bytes>>& values) {
    TagBuilder tags;
    tags.Begin(dl::kTagCodeInit);
    for (const auto& [id, at] : locations) dl::AddLocation(tags, id, at);
    for (const auto& [id, value] : values) tags.Data(id, value);
    return tags.End().Build();
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// --- the application of this test program ----------------------------------------------------------

std::vector<std::string>& EntryCalls() {
    static std::vector<std::string> calls;
    return calls;
}

// DownloadTest::SetUp does not clear this list, so its entries last from test to test within one
// process until a caller clears them.
std::vector<int>& InitRetains() {
    static std::vector<int> calls;
    return calls;
}

namespace {

void Relocate(void*) { EntryCalls().push_back("Relocate"); }
void CodeInit(void*) { EntryCalls().push_back("CodeInit"); }
void GlobalInit(void* pParams) {
    EntryCalls().push_back("GlobalInit");
    // A call without parameters is noted as -1, which keeps it apart from a passed bInitRetains of
    // 0.
    InitRetains().push_back(pParams != nullptr ? static_cast<AppGlobalInitParams*>(pParams)->bInitRetains : -1);
}
void GlobalExit(void*) { EntryCalls().push_back("GlobalExit"); }
void DownloadPou(void*) { EntryCalls().push_back("DownloadPOU"); }

void TextAccessor(void* pParams) {
    auto* p = static_cast<AppTextPropertyParams*>(pParams);
    std::u16string key;
    for (const RTS_WCHAR* c = p->wszKey; *c != 0; ++c) key.push_back(*c);
    EntryCalls().push_back("Text:" + std::string(key.begin(), key.end()));
    // An unknown key gives an empty value, so only the terminator is written below.
    const std::u16string value = key == u"Project" ? u"Packaging line" : key == u"Author" ? u"M. Ortlund" : u"";
    // No length is checked here. The caller's buffer must hold the longest value and its
    // terminator, 15 characters for "Packaging line".
    std::copy(value.begin(), value.end(), p->wszValue);
    p->wszValue[value.size()] = 0;
}

void VersionAccessor(void* pParams) {
    auto* p = static_cast<AppVersionPropertyParams*>(pParams);
    EntryCalls().push_back("Version");
    const RTS_UI16 version[4] = {3, 1, 4, 15};
    memcpy(p->usVersion, version, sizeof(version));
}

// Returns the bytes of the pointer itself, not code as Jump does, for a data cell through which
// the function is called.
Bytes Cell(IEC_FUNCTION function) {
    Bytes cell(sizeof(function));
    memcpy(cell.data(), &function, sizeof(function));
    return cell;
}

}  // namespace

// The seed changes only the two GUIDs: seed 1 gives 0xC0DE0001 and 0xDA7A0001. The embedded
// addresses are those of the running process, so the result is of no use to another one.
NativeApp MakeNativeApp(RTS_UI32 seed) {
    NativeApp app;
    app.codeGuid = RTS_GUID{0xC0DE0000 + seed, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    app.dataGuid = RTS_GUID{0xDA7A0000 + seed, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    app.areaList = AreaListTag({{kCodeArea, DA_CODE, kAppAreaSize}, {kDataArea, DA_DATA, kAppAreaSize}}, app.codeGuid,
                               app.dataGuid);
    app.areaContent = AreaContentTag({
        {{kCodeArea, 0}, Jump(&Relocate)},
        {{kCodeArea, 16}, Jump(&CodeInit)},
        {{kDataArea, kCellGlobalInit}, Cell(&GlobalInit)},
        {{kDataArea, kCellGlobalExit}, Cell(&GlobalExit)},
        {{kDataArea, kCellDownloadPou}, Cell(&DownloadPou)},
        {{kDataArea, kTextAccessor}, Cell(&TextAccessor)},
        {{kDataArea, kVersionAccessor}, Cell(&VersionAccessor)},
        {{kDataArea, kOtherAccessor}, Cell(&TextAccessor)},
    });
    app.externals = ExternalsTag({{{kDataArea, kSlotLinked}, 7, kLinkedFunction, false, kLinkedSignature, kLinkedVersion}});
    app.appInfo = AppInfoTag({{1, "Packaging line"}, {2, "Title"}, {4, "3.1.4.15"}});
    app.accessors = AccessorsTag({{{kDataArea, kTextAccessor}, "GetTextProperty"},
                                  {{kDataArea, kVersionAccessor}, "getversionproperty"},
                                  {{kDataArea, kOtherAccessor}, "GetLineSpeed"}});
    // The first two entries locate code, the other three locate data cells holding a pointer. Each
    // location must repeat that of its chunk in areaContent.
    app.codeInit = CodeInitTag({{dl::kInitRelocate, {kCodeArea, 0}},
                                {dl::kInitCodeInit, {kCodeArea, 16}},
                                {dl::kInitGlobalInit, {kDataArea, kCellGlobalInit}},
                                {dl::kInitGlobalExit, {kDataArea, kCellGlobalExit}},
                                {dl::kInitDownloadPou, {kDataArea, kCellDownloadPou}}});
    return app;
}

// Holds the same two jumps as MakeNativeApp, without the data cells; the offsets must stay equal
// to those in its codeInit.
Bytes CodeAreaContent() { return AreaContentTag({{{kCodeArea, 0}, Jump(&Relocate)}, {{kCodeArea, 16}, Jump(&CodeInit)}}); }

// Every request starts with its own header, numbered upwards if a sequence is given. Six parts at
// four per request and sequence 1 give two requests, numbered 1 and 2, with four and two parts.
// partsPerRequest must not be 0, or the loop would never advance; no parts give no requests.
std::vector<Bytes> DownloadRequests(RTS_UI32 appSession, const std::vector<Bytes>& parts, size_t partsPerRequest,
                                    RTS_UI16 flags, std::optional<RTS_UI32> sequence) {
    std::vector<Bytes> requests;
    for (size_t at = 0; at < parts.size(); at += partsPerRequest) {
        Bytes request = HeaderTags(appSession, flags, sequence);
        if (sequence) ++*sequence;
        for (size_t i = at; i < parts.size() && i < at + partsPerRequest; ++i) {
            request.insert(request.end(), parts[i].begin(), parts[i].end());
        }
        requests.push_back(request);
    }
    return requests;
}

std::vector<BootRecord> BootRecords(const std::string& file) {
    std::vector<BootRecord> records;
    std::vector<Tag> header;
    size_t at = 0;
    if (!HeaderTags(file, &header, &at)) return records;
    while (at + velmora::test::kServiceHeaderBytes <= file.size()) {
        // The cast to an unsigned byte comes first, so that values from 0x80 are not sign-extended
        // into the higher bits. The lambda reads relative to the current at, so the header fields
        // must be taken before at moves on.
        auto byte = [&](size_t i) { return static_cast<RTS_UI32>(static_cast<RTS_UI8>(file[at + i])); };
        const RTS_UI32 size = byte(12) | byte(13) << 8 | byte(14) << 16 | byte(15) << 24;
        BootRecord r{static_cast<RTS_UI16>(byte(6) | byte(7) << 8), byte(8) | byte(9) << 8 | byte(10) << 16 | byte(11) << 24,
                     {}};
        at += velmora::test::kServiceHeaderBytes;
        // A record whose content is cut short ends the reading; the complete ones before it are
        // still returned.
        if (at + size > file.size()) break;
        r.content.assign(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + size));
        records.push_back(r);
        at += size;
    }
    return records;
}

void DownloadTest::SetUp() {
    AppTest::SetUp();
    EntryCalls().clear();
}

// The checks do not stop the test, so a failed login is reported and still returns 0 to the
// caller.
RTS_UI32 DownloadTest::CreateAndLogin(const std::string& name, RTS_UI32 channel) {
    EXPECT_EQ(Call(channel, SRV_APP_CREATE, dl::CreateContent(name)).content, TagBuilder().U16(1, 0).Build());
    const RTS_UI32 session = Login(name, channel);
    EXPECT_NE(session, 0u) << name;
    return session;
}

// Builds the service header itself and calls the dispatcher directly, with the session kept for
// kChannel. The content is copied because the dispatcher takes a writable buffer.
velmora::test::ServiceReply DownloadTest::Dispatch(const Bytes& content, RTS_UI16 service) {
    Bytes request = content;
    ServiceHeader header{SRVPROT_PLAIN, SERVICE_HEADER_SIZE_FIELD, SRVGROUP_APP, service, sessions_[kChannel],
                         static_cast<RTS_UI32>(request.size()), 0, 0};
    std::vector<RTS_UI8> space(4096);
    DataUnit reply{space.data(), static_cast<RTS_UI32>(space.size())};
    velmora::test::ServiceReply r;
    r.handled = AppServiceDispatch(&header, request.data(), static_cast<RTS_UI32>(request.size()), &reply, 0, kChannel);
    // After the call ulCount tells how much of the 4096-byte space is the reply; only that part is
    // parsed.
    r.content.assign(space.begin(), space.begin() + reply.ulCount);
    r.wellFormed = velmora::test::ParseTags(r.content, &r.tags);
    return r;
}

}  // namespace apptest
