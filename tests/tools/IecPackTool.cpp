// iecpack OBJECT [options]: packs a compiled test application (tests/apps) and writes its
// download requests or a boot project; prints the layout with --map.
#include "IecPack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

using namespace velmora::test;

namespace {

// The usage on standard error with status 2 (a wrong call), or on standard output with 0 (--help).
int Usage(FILE* out = stderr, int status = 2) {
    fprintf(out,
            "usage: iecpack OBJECT [--name NAME] [--session ID] [--chunk BYTES] [--split BYTES] [--sequence]\n"
            "               [--sign CERT.pem KEY.pem] [--requests DIR] [--bootproject DIR [--target TYPE,ID,VERSION]]\n"
            "               [--map]\n"
            "  --requests DIR     writes the download request contents as DIR/NAME.<n>.req\n"
            "  --bootproject DIR  writes DIR/NAME.app and DIR/NAME.crc, marked as new: its first load\n"
            "                     initialises the retain data\n"
            "  --sign CERT KEY    signs every request (sequence tags and the download CRC included)\n"
            "  --map              prints areas, entries, slots, breakpoint sites and symbols\n");
    return status;
}

// Takes the whole text or nothing: an empty text, trailing characters or a value above 32 bits
// return false and leave *pValue as it was. Base 0 lets the prefix choose the base, so "0x400"
// gives 1024, "010" gives 8, and "12k" is refused.
bool Number(const char* text, RTS_UI32* pValue) {
    char* end = nullptr;
    const unsigned long value = strtoul(text, &end, 0);
    if (end == text || *end != '\0' || value > 0xFFFFFFFFul) return false;
    *pValue = static_cast<RTS_UI32>(value);
    return true;
}

// Writes every position as area:offset, the offset in hexadecimal, so that lines of different
// kinds can be matched with one another.
void PrintMap(const IecPackedApp& app) {
    printf("application %s\n", app.name.c_str());
    for (const IecPackedArea& a : app.areas) {
        printf("area %u type 0x%x size %zu%s\n", a.index, a.type, a.image.size(), a.downloaded ? "" : " (not downloaded)");
    }
    // The table points at the optionals inside app instead of copying them, so app must outlive
    // the loop; an entry the application lacks is left out of the map.
    const std::pair<const char*, const std::optional<download::Location>*> entries[] = {
        {"Relocate", &app.relocate},           {"CodeInit", &app.codeInit},
        {"GlobalInit cell", &app.globalInitCell}, {"GlobalExit cell", &app.globalExitCell},
        {"DownloadPOU cell", &app.downloadPouCell}, {"RuntimeVersion", &app.runtimeVersion}};
    for (const auto& [what, at] : entries) {
        if (at->has_value()) printf("%-17s %u:0x%x\n", what, (*at)->area, (*at)->offset);
    }
    for (const IecExternalRef& ref : app.externals) printf("slot %u:0x%x %s\n", ref.slot.area, ref.slot.offset, ref.name.c_str());
    // A site is only an offset here; the 0 before the colon is fixed text, not read from the
    // application.
    for (RTS_UI32 site : app.breakpointSites) printf("breakpoint site 0:0x%x\n", site);
    printf("%zu fixups\n", app.fixups.size());
    for (const auto& [name, at] : app.symbols) printf("symbol %u:0x%x %s\n", at.area, at.offset, name.c_str());
}

}  // namespace

// All options are parsed before the object is packed, so a wrong call ends with status 2 before
// anything is written. Failures in packing, signing or writing end with 1.
int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    // Looked for ahead of the real parsing, so help wins over a missing OBJECT or a wrong option
    // elsewhere on the line. It also wins where the word stands as the value of another option.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return Usage(stdout, 0);
    }
    IecPackOptions pack;
    IecDownloadOptions download;
    IecBootProjectOptions boot;
    std::string requestsDir, bootDir, certPath, keyPath;
    bool map = false;
    // Starts at 2 because argv[1] is always taken as OBJECT, so options cannot come before it.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Steps over the value only once it has parsed. The closing ++i also serves as a true
        // result, since i is at least 2 here; after a failure the chain below falls through to
        // Usage.
        auto number = [&](RTS_UI32* p) { return value != nullptr && Number(value, p) && ++i; };
        if (arg == "--map") map = true;
        else if (arg == "--sequence") download.sequence = true;
        else if (arg == "--name" && value != nullptr) pack.name = argv[++i];
        else if (arg == "--requests" && value != nullptr) requestsDir = argv[++i];
        else if (arg == "--bootproject" && value != nullptr) {
            bootDir = argv[++i];
            boot.firstLoad = true;
        }
        else if (arg == "--sign" && i + 2 < argc) {
            certPath = argv[++i];
            keyPath = argv[++i];
            // Signing switches the sequence tags on even without --sequence, and nothing later in
            // the loop switches them off, so the order of the options does not matter.
            download.sequence = true;
            download.downloadCrc = true;
        }
        else if (arg == "--session" && number(&download.sessionId)) boot.sessionId = download.sessionId;
        else if (arg == "--chunk" && number(&download.chunkSize)) continue;
        else if (arg == "--split" && number(&download.maxRequestSize)) continue;
        else if (arg == "--target" && value != nullptr &&
                 sscanf(argv[++i], "%u,%u,%u", &boot.targetType, &boot.targetId, &boot.targetVersion) == 3) continue;
        else return Usage();
    }

    IecPackedApp app;
    std::string error;
    if (!IecPackObjectFile(argv[1], pack, &app, &error)) {
        fprintf(stderr, "iecpack: %s\n", error.c_str());
        return 1;
    }
    if (map) PrintMap(app);
    // Built even when no request files are wanted, because the boot project is written from the
    // same requests.
    std::vector<Bytes> requests = IecDownloadRequests(app, download);
    if (!certPath.empty()) {
        auto text = [](const std::string& path) {
            std::ifstream in(path);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        std::vector<Bytes> signedRequests;
        if (!IecSignRequests(requests, {text(certPath), text(keyPath)}, &signedRequests, &error)) {
            fprintf(stderr, "iecpack: %s\n", error.c_str());
            return 1;
        }
        // From here on only the signed requests exist, so the request files and the boot project
        // both carry the signatures.
        requests = std::move(signedRequests);
    }
    // Without --requests the condition fails at once and no file is written. Numbering starts at
    // 0, so three requests end with NAME.2.req.
    for (size_t n = 0; !requestsDir.empty() && n < requests.size(); ++n) {
        const std::string path = requestsDir + "/" + app.name + "." + std::to_string(n) + ".req";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(requests[n].data()), static_cast<std::streamsize>(requests[n].size()));
        // The flush pushes buffered bytes out before the check, so a full disk shows up here; a
        // failed open does too, as the stream stays in its failed state.
        if (!out.flush()) {
            fprintf(stderr, "iecpack: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    if (!bootDir.empty() && !IecWriteBootProject(bootDir, app, requests, boot, &error)) {
        fprintf(stderr, "iecpack: %s\n", error.c_str());
        return 1;
    }
    // One line naming what was written, so that a run that wrote nothing says so too.
    std::string wrote;
    if (!bootDir.empty()) {
        const std::string base = bootDir + "/" + app.name;
        wrote = "the boot project " + base + ".app and " + base + ".crc";
    }
    if (!requestsDir.empty()) {
        const std::string base = requestsDir + "/" + app.name + ".";
        // Three requests read as "3 download requests DIR/NAME.0.req .. DIR/NAME.2.req", a single
        // one as "1 download request DIR/NAME.0.req".
        wrote += std::string(wrote.empty() ? "" : ", and ") + std::to_string(requests.size()) + " download request" +
                 (requests.size() == 1 ? " " : "s ") + base + "0.req" +
                 (requests.size() > 1 ? " .. " + base + std::to_string(requests.size() - 1) + ".req" : "");
    }
    if (!wrote.empty()) {
        printf("iecpack: wrote %s\n", wrote.c_str());
    } else if (!map) {
        // Not reached with --map, where the map itself is the result.
        printf("iecpack: packed %s; nothing written (--bootproject DIR or --requests DIR writes it)\n", app.name.c_str());
    }
    return 0;
}
