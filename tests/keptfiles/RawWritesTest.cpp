// The harness's recorder sees only what goes through the file layer. Every other place in the
// runtime's sources that writes, creates, renames or removes a file with the system's own calls
// is listed here with why it may: a new one fails this test until it has its row (and with it a
// reading of whether it keeps a file safely).
#include "SourceText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The raw file operations, by the name of the call, and the kind each is listed under.
const std::map<std::string, std::string>& KindOfCall() {
    static const std::map<std::string, std::string> kinds = {
        {"open", "open for writing"},   {"open64", "open for writing"}, {"openat", "open for writing"},
        {"openat64", "open for writing"}, {"creat", "open for writing"},
        {"fopen", "fopen for writing"}, {"fopen64", "fopen for writing"}, {"freopen", "fopen for writing"},
        {"fdopen", "fopen for writing"},
        {"write", "write"},   {"pwrite", "write"},   {"pwrite64", "write"}, {"writev", "write"},
        {"pwritev", "write"}, {"fwrite", "write"},
        {"rename", "rename"}, {"renameat", "rename"}, {"renameat2", "rename"},
        {"unlink", "unlink"}, {"unlinkat", "unlink"}, {"remove", "unlink"}, {"rmdir", "unlink"},
        {"truncate", "truncate"}, {"ftruncate", "truncate"}, {"truncate64", "truncate"}, {"ftruncate64", "truncate"},
        {"link", "link"}, {"linkat", "link"}, {"symlink", "link"}, {"symlinkat", "link"},
        // Libraries that open files of their own.
        {"BIO_new_file", "fopen for writing"}, {"RAND_write_file", "write"},
        {"sqlite3_open", "database"}, {"sqlite3_open_v2", "database"}, {"sqlite3_open16", "database"},
    };
    return kinds;
}

// What the file system library of the standard offers under those names (std::filesystem::, fs::).
const std::map<std::string, std::string>& KindOfLibraryCall() {
    static const std::map<std::string, std::string> kinds = {
        {"remove", "unlink"}, {"remove_all", "unlink"}, {"rename", "rename"}, {"copy", "copy"}, {"copy_file", "copy"},
        {"resize_file", "truncate"}, {"create_symlink", "link"}, {"create_hard_link", "link"},
    };
    return kinds;
}

// The arguments of the call whose '(' is at `open` (up to its balancing ')').
std::string Arguments(const std::string& text, size_t open) {
    int depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        if (text[i] == ')' && --depth == 0) return text.substr(open + 1, i - open - 1);
    }
    return text.substr(open + 1);
}

// The n-th (from 0) top-level argument of an argument list.
std::string Argument(const std::string& arguments, int n) {
    int depth = 0, index = 0;
    size_t start = 0;
    for (size_t i = 0; i <= arguments.size(); ++i) {
        const char c = i < arguments.size() ? arguments[i] : ',';
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (c == ',' && depth == 0) {
            if (index++ == n) return arguments.substr(start, i - start);
            start = i + 1;
        }
    }
    return std::string();
}

struct Site {
    std::string file;  // relative to the source tree
    int line;
    std::string kind;
    std::string text;  // the line, trimmed
};

// Whether a call found is a raw write: an open whose flags leave it read-only, or an fopen with
// a literal mode that only reads, is not.
bool Writes(const std::string& kind, const std::string& blanked, const std::string& original, size_t paren) {
    if (kind == "open for writing") {
        const std::string args = Arguments(blanked, paren);
        if (std::regex_search(args, std::regex(R"(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND|O_TMPFILE)"))) return true;
        // Read-only when it says so, or when the flags are only read flags.
        return !std::regex_search(args, std::regex(R"(O_RDONLY|O_PATH|O_DIRECTORY)"));
    }
    if (kind == "fopen for writing") {
        // The mode is the second argument of each of them.
        const std::string mode = Argument(Arguments(original, paren), 1);
        std::smatch m;
        if (!std::regex_search(mode, m, std::regex(R"re(^\s*"([^"]*)"\s*$)re"))) return true;  // not a literal
        return m[1].str().find_first_of("wa+") != std::string::npos;
    }
    return true;
}

// The raw file operations of a source text: where each stands and its kind. A call is a free
// function's (f( or ::f(), or one of the standard file system library's (std::filesystem::f(,
// fs::f(); a member's (x.f, x->f, T::f) is none. A stream that writes files is found by its type.
// Preprocessor lines (#include <fstream>) are passed over, but a macro's body; the C library's calls
// under std:: count, and so do names a file gives the file system library.
std::vector<std::pair<size_t, std::string>> RawCalls(const std::string& original) {
    const std::string blanked = velmora::test::Blanked(original);
    std::vector<std::pair<size_t, std::string>> calls;
    const auto word = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    // Names this text gives the standard file system library (namespace stdfs = std::filesystem;).
    std::vector<std::string> libraryQualifiers = {"filesystem", "fs"};
    const std::regex alias(R"(namespace\s+(\w+)\s*=\s*(::)?std\s*::\s*filesystem\b)");
    for (auto it = blanked.find("filesystem") == std::string::npos ? std::sregex_iterator()
                                                                     : std::sregex_iterator(blanked.begin(), blanked.end(), alias);
         it != std::sregex_iterator(); ++it) {
        libraryQualifiers.push_back((*it)[1].str());
    }
    bool lineStart = true, directive = false;
    for (size_t i = 0; i < blanked.size();) {
        const char c = blanked[i];
        if (c == '\n') {
            lineStart = true;
            directive = false;
            ++i;
            continue;
        }
        // An #include or #pragma names no call; a macro's body (#define) is code like any other.
        if (lineStart && c == '#') {
            size_t d = i + 1;
            while (d < blanked.size() && (blanked[d] == ' ' || blanked[d] == '\t')) ++d;
            directive = blanked.compare(d, 6, "define") != 0;
            if (!directive) {
                i = d + 6;
                lineStart = false;
                continue;
            }
        }
        if (c != ' ' && c != '\t') lineStart = false;
        if (!word(c) || directive) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < blanked.size() && word(blanked[end])) ++end;
        const std::string name = blanked.substr(i, end - i);
        const size_t at = i;
        i = end;
        if (isdigit(static_cast<unsigned char>(name[0]))) continue;
        if (name == "ofstream" || name == "fstream" || name == "basic_ofstream" || name == "basic_fstream") {
            calls.push_back({at, "ofstream"});
            continue;
        }
        size_t paren = end;
        while (paren < blanked.size() && (blanked[paren] == ' ' || blanked[paren] == '\t')) ++paren;
        if (paren >= blanked.size() || blanked[paren] != '(') continue;
        // What stands before the name: a member access, a qualifier, or nothing of the kind.
        size_t before = at;
        while (before > 0 && (blanked[before - 1] == ' ' || blanked[before - 1] == '\t')) --before;
        if (before > 0 && (blanked[before - 1] == '.' || (before > 1 && blanked.compare(before - 2, 2, "->") == 0))) continue;
        std::string kind;
        if (before > 1 && blanked.compare(before - 2, 2, "::") == 0) {
            const size_t q = before - 2;
            size_t qStart = q;
            while (qStart > 0 && word(blanked[qStart - 1])) --qStart;
            const std::string qualifier = blanked.substr(qStart, q - qStart);
            if (std::find(libraryQualifiers.begin(), libraryQualifiers.end(), qualifier) != libraryQualifiers.end()) {
                const auto it = KindOfLibraryCall().find(name);
                if (it != KindOfLibraryCall().end()) kind = it->second;
            } else if (qualifier.empty() || qualifier == "std") {
                // The C library's calls under std:: (std::fopen, std::rename) are the same calls; the
                // algorithm std::remove(first, last, value) is none (the file's has one argument).
                const auto it = KindOfCall().find(name);
                const bool algorithm = qualifier == "std" && name == "remove" && !Argument(Arguments(blanked, paren), 1).empty();
                if (it != KindOfCall().end() && !algorithm) kind = it->second;
            }
        } else {
            const auto it = KindOfCall().find(name);
            if (it != KindOfCall().end()) kind = it->second;
        }
        if (!kind.empty() && Writes(kind, blanked, original, paren)) calls.push_back({at, kind});
    }
    return calls;
}

// The folders of the runtime's sources: every folder the top of the build adds, but its tests,
// benchmarks and fuzz targets. Taken from the build itself, so that a folder it adds later is
// scanned without being named here.
std::vector<std::string> SourceFolders(const fs::path& root) {
    std::ifstream in(root / "CMakeLists.txt");
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    std::vector<std::string> folders;
    const std::regex added(R"(add_subdirectory\s*\(\s*([^\s)]+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), added); it != std::sregex_iterator(); ++it) {
        const std::string folder = (*it)[1].str();
        if (folder == "tests" || folder == "bench" || folder == "fuzz") continue;
        // A folder below one already taken is scanned with it.
        const bool inside = std::any_of(folders.begin(), folders.end(),
                                        [&](const std::string& f) { return folder.rfind(f + "/", 0) == 0; });
        if (!inside) folders.push_back(folder);
    }
    return folders;
}

std::vector<Site> Scan(const fs::path& root) {
    std::vector<Site> sites;
    const std::vector<std::string> folders = SourceFolders(root);
    for (const std::string& top : folders) {
        // One folder scanned whole holds another the build adds on its own.
        if (std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return top.rfind(f + "/", 0) == 0; })) {
            continue;
        }
        for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory() && it->path().filename() == "tests") {
                it.disable_recursion_pending();  // test code keeps no files of the runtime
                continue;
            }
            const std::string ext = it->path().extension().string();
            if (!it->is_regular_file() || (ext != ".cpp" && ext != ".c" && ext != ".h" && ext != ".cc" && ext != ".hpp")) {
                continue;
            }
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            const std::string original = s.str();
            const std::string relative = fs::relative(it->path(), root).generic_string();
            for (const auto& [at, kind] : RawCalls(original)) {
                const int line = static_cast<int>(std::count(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
                const size_t begin = original.rfind('\n', at) == std::string::npos ? 0 : original.rfind('\n', at) + 1;
                std::string text = original.substr(begin, original.find('\n', at) - begin);
                text.erase(0, text.find_first_not_of(" \t"));
                sites.push_back({relative, line, kind, text});
            }
        }
    }
    return sites;
}

// Where a raw write may stand: a file (or every file below a folder, ending in '/'), a kind, how
// many sites of that kind it holds, and why they may write without the file layer.
struct Allowed {
    const char* place;
    const char* kind;
    int sites;
    const char* why;
};

constexpr const char* kFileLayer =
    "the file layer itself: every kept file of the components goes through it (its step and fault hooks are the "
    "harness's recorder); writes beside the file, flushes, renames and syncs the folder";
constexpr const char* kBoard =
    "board simulation: the simulated device's memory, flash, state and log (files of the simulated hardware, opened "
    "by the board-support tools and the board driver, not files the runtime keeps)";
constexpr const char* kNotAFile = "not a system call: a function pointer or parameter of that name (a call of another component)";
constexpr const char* kDevice = "a device, pipe or socket, not a file: a byte to wake a thread, a frame, a register";

const Allowed kAllowed[] = {
    {"Components/SysFile/", "open for writing", 5, kFileLayer},
    {"Components/SysFile/", "write", 2, kFileLayer},
    {"Components/SysFile/", "rename", 6, kFileLayer},
    {"Components/SysFile/", "unlink", 7, kFileLayer},
    {"Components/SysFile/", "truncate", 1, kFileLayer},
    {"Components/SysFile/", "link", 2, kFileLayer},
    {"Components/SysDir/SysDirLinux.cpp", "open for writing", 1,
     "SysDir: the empty placeholder file that keeps an otherwise empty folder (created exclusively, no content)"},
    {"Components/SysDir/SysDirLinux.cpp", "rename", 2,
     "SysDir: a folder renamed whole, never replacing one (RENAME_NOREPLACE, or rename onto a name found free where "
     "the file system lacks the flag); clients are held to the own-file rule before"},
    {"Components/SysDir/SysDirLinux.cpp", "unlink", 3, "SysDir: a folder removed (with its placeholder file)"},
    {"Components/SysShm/SysShmLinux.cpp", "write", 1,
     "shared memory: an object in /dev/shm, volatile by nature, never a kept file"},
    {"Platforms/Linux/Platform/PalSync.cpp", "truncate", 1,
     "shared memory: a region in /dev/shm sized afresh when no process holds it, volatile"},
    {"Platforms/Linux/Platform/PalFileBlocks.h", "write", 1,
     "memory behind a mapped file (shared memory, the driver's memory file, the board's memory): zeros written past "
     "the end where the file system cannot allocate, the bytes there left alone"},
    {"Platforms/Linux/Platform/PalRegistry.cpp", "open for writing", 1,
     "PalRegistry: Registry.txt written before the file layer exists (start-up shell, before CMInit): temporary file, "
     "write, fsync, rename, folder fsync; its damaged copy kept once"},
    {"Platforms/Linux/Platform/PalRegistry.cpp", "write", 1, "PalRegistry: see its open"},
    {"Platforms/Linux/Platform/PalRegistry.cpp", "rename", 1, "PalRegistry: see its open"},
    {"Platforms/Linux/Platform/PalRegistry.cpp", "unlink", 2, "PalRegistry: a temporary file whose write failed"},
    {"Platforms/Linux/Platform/PalDebugOut.cpp", "open for writing", 1,
     "PalDebugOut: the file standard error is redirected into, a raw descriptor below the log; appended, bounded, "
     "rotated"},
    {"Platforms/Linux/Platform/PalDebugOut.cpp", "write", 1, "PalDebugOut: standard error (a whole line or taken back)"},
    {"Platforms/Linux/Platform/PalDebugOut.cpp", "rename", 2,
     "PalDebugOut: the rotation's backup, never replacing an earlier one (RENAME_NOREPLACE, link + unlink without it)"},
    {"Platforms/Linux/Platform/PalDebugOut.cpp", "link", 1, "PalDebugOut: see its rename"},
    {"Platforms/Linux/Platform/PalDebugOut.cpp", "unlink", 1, "PalDebugOut: see its rename"},
    {"Platforms/Linux/Platform/PalFs.cpp", "unlink", 1,
     "the file layer's folder removal (SysFileLinux DeleteDirectoryTree calls it): a folder tree removed on request"},
    {"Platforms/Linux/SysDrvZQCE/SysDrvZQCEMap.cpp", "open for writing", 1,
     "SysDrvZQCE: the memory file behind retain memory (SysDrvZQCE.mem), mapped, not written by steps; a power cut "
     "and a full disk are driven by tests/e2e/FullDiskAndPowerCutE2ETest.cpp"},
    {"Platforms/Linux/SysDrvZQCE/SysDrvZQCEPci.cpp", "open for writing", 1, "SysDrvZQCE: a PCI device's resource in sysfs"},
    {"Platforms/Linux/SysDrvZQCE/SysDrvZQCEPci.cpp", "write", 1, "SysDrvZQCE: a PCI device's register in sysfs"},
    {"Platforms/Linux/SysDrvZQCE/SysDrvZQCEInterrupt.cpp", "open for writing", 1, "SysDrvZQCE: the uio device of an interrupt"},
    {"Platforms/Linux/SysDrvZQCE/SysDrvZQCEInterrupt.cpp", "write", 2, "SysDrvZQCE: an interrupt enabled or woken (uio, eventfd)"},
    {"Platforms/Linux/SysDrvZQCE/SysDrvZQCE.cpp", "write", 1, "SysDrvZQCE: standard error"},
    {"Platforms/Linux/Platform/Board/", "open for writing", 7, kBoard},
    {"Platforms/Linux/Platform/Board/", "write", 5, kBoard},
    {"Platforms/Linux/Platform/Board/", "unlink", 2, kBoard},
    {"Platforms/Linux/Platform/Board/", "truncate", 1, kBoard},
    {"Platforms/Linux/Platform/PalSerial.cpp", "open for writing", 1, "a serial port (tty)"},
    {"Platforms/Linux/Platform/PalSerial.cpp", "write", 2, kDevice},
    {"Platforms/Linux/Platform/PalUiWnd.cpp", "write", 1, kDevice},
    {"Platforms/Linux/Platform/PalUiX11.cpp", "write", 1, kDevice},
    {"Platforms/Linux/Platform/PalMem.cpp", "write", 1,
     "a pipe: whether an address is readable is asked of the kernel by writing one byte of it into a pipe"},
    {"Platforms/Linux/VelmoraControl/ShellSignals.cpp", "write", 2, kDevice},
    {"Platforms/Linux/VelmoraControl/ShellStartup.cpp", "write", 1,
     "the start-up acknowledgement, written to a descriptor the starting process hands over (a pipe)"},
    {"Components/CmpCanDrvSocket/SocketCanDriver.cpp", "write", 1, kDevice},
    {"Components/CmpQRVStorage/StorageStorages.cpp", "database", 1,
     "IEC databases: opened with the \"velmora\" VFS, which reads and writes through the file layer (StorageVfs.cpp); "
     "temporary files refused, temp_store = MEMORY"},
    {"Components/CmpLog/CmpLog.cpp", "open for writing", 1, kNotAFile},
    {"Components/CmpLog/CmpLog.cpp", "unlink", 1, kNotAFile},
    {"Components/CmpLog/CmpLogOnline.cpp", "open for writing", 1, kNotAFile},
    {"Components/CmpLog/CmpLogOnline.cpp", "unlink", 1, kNotAFile},
    {"Components/CmpLog/CmpLogIec.cpp", "write", 2, kNotAFile},
    {"Components/DovUruvuvi2/DovUruvuvi2Ops.cpp", "write", 1, kNotAFile},
    {"Components/SysSocket/SysSocketIecObjects.cpp", "open for writing", 1, kNotAFile},
    {"ethernet-driver/ZQEthDevPacketAdapter.cpp", "write", 1, kDevice},
    {"ethernet-driver/ZQEthDev.cpp", "write", 1, "the Ethernet driver's diagnostics onto standard error"},
    {"PellundTweak/X11DialogHost.cpp", "write", 1, kDevice},
    {"PellundTweak/ReplaceFile.cpp", "fopen for writing", 1,
     "the board tweak tool's files (display presets, flash images): written beside the file, flushed, fsync'ed, "
     "renamed, folder synced; not files of the runtime"},
    {"PellundTweak/ReplaceFile.cpp", "rename", 1, "the board tweak tool: see its fopen"},
    {"PellundTweak/ReplaceFile.cpp", "unlink", 2, "the board tweak tool: a temporary file discarded or not renamed"},
    {"PellundTweak/FlashImage.cpp", "write", 1, "the board tweak tool: a flash image written into its ReplaceFile"},
    {"PellundTweak/LcdSettingsDialog.cpp", "write", 1, "the board tweak tool: a display preset written into its ReplaceFile"},
};

bool Covers(const Allowed& a, const Site& s) {
    const std::string place = a.place;
    const bool folder = place.back() == '/';
    return s.kind == a.kind && (folder ? s.file.rfind(place, 0) == 0 : s.file == place);
}

}  // namespace

// Every raw write in the runtime's sources stands on the list, exactly as many as the list says
// for its place and kind: a new one (or one moved to another file) fails until its row is added
// with its reason; a row whose sites are gone fails until it is corrected.
TEST(KeptFiles, EveryRawWriteOutsideTheFileLayerHasAReason) {
    const std::vector<Site> sites = Scan(VELMORA_SOURCE_DIR);
    ASSERT_FALSE(sites.empty()) << "the scan found nothing: is " << VELMORA_SOURCE_DIR << " the source tree?";
    std::vector<int> counted(std::size(kAllowed), 0);
    std::ostringstream unlisted;
    for (const Site& s : sites) {
        bool covered = false;
        for (size_t i = 0; i < std::size(kAllowed); ++i) {
            if (Covers(kAllowed[i], s)) {
                ++counted[i];
                covered = true;
                break;
            }
        }
        if (!covered) unlisted << "  " << s.file << ":" << s.line << " (" << s.kind << "): " << s.text << "\n";
    }
    EXPECT_TRUE(unlisted.str().empty()) << "raw writes without a row (read each: does it keep a file safely?):\n"
                                        << unlisted.str();
    for (size_t i = 0; i < std::size(kAllowed); ++i) {
        std::ostringstream found;
        for (const Site& s : sites) {
            if (Covers(kAllowed[i], s)) found << "  " << s.file << ":" << s.line << ": " << s.text << "\n";
        }
        EXPECT_EQ(counted[i], kAllowed[i].sites) << kAllowed[i].place << " (" << kAllowed[i].kind
                                                 << "): the row's count is not the sites':\n" << found.str();
    }
    if (getenv("KEPTFILES_LIST_RAW_WRITES") != nullptr) {
        for (const Site& s : sites) std::cout << s.file << ":" << s.line << "\t" << s.kind << "\t" << s.text << "\n";
    }
}

// The scan finds what it must: each kind in a small text, and none in comments and strings.
TEST(KeptFiles, TheRawWriteScanFindsEachKindAndNoComment) {
    const std::string code =
        "int fd = ::open(path, O_WRONLY | O_CREAT, 0600);\n"   // 1
        "int rd = open(path, O_RDONLY);\n"                     // read-only: none
        "FILE* f = fopen(name, \"a\");\n"                      // 3
        "FILE* g = fopen(name, \"rb\");\n"                     // read-only: none
        "return ::pwrite(fd, p, n, 0);\n"                      // 5
        "rename(a, b); std::filesystem::rename(a, b);\n"       // 6, 6
        "unlink(a); fs::remove_all(d);\n"                      // 7, 7
        "ftruncate(fd, 0);\n"                                  // 8
        "std::ofstream out(name);\n"                           // 9
        "// write(fd, p, n); rename(a, b);\n"                  // comment: none
        "Log(\"cannot rename(%s)\", a); x.write(p); y->open(q, O_RDWR); std::remove(b, e, 0);\n"  // none
        "#include <fstream>\n"                                                                         // none
        "std::rename(a, b); std::FILE* w = std::fopen(n, \"wbe\"); std::remove(n);\n"                   // 13 x3
        "namespace stdfs = std::filesystem; stdfs::remove(p); stdfs::exists(p);\n"                     // 14
        "#define RAW_WRITE(fd, p, n) ::write(fd, p, n)\n";                                             // 15
    std::vector<std::pair<int, std::string>> found;
    for (const auto& [at, kind] : RawCalls(code)) {
        found.push_back({static_cast<int>(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1, kind});
    }
    std::sort(found.begin(), found.end());
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "open for writing"}, {3, "fopen for writing"}, {5, "write"}, {6, "rename"}, {6, "rename"},
        {7, "unlink"},           {7, "unlink"},            {8, "truncate"}, {9, "ofstream"},
        {13, "fopen for writing"}, {13, "rename"}, {13, "unlink"}, {14, "unlink"}, {15, "write"}};
    EXPECT_EQ(found, expected);
}
