// The download requests and boot projects the packer writes, read back with the runtime's
// binary-tag reader and checked with the runtime's file CRC.
#include "CmpChecksumItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "DownloadReader.h"
#include "IecPack.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "SysFileItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace velmora::test;
using namespace iecapptest;

namespace {

// Checks the packer's output by reading it back through the runtime's own code. The fixture packs
// the test application anew for each test; a test then builds download requests from it, parses
// them with ParseDownload and compares the result with the packed application. Signed requests are
// also verified by the openssl command line, and boot projects are written to a temporary
// directory and checked with the runtime's file CRC. That last part needs the runtime's memory
// pool, settings and file components, which BootProjectFiles starts once for its suite.
Bytes GuidOf(const RTS_GUID& g) { return download::GuidBytes(g); }

// The area images as the chunks of a download rebuild them.
std::map<RTS_UI16, Bytes> Reassemble(const ParsedDownload& d) {
    std::map<RTS_UI16, Bytes> images;
    // Filled with 0xEE and not 0, so that a byte no chunk covers shows up as a difference even
    // where the packed image holds zeros.
    for (const auto& a : d.areas) images[a.area] = Bytes(a.size, 0xEE);
    for (const auto& c : d.chunks) {
        Bytes& image = images[c.at.area];
        EXPECT_LE(c.at.offset + c.data.size(), image.size());
        std::copy(c.data.begin(), c.data.end(), image.begin() + c.at.offset);
    }
    return images;
}

class IecPackDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // packed app_.
        ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "DownloadApp"}, &app_, &error_)) << error_;
    }

    void ExpectImagesOf(const ParsedDownload& d) {
        // The loop indexes both lists in parallel, so the counts must agree first. A failing
        // ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(d.areas.size(), app_.areas.size());
        const auto images = Reassemble(d);
        for (size_t i = 0; i < app_.areas.size(); ++i) {
            const IecPackedArea& a = app_.areas[i];
            EXPECT_EQ(d.areas[i].area, a.index);
            EXPECT_EQ(d.areas[i].type, a.type);
            EXPECT_EQ(d.areas[i].size, a.image.size());
            EXPECT_EQ(d.areas[i].retainId, a.retainId);
            // Areas that are not downloaded are still listed with size, type and retain id, but no
            // chunk fills them, so their contents are not compared.
            if (a.downloaded) {
                EXPECT_EQ(images.at(a.index), a.image) << "area " << a.index;
            }
        }
        for (const auto& c : d.chunks) EXPECT_NE(c.at.area, kIecRetainArea) << "retain areas are never written";
    }

    IecPackedApp app_;
    std::string error_;
};

TEST_F(IecPackDownload, RequestParsesWithTheRuntimeReader) {
    const std::vector<Bytes> requests = IecDownloadRequests(app_, {.sessionId = 0x4711});
    // Without a size limit or a sequence in the options, everything is expected in one request;
    // the checks below use index 0 on that ground.
    ASSERT_EQ(requests.size(), 1u);
    const ParsedDownload d = ParseDownload(requests);
    ASSERT_EQ(d.error, "");
    // Compares the order as well as the set: a tag that is extra, missing or moved fails.
    EXPECT_EQ(d.topLevelIds[0], (std::vector<RTS_UI32>{download::kTagHeader, download::kTagAreaList,
                                                        download::kTagAreaContent, download::kTagExternals,
                                                        download::kTagAppInfo, download::kTagCodeInit}));
    EXPECT_EQ(d.headers[0].session, 0x4711u);
    EXPECT_EQ(d.headers[0].flags, download::kHeaderCreateValid | download::kHeaderCreateBootproject);
    EXPECT_EQ(d.headers[0].codeGuid, GuidOf(app_.codeGuid));
    EXPECT_EQ(d.headers[0].dataGuid, GuidOf(app_.dataGuid));
    EXPECT_EQ(d.listCodeGuid, GuidOf(app_.codeGuid));
    EXPECT_EQ(d.listDataGuid, GuidOf(app_.dataGuid));
    // The option was not set, so there must be no sequence tag at all, which is different from a
    // sequence of 0.
    EXPECT_FALSE(d.sequences[0].has_value());
    ExpectImagesOf(d);

    ASSERT_EQ(d.externals.size(), app_.externals.size());
    // Matched by index, so the packer has to write the references in the order of app_.externals.
    for (size_t i = 0; i < d.externals.size(); ++i) {
        EXPECT_EQ(d.externals[i].name, app_.externals[i].name);
        EXPECT_EQ(d.externals[i].slot, app_.externals[i].slot);
        EXPECT_EQ(d.externals[i].refId, app_.externals[i].refId);
        EXPECT_EQ(d.externals[i].signature, 0u);
        EXPECT_EQ(d.externals[i].version, 0u);
    }
    const std::map<RTS_UI32, Location> expected = {
        {download::kInitRelocate, *app_.relocate},          {download::kInitCodeInit, *app_.codeInit},
        {download::kInitGlobalInit, *app_.globalInitCell},  {download::kInitGlobalExit, *app_.globalExitCell},
        {download::kInitDownloadPou, *app_.downloadPouCell}, {download::kInitRuntimeVersion, *app_.runtimeVersion}};
    // The whole map is compared, so an unexpected location tag fails just as a missing one does.
    EXPECT_EQ(d.locations, expected);
    EXPECT_TRUE(d.linkedAreas.empty()) << "linked for starts 0: no table";
    EXPECT_EQ(d.info.at(1), "DownloadApp");
}

TEST_F(IecPackDownload, SplitRequestsEachCarryTheirHeaderAndSequence) {
    // Room for the largest piece that is never split: the external references of the application.
    const RTS_UI32 limit = 4096;
    const std::vector<Bytes> requests =
        IecDownloadRequests(app_, {.sessionId = 9, .sequence = true, .firstSequence = 0, .chunkSize = 200, .maxRequestSize = limit});
    // At least three, so that there is a middle request, which may carry neither the area list nor
    // the code initialisation.
    ASSERT_GE(requests.size(), 3u);
    for (const Bytes& r : requests) EXPECT_LE(r.size(), limit);
    const ParsedDownload d = ParseDownload(requests);
    ASSERT_EQ(d.error, "");
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& ids = d.topLevelIds[i];
        // Header, sequence and at least one piece of payload: a request with nothing to deliver
        // would fail here.
        ASSERT_GE(ids.size(), 3u);
        EXPECT_EQ(ids[0], download::kTagHeader);
        EXPECT_EQ(ids[1], download::kTagSequence) << "the sequence is the second tag";
        // Numbering starts at firstSequence, here 0, so the sequence equals the index.
        EXPECT_EQ(d.sequences[i], std::optional<RTS_UI32>(static_cast<RTS_UI32>(i)));
        EXPECT_EQ(d.headers[i].session, 9u);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), download::kTagAreaList), i == 0 ? 1 : 0);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), download::kTagCodeInit), i + 1 == requests.size() ? 1 : 0);
        EXPECT_LE(std::count(ids.begin(), ids.end(), download::kTagAreaContent), 1) << "chunks share one content tag";
    }
    EXPECT_EQ(d.topLevelIds.back().back(), download::kTagCodeInit) << "the code initialisation ends the download";
    // The images are put together from chunks spread over all the requests, so a piece lost or
    // misplaced at a split shows up here.
    ExpectImagesOf(d);
}

TEST_F(IecPackDownload, SignedRequestsVerifyWithOpenSslAndCarryTheDownloadCrc) {
    TestDir dir;
    // Makes a self-signed P-256 certificate, which can therefore serve as its own CA file in the
    // verification below. The key is left unencrypted (-nodes), so nothing asks for a passphrase.
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                             "-subj /CN=VelmoraTestSigner -days 1 -keyout " + dir.file("key.pem") + " -out " +
                             dir.file("cert.pem") + " >/dev/null 2>&1";
    ASSERT_EQ(system(make.c_str()), 0);
    const std::vector<Bytes> plain =
        IecDownloadRequests(app_, {.sequence = true, .maxRequestSize = 900, .downloadCrc = true});
    ASSERT_GE(plain.size(), 2u);

    // The download's CRC, chained over the requests as the runtime chains it, with its own field 0.
    const ParsedDownload d = ParseDownload(plain);
    ASSERT_EQ(d.error, "");
    ASSERT_TRUE(d.downloadCrc.has_value());
    // One running CRC: initialised once, updated with each request in order and finished once
    // after the last.
    RTS_UI32 crc = CRC32Init();
    for (size_t i = 0; i < plain.size(); ++i) {
        Bytes part = plain[i];
        // The CRC is the last content of the last request, so its field is the final 4 bytes. It
        // is cleared in a copy; plain must stay as it was, because it is signed below.
        if (i + 1 == plain.size()) std::fill(part.end() - 4, part.end(), 0);
        crc = CRC32Update2(crc, part.data(), static_cast<RTS_UI32>(part.size()));
    }
    EXPECT_EQ(CRC32Finish2(crc), *d.downloadCrc);

    std::vector<Bytes> signedRequests;
    ASSERT_TRUE(IecSignRequests(plain, {dir.read("cert.pem"), dir.read("key.pem")}, &signedRequests, &error_)) << error_;
    ASSERT_EQ(signedRequests.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        // The protection tag first, then the request as it was, on a 4-byte boundary.
        const Bytes& s = signedRequests[i];
        ASSERT_GT(s.size(), plain[i].size());
        // The signer only puts something in front, so the difference in size is the length of the
        // protection tag.
        const size_t tagSize = s.size() - plain[i].size();
        EXPECT_EQ(tagSize % 4, 0u);
        EXPECT_TRUE(std::equal(plain[i].begin(), plain[i].end(), s.begin() + tagSize));
        std::vector<RtTag> protection;
        // Only the prefix goes to the reader; with the request behind it, the tree would hold that
        // request's tags too.
        ASSERT_TRUE(ReadWithRuntime(Bytes(s.begin(), s.begin() + tagSize), &protection));
        ASSERT_EQ(protection.size(), 1u);
        EXPECT_EQ(protection[0].id, download::kTagProtection);
        ASSERT_EQ(protection[0].children.size(), 1u);
        ASSERT_EQ(protection[0].children[0].id, 2u);

        // openssl verifies the detached signature over the request, and refuses a changed one.
        std::ofstream(dir.file("sig.der"), std::ios::binary)
            .write(reinterpret_cast<const char*>(protection[0].children[0].content.data()),
                   static_cast<std::streamsize>(protection[0].children[0].content.size()));
        Bytes changed = plain[i];
        // A single flipped bit in the middle; the size stays the same, so only the content can
        // give the change away.
        changed[changed.size() / 2] ^= 1;
        // The files are written by temporary streams, which close at the end of the statement, so
        // the data is on disk before openssl runs.
        for (const auto& [name, bytes] : {std::pair{"content.bin", plain[i]}, std::pair{"changed.bin", changed}}) {
            std::ofstream(dir.file(name), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        // The signature is detached, so the signed bytes are passed with -content. -binary keeps
        // openssl from converting line ends, and -purpose any accepts a certificate that is not
        // marked for S/MIME.
        const std::string verify = "openssl cms -verify -binary -inform DER -purpose any -in " + dir.file("sig.der") +
                                   " -CAfile " + dir.file("cert.pem") + " -out /dev/null -content ";
        EXPECT_EQ(system((verify + dir.file("content.bin") + " >/dev/null 2>&1").c_str()), 0) << i;
        // openssl exits non-zero on any error, so this check means something only together with
        // the one above, where the same command accepts the unchanged bytes.
        EXPECT_NE(system((verify + dir.file("changed.bin") + " >/dev/null 2>&1").c_str()), 0) << i;
    }
}

// The file layer over a temporary directory, as the runtime has it.
class BootProjectFiles : public IecPackDownload {
protected:
    // Runs once, before the first test of the suite. The memory pool comes first; then the
    // directories are set and the configuration file is written and named before the settings
    // component's init hook runs; the file component comes last.
    static void SetUpTestSuite() {
        // Never deleted, so s_dir stays valid until the process ends.
        static TestDir* dir = new TestDir;
        s_dir = dir;
        ComponentEntryRecord pool{};
        CmpMemPool__Entry(&pool);
        pool.HookFunction(CH_PREINIT, 0, 0);
        pool.HookFunction(CH_INIT, 0, 0);
        pal::SetProgramDirectoryForTest(dir->path());
        pal::fs::SetDeviceRoot(dir->path());
        dir->write("VelmoraControl.cfg", "[SysFile]\n");
        SettgSetDatabaseName(dir->file("VelmoraControl.cfg").c_str());
        ComponentEntryRecord settings{};
        CmpSettings__Entry(&settings);
        settings.HookFunction(CH_INIT, 0, 0);
        ComponentEntryRecord file{};
        SysFile__Entry(&file);
        for (RTS_UI32 hook : {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3}) file.HookFunction(hook, 0, 0);
    }

    // A file that cannot be opened reads as empty bytes, so a missing file shows up in the checks
    // that follow and not here.
    static Bytes Read(const std::string& name) {
        std::ifstream in(s_dir->file(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void Write(const std::string& name, const Bytes& b) {
        std::ofstream out(s_dir->file(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // The runtime's CRC of a file (the one the boot-project check computes).
    static RTS_UI32 RuntimeCrc(const std::string& name) {
        // The size comes from Read, which uses the full path, while the runtime gets the bare
        // name. Both mean the same file only with the directories set as in SetUpTestSuite.
        RTS_UI32 crc = 0;
        EXPECT_EQ(SysFileGenerateCRC3(name.c_str(), Read(name).size(), &crc, 0), ERR_OK);
        return crc;
    }

    static TestDir* s_dir;
};
TestDir* BootProjectFiles::s_dir = nullptr;

TEST_F(BootProjectFiles, PassesTheRuntimeCrcCheckAndHoldsTheRequests) {
    const std::vector<Bytes> requests = IecDownloadRequests(app_, {.sessionId = 77, .maxRequestSize = 900});
    ASSERT_GE(requests.size(), 2u);
    // Renamed in a copy, after the requests were built from app_. The file names and the names
    // inside the project must therefore come from this argument.
    IecPackedApp named = app_;
    named.name = "BootApp";
    ASSERT_TRUE(IecWriteBootProject(s_dir->path(), named, requests,
                                    {.sessionId = 77, .targetType = 0x1006, .targetId = 0x10F1, .targetVersion = 0x03050F0A},
                                    &error_))
        << error_;

    // The check file: one tag 0xD31 {CRC, name}, equal to the runtime's CRC of the ".app".
    std::vector<RtTag> crcTags;
    ASSERT_TRUE(ReadWithRuntime(Read("BootApp.crc"), &crcTags));
    ASSERT_EQ(crcTags.size(), 1u);
    EXPECT_EQ(crcTags[0].id, download::kTagCrc);
    EXPECT_EQ(TextOf(Bytes(crcTags[0].content.begin() + 4, crcTags[0].content.end())), "BootApp");
    const RTS_UI32 stored = crcTags[0].U32();
    // RuntimeCrc starts its result at 0, so a stored 0 could match a CRC that was never computed.
    EXPECT_NE(stored, 0u);
    EXPECT_EQ(RuntimeCrc("BootApp.app"), stored);

    // The header tag, read by the runtime's reader up to its end.
    Bytes file = Read("BootApp.app");
    // ReadWithRuntime does not fit here, because service records and not tags follow the header.
    // The reader is moved into the first tag by hand, and ReadTree then stops at that tag's end.
    BTagReader r;
    ASSERT_EQ(BTagReaderInit(&r, file.data(), static_cast<RTS_UI32>(file.size())), ERR_OK);
    RTS_I32 outcome = 0;
    ASSERT_EQ(BTagReaderMoveNext(&r, &outcome), ERR_OK);
    RTS_UI32 id = 0;
    BTagReaderGetTagId(&r, &id);
    ASSERT_EQ(id, download::kTagBootHeader);
    std::vector<RtTag> header;
    ASSERT_TRUE(ReadTree(&r, &header));
    std::vector<RTS_UI32> ids;
    for (const RtTag& t : header) ids.push_back(t.id);
    // 0x77 comes before 0x76, and the indices below follow this order: header[3] is the target id,
    // header[4] the type and header[5] the version.
    EXPECT_EQ(ids, (std::vector<RTS_UI32>{0x70, 0x71, 0x74, 0x75, 0x77, 0x76}));
    EXPECT_EQ(TextOf(header[0].content), "BootApp");
    // Both GUIDs share one tag, the code's first and the data's behind it.
    Bytes guids = GuidOf(app_.codeGuid);
    const Bytes data = GuidOf(app_.dataGuid);
    guids.insert(guids.end(), data.begin(), data.end());
    EXPECT_EQ(header[1].content, guids);
    EXPECT_EQ(header[2].U32(), 77u);
    EXPECT_EQ(header[3].U32(), 0x10F1u);
    EXPECT_EQ(header[4].U32(), 0x1006u);
    EXPECT_EQ(header[5].U32(), 0x03050F0Au);

    // The records: the creation request, then every download request verbatim, session 0.
    size_t at = r.ulPos;
    std::vector<std::pair<RTS_UI16, Bytes>> records;
    while (at + kServiceHeaderBytes <= file.size()) {
        const ServiceReply h = ServiceClient::ParseReply(Bytes(file.begin() + at, file.end()));
        EXPECT_EQ(h.protocolId, kServiceProtocolPlain);
        EXPECT_EQ(h.headerSize, 16);
        EXPECT_EQ(h.serviceGroup, download::kAppGroup);
        // The session in the service header is 0; the 77 stands in the boot header and in the
        // requests' own header tags.
        EXPECT_EQ(h.sessionId, 0u);
        // Has to come before the iterators below are formed, since a content size beyond the file
        // would take them past its end.
        ASSERT_LE(at + kServiceHeaderBytes + h.contentSize, file.size());
        const auto content = file.begin() + at + kServiceHeaderBytes;
        records.emplace_back(h.serviceId, Bytes(content, content + h.contentSize));
        at += kServiceHeaderBytes + h.contentSize;
    }
    // The records lie back to back and fill the file. Leftover bytes too few for another service
    // header end the loop and are caught here.
    EXPECT_EQ(at, file.size());
    // One more than the requests, for the creation record in front; request i is therefore record
    // i + 1.
    ASSERT_EQ(records.size(), requests.size() + 1);
    EXPECT_EQ(records[0].first, download::kSrvAppCreate);
    std::vector<RtTag> create;
    ASSERT_TRUE(ReadWithRuntime(records[0].second, &create));
    ASSERT_EQ(create.size(), 1u);
    ASSERT_NE(create[0].Find(download::kTagCreateName), nullptr);
    EXPECT_EQ(TextOf(create[0].Find(download::kTagCreateName)->content), "BootApp");
    EXPECT_EQ(create[0].Find(download::kTagCreateName)->position % 4, 2u);
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(records[i + 1].first, download::kSrvAppDownload);
        EXPECT_EQ(records[i + 1].second, requests[i]);
    }

    // One changed byte and the check fails.
    file[file.size() / 2] ^= 0x40;
    Write("BootApp.app", file);
    EXPECT_NE(RuntimeCrc("BootApp.app"), stored);
}

}  // namespace
