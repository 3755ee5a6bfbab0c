// SysWindowFileDialog: the caller's filters, initial name and title in the platform's form,
// the dialog with the calling task's priority lowered, and the chosen path with its default
// extension.
#include "SysWindowFileDialogItf.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "PalUiWnd.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace wnd = pal::ui::wnd;

// Owner name for Scratch's memory, passed alike when it is allocated and when it is freed.
constexpr const char* kOwner = "SysWindowFileDialog";
// 254 characters: the result buffer's 255 less the terminator. Every cut of a path in this
// component is made at this length.
constexpr size_t kPathChars = SYSWINDOWFILEDIALOG_PATH_SIZE - 1;

cmpframe::CmLink s_cm;
std::atomic<bool> s_priorityLogged{false};

// Memory of the component's own owner name, given back at the end of the call.
class Scratch {
public:
    // Zeroes the memory it gets. When the allocation fails the pointer stays null, so callers must
    // check Units() before writing.
    explicit Scratch(size_t bytes) {
        RTS_RESULT result = ERR_FAILED;
        p_ = SysMemAllocData(kOwner, static_cast<RTS_UI32>(bytes), &result);
        if (p_ != nullptr) memset(p_, 0, bytes);
    }
    ~Scratch() {
        if (p_ != nullptr) SysMemFreeData(kOwner, p_);
    }
    // A copy would free the same memory a second time.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    RTS_WCHAR* Units() const { return static_cast<RTS_WCHAR*>(p_); }

private:
    void* p_ = nullptr;
};

// Writes the text and its terminator and returns the position after it, so calls can be chained to
// build a list of strings. The caller provides strlen + 1 units. The cast keeps bytes from 0x80 up
// from being sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9.
RTS_WCHAR* WidenInto(RTS_WCHAR* out, const char* text) {
    for (; *text != '\0'; ++text) *out++ = static_cast<unsigned char>(*text);
    *out++ = 0;
    return out;
}

// The filter texts as the platform takes them: description and pattern as two strings each,
// the list ended by an empty string; read back in pairs up to that end.
std::vector<std::pair<std::u16string, std::u16string>> Filters(const SysWindowFileDialogParams& p) {
    std::vector<std::pair<std::u16string, std::u16string>> filters;
    if (p.ppszFilters == nullptr || p.nFilters <= 0) return filters;
    // Starts at 1 for the empty string that ends the list. Turning a '|' into a terminator needs
    // no extra room: "Text files|*.txt" has 16 characters, so it takes 17 units and the list 18.
    size_t units = 1;
    for (RTS_I32 i = 0; i < p.nFilters; ++i) {
        if (p.ppszFilters[i] != nullptr) units += strlen(p.ppszFilters[i]) + 1;
    }
    Scratch list(2 * units);
    if (list.Units() == nullptr) return filters;  // the dialog runs without filters
    RTS_WCHAR* out = list.Units();
    for (RTS_I32 i = 0; i < p.nFilters; ++i) {
        if (p.ppszFilters[i] == nullptr) continue;
        RTS_WCHAR* start = out;
        out = WidenInto(out, p.ppszFilters[i]);
        for (RTS_WCHAR* c = start; *c != 0; ++c) {
            // Only the first '|' splits; a later one stays part of the pattern.
            if (*c == u'|') {
                *c = 0;
                break;
            }
        }
    }
    *out = 0;
    std::vector<std::u16string> strings;
    for (const RTS_WCHAR* s = list.Units(); *s != 0;) {
        std::u16string text(s);
        // Steps over the string and its terminator; the loop ends when it meets the empty string.
        s += text.size() + 1;
        strings.push_back(std::move(text));
    }
    for (size_t i = 0; i + 1 < strings.size(); i += 2) filters.emplace_back(strings[i], strings[i + 1]);
    // A last string without a partner, such as the filter "Text files" alone, gets an empty
    // pattern.
    if (strings.size() % 2 == 1) filters.emplace_back(strings.back(), u"");
    return filters;
}

// The text from the first '.' after the first filter's '|': ".txt" for "Text files|*.txt".
std::string DefaultExtension(const SysWindowFileDialogParams& p) {
    if (p.ppszFilters == nullptr || p.nFilters <= 0 || p.ppszFilters[0] == nullptr) return {};
    const char* bar = strchr(p.ppszFilters[0], '|');
    // The search starts after the bar, so a dot in the description does not count. Without a bar
    // or a dot there is no default extension.
    const char* dot = bar != nullptr ? strchr(bar + 1, '.') : nullptr;
    if (dot == nullptr) return {};
    std::string extension;
    // A list of patterns gives the first one's extension, not the list.
    for (const char* c = dot; *c != '\0' && *c != ';' && extension.size() < SYSWINDOWFILEDIALOG_MAX_EXTENSION; ++c) {
        extension.push_back(*c);
    }
    return extension;
}

// Only a dot after the last separator of either kind counts: "a.b\report" has none, "report.csv"
// has one. A name that ends in a dot counts as having an extension and is left as typed.
bool HasExtension(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    const size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos || dot > separator;
}

std::string HeadlessAnswer() {
    char value[SYSWINDOWFILEDIALOG_PATH_SIZE] = {};
    RTS_I32 length = static_cast<RTS_I32>(sizeof value);
    // A setting that cannot be read is treated like an empty one, which means no answer.
    if (SettgGetStringValue(SYSWINDOWFILEDIALOG_SETTINGS_SECTION, SYSWINDOWFILEDIALOG_KEY_HEADLESS_ANSWER, value, &length,
                            "", 0) != ERR_OK) {
        return {};
    }
    return value;
}

void LogPriorityOnce(RTS_RESULT result) {
    // exchange returns the earlier value, so exactly one caller logs even when several tasks get
    // here together.
    if (s_priorityLogged.exchange(true)) return;
    LogAdd(STD_LOGGER, CMPID_SysWindowFileDialog, LOG_WARNING, result, 1,
           "The priority of the calling task could not be set to %u for the file dialog; the dialog runs all the same",
           static_cast<unsigned>(SYSWINDOWFILEDIALOG_PRIORITY));
}

// The calling task at the dialog's priority while it runs, and back afterwards.
class LoweredPriority {
public:
    LoweredPriority() {
        RTS_UI32 self = 0;
        SysTaskHandle task = RTS_INVALID_HANDLE;
        RTS_RESULT result = SysTaskGetCurrent(&task);
        // Only the calling thread's own task: never another one standing in for it.
        if (result == ERR_OK && (SysTaskGetCurrentOSHandle(&self) != ERR_OK || SysTaskGetOSHandle(task) != self)) {
            result = ERR_NO_OBJECT;
        }
        if (result == ERR_OK) result = SysTaskGetPriority(task, &saved_);
        if (result == ERR_OK) {
            // Stored only once the old priority has been read, since the destructor restores
            // whenever task_ is set.
            task_ = task;
            result = SysTaskSetPriority(task, SYSWINDOWFILEDIALOG_PRIORITY);
        }
        if (result != ERR_OK) LogPriorityOnce(result);
    }
    ~LoweredPriority() {
        if (task_ != RTS_INVALID_HANDLE) SysTaskSetPriority(task_, saved_);
    }
    LoweredPriority(const LoweredPriority&) = delete;
    LoweredPriority& operator=(const LoweredPriority&) = delete;

private:
    // Stays invalid when there is nothing to restore.
    SysTaskHandle task_ = RTS_INVALID_HANDLE;
    RTS_UI32 saved_ = 0;
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysWindowFileDlgOpen, 0, 0),
    RTS_EXPORT_END,
};
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysWindowFileDialog; }

}  // namespace

// Converts the request to 16-bit text, runs the dialog and converts the answer back to 8 bits.
// pResult->szPath serves as working space for the initial name, so each way out after that point
// either clears it or overwrites it with the chosen path.
RTS_RESULT SysWindowFileDlgOpen(SysWindowHandle hOwner, SysWindowFileDialogParams* pParams,
                                SysWindowFileDialogResult* pResult) {
    if (hOwner == RTS_INVALID_HANDLE || pParams == nullptr || pResult == nullptr) return ERR_PARAMETER;
    wnd::FileDialogRequest request;
    request.owner = hOwner;
    request.save = pParams->bSave != 0;
    request.promptOverwrite = true;
    request.filters = Filters(*pParams);

    pResult->szPath[0] = '\0';
    if (pParams->pszInitialName != nullptr) {
        for (char* c = pParams->pszInitialName; *c != '\0'; ++c) {
            if (*c == '/') *c = '\\';
        }
        strncpy(pResult->szPath, pParams->pszInitialName, kPathChars);
        // strncpy writes no terminator when the name has 254 characters or more.
        pResult->szPath[kPathChars] = '\0';
    }
    Scratch fileName(SYSWINDOWFILEDIALOG_PATH_SIZE * sizeof(RTS_WCHAR));
    if (fileName.Units() == nullptr) {
        pResult->szPath[0] = '\0';
        return ERR_NO_OBJECT;
    }
    WidenInto(fileName.Units(), pResult->szPath);
    request.initialName = fileName.Units();
    if (pParams->pszTitle != nullptr) {
        Scratch title((strlen(pParams->pszTitle) + 1) * sizeof(RTS_WCHAR));
        if (title.Units() != nullptr) {
            WidenInto(title.Units(), pParams->pszTitle);
            request.title = title.Units();
        }
    }
    if (const std::string answer = HeadlessAnswer(); !answer.empty()) {
        std::u16string wide;
        // Widened byte by byte through unsigned char, as in WidenInto.
        for (char c : answer) wide.push_back(static_cast<unsigned char>(c));
        request.headlessAnswer = std::move(wide);
    }

    std::optional<std::u16string> chosen;
    {
        // The inner block ends right after the dialog, so the task has its old priority back
        // before the answer is processed.
        LoweredPriority lowered;
        chosen = wnd::FileDialog(request);
    }
    // An empty name is handled like a cancel.
    if (!chosen || chosen->empty()) {
        pResult->szPath[0] = '\0';
        return ERR_NO_OBJECT;
    }
    std::string path;
    for (char16_t unit : *chosen) {
        if (path.size() == kPathChars) break;
        // Keeps the low byte of each unit: U+00E9 becomes 0xE9. Characters above U+00FF lose their
        // high byte.
        path.push_back(static_cast<char>(unit & 0xFF));
    }
    if (!HasExtension(path)) {
        const std::string extension = DefaultExtension(*pParams);
        // The extension gets only the room left: after 252 characters, ".txt" is cut to ".t". The
        // path thus never exceeds 254 characters, and the copy below fits with its terminator.
        path += extension.substr(0, kPathChars - std::min(kPathChars, path.size()));
    }
    memcpy(pResult->szPath, path.c_str(), path.size() + 1);
    return ERR_OK;
}

extern "C" RTS_RESULT SysWindowFileDialog__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysWindowFileDialog, ExportFunctions, GetVersion});
}
