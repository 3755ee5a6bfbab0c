// The certificate commands of the PLC shell: list the certificate applications and the
// certificates of the trust levels, create self-signed certificates, signing requests and
// Diffie-Hellman parameters, import, export and remove certificates. Files are exchanged
// through "$cert$/import/" and "$cert$/export/". The shell sits above this component on the
// online stack: its functions are bound by name, and without it the commands are not offered.
//
// Arguments are read word by word: the trust level is the first word, exactly, and "all" is a
// word of its own; an import names a plain file of the import folder, never a path.
#include "CmpOpenSSLInternal.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "PlcShellBinding.h"
#include "SysFileItf.h"
#include "SysTimeRtcItf.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

using namespace cmpopenssl;

namespace {

// X509ShellBind fills this table. A function the shell does not offer stays null, so append, reg
// and unreg are each tested before they are called.
PlcShellFunctions s_shell;

// Used by "cert-genselfsigned" and "cert-createcsr" from their first use to CH_EXIT3.
RTS_HANDLE s_shellStore = RTS_INVALID_HANDLE;

// Selectors that share one range with real numbers. Certificates are numbered from 0, so the
// special values lie below that. Despite the names, export and remove use both for certificate
// numbers too: -1 means take every one, -2 means nothing usable was given and no walk is made.
constexpr RTS_I32 kAllApplications = -1;
constexpr RTS_I32 kNoApplication = -2;
constexpr RTS_I32 kDefaultDays = 365;
constexpr RTS_UI32 kDefaultPrimeBits = 2048;

constexpr const char* kInvalidParameter = "Invalid parameter given.\r\n";
constexpr const char* kNothingFound = "No certificate found with given parameters.\r\n";
constexpr const char* kLevelRequired =
    "Trustlevel required. Please specify one of the following trustlevels: 'untrusted', 'trusted', 'own' or "
    "'quarantine'.\r\n";
constexpr const char* kFileRequired =
    "Filename required. Please add the filename of the certificate to be imported\r\n";

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 3 and the values start at parameter 4.
void LogShell(RTS_I32 iClass, RTS_RESULT errorId, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
void LogShell(RTS_I32 iClass, RTS_RESULT errorId, const char* pszFormat, ...) {
    // Longer messages are cut to 255 characters plus the terminator, because vsnprintf never
    // writes beyond the size it is given.
    char text[256];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(text, sizeof(text), pszFormat, args);
    va_end(args);
    // The finished text goes through "%s" and not as the format itself. It can hold a certificate
    // subject, and a percent sign in there would otherwise be read as a conversion.
    LogAdd(STD_LOGGER, CMPID_CmpOpenSSL, iClass, errorId, 0, "%s", text);
}

// --- output and arguments --------------------------------------------------------------------------

class Output {
public:
    explicit Output(RTS_UI32 page) : page_(page) {}
    // The single way out to the shell, on the page of the command being answered. Without a bound
    // append function the text is dropped silently.
    void Text(const char* pszText) const {
        if (s_shell.append != nullptr) s_shell.append(pszText, page_);
    }
    // Formats text of any length in two passes: the first only measures, the second writes into a
    // string of exactly that length. The attribute counts the hidden this pointer as parameter 1,
    // so the format is number 2.
    void Print(const char* pszFormat, ...) const __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, pszFormat);
        va_list copy;
        // The measuring pass uses up the argument list it is given, so it works on a copy and
        // leaves args untouched for the second pass.
        va_copy(copy, args);
        const int length = vsnprintf(nullptr, 0, pszFormat, copy);
        va_end(copy);
        std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
        // The size includes one more byte than the string's length, for the terminator, which
        // lands on the string's own closing zero. An empty result or a formatting error skips this
        // step and leaves the text empty.
        if (length > 0) vsnprintf(text.data(), text.size() + 1, pszFormat, args);
        va_end(args);
        Text(text.c_str());
    }

private:
    RTS_UI32 page_;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Null counts as empty text, so callers can pass the shell's argument pointer on unchecked. A text
// of blanks only makes begin meet end and yields an empty string.
std::string Trim(const char* pszText) {
    std::string text = pszText != nullptr ? pszText : "";
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The first word of a trimmed text and what follows it (trimmed).
std::string FirstWord(const std::string& text, std::string* pRest) {
    size_t end = 0;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    // For "trusted 3" the word ends at index 7, and the rest " 3" is trimmed to "3". When the text
    // is a single word, end points at the terminator and the rest becomes empty.
    if (pRest != nullptr) *pRest = Trim(text.c_str() + end);
    return text.substr(0, end);
}

// Ties the word typed in the shell to its trust level. LevelOfArguments searches the table, and
// "cert-getcertlist" walks it, so the order of the rows is also the order of the listing.
struct LevelWord {
    const char* word;
    X509TrustLevel level;
};
// The value 0 serves as "no level" in LevelOfArguments and its callers, so a level added here must
// not have that value.
constexpr LevelWord kLevelWords[] = {{"untrusted", X509_TRUSTLEVEL_UNTRUSTED},
                                     {"trusted", X509_TRUSTLEVEL_TRUSTED},
                                     {"own", X509_TRUSTLEVEL_OWN},
                                     {"quarantine", X509_TRUSTLEVEL_QUARANTINE}};

// The trust level named by the first word, exactly (a word merely containing a level's name
// names none); 0 when there is none.
X509TrustLevel LevelOfArguments(const char* pszArguments, std::string* pRest) {
    // The rest is stored before the word is looked up, so it is set even when no level matches.
    // For "own my cert.pem" the word is "own" and the rest "my cert.pem", inner blank included.
    const std::string word = FirstWord(Trim(pszArguments), pRest);
    for (const LevelWord& l : kLevelWords) {
        // This compares the contents of the string, case included: "Trusted" and "trusted2" both
        // match no row.
        if (word == l.word) return l.level;
    }
    return 0;
}

// The decimal value at the start of the text: blanks and a sign first, up to the first other
// character; 0 without digits.
RTS_I32 Number(const char* pszText) {
    errno = 0;
    const long value = strtol(pszText, nullptr, 10);
    // Where long is wider than int, a plain cast could turn a huge input into an unrelated small
    // number. Clamping keeps it at the limit: 3000000000 becomes INT_MAX.
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<RTS_I32>(value);
}

// A certificate number of "cert-export" and "cert-remove": "0..." is 0, otherwise a value of 0
// (nothing readable) is no number.
RTS_I32 CertificateNumber(const std::string& text) {
    if (!text.empty() && text[0] == '0') return 0;
    const RTS_I32 value = Number(text.c_str());
    return value == 0 ? kNoApplication : value;
}

// A plain name of a file in the import folder: no folder, no way up, no placeholder.
bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name.find_first_of("/\\$") == std::string::npos && name.find("..") == std::string::npos;
}

std::string ComponentName(RTS_UI32 cmpId) {
    char name[32];
    // A component whose name cannot be obtained, or does not fit the 32 bytes, is shown by its id
    // in hexadecimal, so the column is never left blank.
    if (CMGetCmpName(cmpId, name, sizeof(name)) != ERR_OK) snprintf(name, sizeof(name), "0x%x", cmpId);
    return name;
}

// Gives the dotted number of an OID when numeric is set, otherwise its name, with at most
// maxLength characters. Failures other than a full buffer give an empty text.
std::string OidText(const RtsOID& oid, bool numeric, size_t maxLength) {
    // One byte more than the capacity announced below. It stays zero and ends the text even when
    // the name fills the whole buffer.
    std::vector<char> text(maxLength + 1, '\0');
    RtsByteString out{0, static_cast<RTS_UI32>(maxLength), reinterpret_cast<RTS_UI8*>(text.data()), 0};
    // The OID functions take a pointer to a modifiable object, while the caller's OID is const.
    RtsOID copy = oid;
    // Shown to a person only: a name longer than its column is shown cut.
    const RTS_RESULT result = numeric ? RtsOIDGetID(&copy, &out) : RtsOIDGetName(&copy, &out);
    if (result != ERR_OK && result != ERR_BUFFERSIZE) return "";
    // The length is taken from the characters in the buffer, not from the byte string, so a cut
    // name and a complete one are handled alike.
    return std::string(text.data(), strnlen(text.data(), maxLength));
}

// "name=value name=value ..." of a subject, at most 254 characters, cut to maxLength.
std::string SubjectText(const X509CertInfo& info, size_t maxLength) {
    std::string text;
    for (RTS_UI32 i = 0; i < info.subjectCount; ++i) {
        if (i > 0) text += " ";
        // Each attribute name is limited to 29 characters here, before the whole text is cut. An
        // entry without a value still appears, as "name=" with nothing behind it.
        text += OidText(info.subject[i].oid, false, 29) + "=" + (info.subject[i].value ? info.subject[i].value : "");
    }
    if (text.size() > 254) text.resize(254);
    // Both limits apply and the smaller one decides. The log messages ask for 82 and 89
    // characters, so for them this second cut is the effective one.
    if (text.size() > maxLength) text.resize(maxLength);
    return text;
}

// Opens the store on first use and hands out the same handle afterwards. The creation jobs are
// given this handle and may still run after the command has returned, so a CommandStore, closed at
// the end of the command, would not do for them. If opening fails, the variable stays invalid and
// the next call tries again.
RTS_HANDLE ShellStore() {
    if (s_shellStore == RTS_INVALID_HANDLE) {
        RTS_RESULT result = ERR_FAILED;
        s_shellStore = X509CertStoreOpen(CMPID_CmpOpenSSL, &result);
    }
    return s_shellStore;
}

// A store handle for one command, closed when the command ends.
class CommandStore {
public:
    // The handle may be invalid afterwards. Construction does not report that, so each command
    // tests handle() before using it and shows result() as the reason.
    CommandStore() { handle_ = X509CertStoreOpen(CMPID_CmpOpenSSL, &result_); }
    ~CommandStore() {
        if (handle_ != RTS_INVALID_HANDLE) X509CertStoreClose(handle_);
    }
    // A copy would hold the same handle and close it a second time in its destructor.
    CommandStore(const CommandStore&) = delete;
    CommandStore& operator=(const CommandStore&) = delete;
    RTS_HANDLE handle() const { return handle_; }
    RTS_RESULT result() const { return result_; }

private:
    RTS_HANDLE handle_ = RTS_INVALID_HANDLE;
    RTS_RESULT result_ = ERR_FAILED;
};

// --- cert-getapplist ---------------------------------------------------------------------------------

const char* Tabs(size_t length, int adjustment) {
    const int v = static_cast<int>(length / 7) - adjustment;
    if (v <= 0) return "\t\t\t\t";
    if (v == 1) return "\t\t\t";
    if (v == 2) return "\t\t";
    return "\t";
}

// Converts a time stamp in milliseconds to text. The fields are not padded with zeros, so the
// length varies, for example "2024-1-5T3:7:9.12" with 17 characters. The caller therefore passes
// the real length to Tabs.
std::string DateText(RTS_UI64 ms) {
    SysTimeDate date{};
    SysTimeRtcConvertHighResToDate(&ms, &date);
    char text[48];
    snprintf(text, sizeof(text), "%u-%u-%uT%u:%u:%u.%u", date.wYear, date.wMonth, date.wDay, date.wHour, date.wMinute,
             date.wSecond, date.wMilliseconds);
    return text;
}

std::string CommonName(const X509CertInfo& info) {
    for (RTS_UI32 i = 0; i < info.subjectCount; ++i) {
        if (strcasecmp(OidText(info.subject[i].oid, true, 54).c_str(), "2.5.4.3") == 0 && info.subject[i].value) {
            return info.subject[i].value;
        }
    }
    return "UNKNOWN";
}

void GetAppList(const PlcShellCommandParam* /*p*/, const Output& out) {
    CommandStore store;
    if (store.handle() == RTS_INVALID_HANDLE) {
        out.Print("Failed to open certificate store: result=%ld", static_cast<long>(store.result()));
        return;
    }
    // Held for the whole walk, because the entries and their info are read directly from the
    // registry. It is declared after the store, so it is released before the store is closed.
    AppLock lock;
    bool any = false;
    for (auto* app = X509CertAppGetFirst(nullptr); app != nullptr; app = X509CertAppGetNext(app, nullptr)) {
        // The heading is printed with the first entry only, so an empty registry shows just the
        // closing message. The same flag decides about that message.
        if (!any) {
            out.Text("Nr.\tComponentName\t\t\tCommonName\t\t\t\tCertAvailable\tDateNotBefore\t\t\tDateNotAfter\t\t\t"
                     "Thumbprint\r\n");
            out.Text((std::string(177, '-') + "\r\n").c_str());
            any = true;
        }
        const std::string name = ComponentName(app->cmpId);
        const std::string common = CommonName(app->info);
        std::string from = "--", until = "--", thumbprint = "--";
        RTS_RESULT result = ERR_FAILED;
        // An application without a registered certificate is a normal case: it is listed with
        // "FALSE", and the dates and thumbprint keep their "--".
        RTS_HANDLE h = X509CertStoreGetRegisteredCert(store.handle(), app, &result);
        const char* available = h != RTS_INVALID_HANDLE ? "TRUE" : "FALSE";
        if (h != RTS_INVALID_HANDLE) {
            RTS_UI64 notBefore = 0, notAfter = 0;
            X509CertGetValidity(h, &notBefore, &notAfter);
            from = DateText(notBefore);
            until = DateText(notAfter);
            // Room for 40 characters and the terminator. It starts as an empty string, so the
            // column is blank if no text is written.
            char text[2 * 20 + 1] = "";
            X509CertGetThumbprintText(h, sizeof(text), text);
            thumbprint = text;
            X509CertClose(h);
        }
        out.Print("%i\t%s%s%s%s%s%s%s%s%s%s%s\r\n", app->id, name.c_str(), Tabs(name.size(), 0), common.c_str(),
                  Tabs(common.size(), 1), available, Tabs(strlen(available), -2), from.c_str(), Tabs(from.size(), 0),
                  until.c_str(), Tabs(until.size(), 0), thumbprint.c_str());
    }
    if (!any) out.Text("No registered certificate applications available");
}

// The trimmed argument text of a creation command; false (and said so) without one.
bool ArgumentText(const PlcShellCommandParam* p, const Output& out, std::string* pText) {
    if (p->pszArguments == nullptr) {
        out.Text(kInvalidParameter);
        return false;
    }
    *pText = Trim(p->pszArguments);
    return true;
}

// What starting the creations of a command came to, in the logger.
void LogStart(RTS_RESULT result, RTS_I32 index, const char* pszCommand, const char* pszWhat) {
    if (result == ERR_NO_OBJECT) {
        LogShell(LOG_ERROR, result, "No certificate application available!");
    } else if (result == ERR_PARAMETER) {
        LogShell(LOG_ERROR, result, "Invalid certificate application index=%d specified for command '%s'!",
                 static_cast<int>(index), pszCommand);
    } else if (result != ERR_OK) {
        LogShell(LOG_ERROR, result, "Error occurred %s with command '%s': Error=%ld", pszWhat, pszCommand,
                 static_cast<long>(result));
    }
}

// --- cert-genselfsigned ------------------------------------------------------------------------------

void GenSelfSignedDone(X509AsyncResult* pResult) {
    // The kind must be checked before value is touched, because only for a self-signed job is it a
    // certificate handle.
    if (pResult == nullptr || pResult->kind != X509_JOB_SELF_SIGNED || pResult->userContext == nullptr) return;
    auto* app = static_cast<X509CertificateApplication*>(pResult->userContext);
    const auto hCert = reinterpret_cast<RTS_HANDLE>(pResult->value);
    AppLock lock;
    if (hCert == RTS_INVALID_HANDLE || pResult->result != ERR_OK) {
        LogShell(LOG_ERROR, pResult->result, "Generating selfsigned certificate ('cert-genselfsigned %d') failed.",
                 static_cast<int>(app->id));
    } else {
        LogShell(LOG_INFO, ERR_OK, "[%d] SelfSigned cert created, subject='%s'", static_cast<int>(app->id),
                 SubjectText(app->info, 82).c_str());
    }
    // The certificate stays in the store as own certificate.
    if (hCert != RTS_INVALID_HANDLE) X509CertClose(hCert);
    // The mark is cleared before the release, since the entry must not be touched once the
    // reference is given up. Until this point another "cert-genselfsigned" for the application is
    // refused.
    app->selfSignedPending = 0;
    X509CertAppRelease(app);
}

// Calls start for every application of that id (every one for -1), under the registry lock;
// start answers ERR_OK or why it started nothing. The result: ERR_NO_OBJECT when none matched,
// else the first failure, else ERR_OK.
template <typename Start>
RTS_RESULT ForApplications(RTS_I32 index, Start start) {
    RTS_RESULT result = ERR_NO_OBJECT;
    AppLock lock;
    for (auto* app = X509CertAppGetFirst(nullptr); app != nullptr; app = X509CertAppGetNext(app, nullptr)) {
        if (index != kAllApplications && static_cast<RTS_I32>(app->id) != index) continue;
        // The first match turns "nothing found" into success; from then on only a failure of start
        // changes the result.
        if (result == ERR_NO_OBJECT) result = ERR_OK;
        const RTS_RESULT failure = start(app);
        // Only the first failure is kept, and the walk goes on. With three applications answering
        // ERR_OK, ERR_PENDING and ERR_NO_MEMORY, all three are tried and the result is
        // ERR_PENDING.
        if (result == ERR_OK) result = failure;
    }
    return result;
}

// A job queued (ERR_PENDING) or done counts as started.
RTS_RESULT Started(RTS_RESULT result) { return result == ERR_PENDING ? ERR_OK : result; }

// Queues one self-signed certificate per matching application; index -1 selects all of them, and
// days below 1 selects the default of 365. The call returns once the jobs are started, and
// GenSelfSignedDone handles each result later.
RTS_RESULT X509ShellGenSelfSigned(RTS_I32 index, RTS_I32 days) {
    RTS_HANDLE store = ShellStore();
    const RTS_RESULT result = ForApplications(index, [&](X509CertificateApplication* app) {
        // A creation still running for it: refused, not started twice.
        if (app->selfSignedPending != 0) return ERR_PENDING;
        RTS_UI64 now = 0;
        SysTimeRtcHighResGet(&now);
        // Set before the start, so that a completion never finds the mark unset and has it set
        // again behind its back, which would block the application for good.
        app->selfSignedPending = 1;
        // The validity is written into the application's registry entry itself, because the job
        // receives that info. The period starts at the current time, so each creation moves both
        // ends.
        app->info.validFrom = now;
        X509TimeAddDays(&now, days < 1 ? kDefaultDays : days, &app->info.validUntil);
        const RTS_RESULT started =
            Started(X509CertCreateSelfSignedAsync(store, RTS_INVALID_HANDLE, &app->info, 0, app, &GenSelfSignedDone));
        // Nothing will complete a job that did not start: the mark goes again.
        if (started != ERR_OK) app->selfSignedPending = 0;
        return started;
    });
    LogStart(result, index, "cert-genselfsigned", "generating selfsigned certificate(s)");
    return result;
}

// Reads "[number [expdays=n]]". "2 expdays=30" gives index 2 and 30 days. "expdays=30" alone is
// refused, because the text must begin with a digit. Empty arguments select every application with
// the default period.
void GenSelfSigned(const PlcShellCommandParam* p, const Output& out) {
    std::string text;
    if (!ArgumentText(p, out, &text)) return;
    if (text.empty()) {
        X509ShellGenSelfSigned(kAllApplications, -1);
        out.Text("Generate selfsigned certificates for all application. Check logger to see when finished.\r\n");
        return;
    }
    // Number returns 0 for unreadable text, and 0 can also be typed as an index, so the digit test
    // is what separates the two. It rejects a sign as well. The cast is needed because isdigit is
    // undefined for negative char values.
    bool valid = isdigit(static_cast<unsigned char>(text[0])) != 0;
    const RTS_I32 index = Number(text.c_str());
    RTS_I32 days = -1;
    // The key is searched anywhere in the text, so whatever stands between the index and
    // "expdays=" is ignored.
    const size_t at = text.find("expdays=");
    if (at != std::string::npos) {
        const char* value = text.c_str() + at + strlen("expdays=");
        valid = valid && isdigit(static_cast<unsigned char>(value[0])) != 0;
        days = Number(value);
    }
    if (!valid) {
        out.Text(kInvalidParameter);
        return;
    }
    // A given period of 0 passes the digit test but gets the message without a period, since
    // X509ShellGenSelfSigned then applies its default.
    if (days > 0) {
        out.Print("Generate selfsigned certificate with given index (%d) with valid time of %d day(s). Check logger to "
                  "see when finished.\r\n",
                  static_cast<int>(index), static_cast<int>(days));
    } else {
        out.Print("Generate selfsigned certificate with given index (%d). Check logger to see when finished.\r\n",
                  static_cast<int>(index));
    }
    X509ShellGenSelfSigned(index, days);
}

// --- cert-createcsr -----------------------------------------------------------------------------------

void CreateCsrDone(X509AsyncResult* pResult) {
    if (pResult == nullptr || pResult->kind != X509_JOB_CSR || pResult->userContext == nullptr) return;
    auto* app = static_cast<X509CertificateApplication*>(pResult->userContext);
    auto* request = reinterpret_cast<RtsByteString*>(pResult->value);
    RTS_RESULT error = pResult->result;
    AppLock lock;
    // Id and subject are copied out while the application is still held, because the log messages
    // at the end are written after it has been released.
    const RTS_I32 id = static_cast<RTS_I32>(app->id);
    std::string subject;
    if (error == ERR_OK && request != nullptr && request->data != nullptr) {
        subject = SubjectText(app->info, 89);
        char name[32];
        if ((error = CMGetCmpName(app->cmpId, name, sizeof(name))) == ERR_OK) {
            char path[255];
            // The id in front keeps apart the files of several applications of one component: id 3
            // of a component called CmpX becomes "3_CmpX.csr".
            snprintf(path, sizeof(path), "%s%d_%s.csr", X509_FOLDER_EXPORT, static_cast<int>(id), name);
            error = X509WriteStoreFile(path, request->data, request->size, false);
        }
    } else if (error == ERR_OK) {
        // A job that reports success but delivers no data must not be logged as a created file.
        error = ERR_FAILED;
    }
    app->csrPending = 0;
    X509CertAppRelease(app);
    // The callback owns the byte string on success and on failure. Its content is released first,
    // then the structure that X509ShellCreateCsr allocated.
    if (request != nullptr) {
        CryptoRtsByteStringExit(request);
        Free(request);
    }
    // Success is logged only when the file has been written too: error also carries the results of
    // the name lookup and of writing the file.
    if (error == ERR_OK) {
        LogShell(LOG_INFO, ERR_OK, "[%d] CSR file created, subject='%s'", static_cast<int>(id), subject.c_str());
    } else {
        LogShell(LOG_ERROR, error, "Error occurred creating CSR [index=%d] with command 'cert-createcsr': Error=%ld",
                 static_cast<int>(id), static_cast<long>(error));
    }
}

// Queues one signing request per matching application, in DER format. Each job gets a byte string
// of its own from the heap, because the result is filled in after this function may have returned.
RTS_RESULT X509ShellCreateCsr(RTS_I32 index) {
    RTS_HANDLE store = ShellStore();
    const RTS_RESULT result = ForApplications(index, [&](X509CertificateApplication* app) {
        // A request still being made for it: no second one, and no failure.
        if (app->csrPending != 0) return ERR_OK;
        auto* request = static_cast<RtsByteString*>(Alloc(sizeof(RtsByteString)));
        if (request == nullptr) return ERR_NO_MEMORY;
        CryptoRtsByteStringInit(request);
        // As with the self-signed certificates, the mark is set before the start, so the
        // completion always finds it set and its clearing is the last change.
        app->csrPending = 1;
        const RTS_RESULT started = Started(X509CertCreateCSRAsync(store, RTS_INVALID_HANDLE, &app->info, app->cmpId,
                                                                  0, X509_FORMAT_DER, request, app, &CreateCsrDone));
        if (started != ERR_OK) {
            // Nothing will complete it: mark and byte string go again.
            app->csrPending = 0;
            Free(request);
        }
        return started;
    });
    LogStart(result, index, "cert-createcsr", "creating CSR file");
    return result;
}

void CreateCsr(const PlcShellCommandParam* p, const Output& out) {
    std::string text;
    if (!ArgumentText(p, out, &text)) return;
    if (text.empty()) {
        X509ShellCreateCsr(kAllApplications);
        out.Text("Create CSR for all applications. Check logger to see when finished.\r\n");
        return;
    }
    RTS_I32 index = text == "0" ? 0 : Number(text.c_str());
    // Only the exact text "0" selects application 0. Any other text that reads as 0, such as
    // "abc", becomes kNoApplication, so that a typing error does not create a request for the
    // first application.
    if (index == 0 && text != "0") index = kNoApplication;
    X509ShellCreateCsr(index);
    out.Text("Create CSR for application with given index. Check logger to see when finished.\r\n");
}

// --- cert-import, cert-export, cert-remove -----------------------------------------------------------

// A certificate, or a chain of a few, takes some KiB: a file beyond this is no certificate file, and
// is refused before anything of it is read into memory.
constexpr RTS_SIZE kMaxImportFileSize = 1024 * 1024;

// The whole file as bytes; ERR_NO_OBJECT when it cannot be opened (*pbOpened false), ERR_BUFFERSIZE
// when it is larger than any certificate file.
RTS_RESULT ReadWholeFile(const char* pszPath, std::vector<RTS_UI8>* pBytes, bool* pbOpened) {
    RTS_RESULT result = ERR_FAILED;
    // Both the handle and the result must be good for the file to count as opened. Import uses the
    // flag to tell a file that cannot be opened from one that cannot be read.
    RTS_HANDLE file = SysFileOpen(pszPath, AM_READ, &result);
    *pbOpened = file != RTS_INVALID_HANDLE && result == ERR_OK;
    if (!*pbOpened) return result != ERR_OK ? result : ERR_NO_OBJECT;
    const RTS_SIZE size = SysFileGetSizeByHandle(file, &result);
    // The size is checked before the buffer is resized, so an oversized file costs no memory. A
    // file of exactly 1048576 bytes is still accepted.
    if (result == ERR_OK && size > kMaxImportFileSize) result = ERR_BUFFERSIZE;
    if (result == ERR_OK) {
        pBytes->resize(size);
        // An empty file is not read at all and succeeds with no bytes; the parsers in Import then
        // decide about it.
        const RTS_SIZE read = size > 0 ? SysFileRead(file, pBytes->data(), size, &result) : 0;
        // A short read without an error code is turned into a failure, because the buffer has the
        // full size and its tail would be zeros, not file content.
        if (read != size && result == ERR_OK) result = ERR_FAILED;
    }
    SysFileClose(file);
    return result;
}

// Takes the trust level and then a file name, which is the entire rest of the line. The steps run
// in order: check the arguments, read the file, parse it, add it to the store. After the file is
// opened, result carries the outcome from step to step, and the last message depends on it alone.
void Import(const PlcShellCommandParam* p, const Output& out) {
    std::string name;
    const X509TrustLevel level = LevelOfArguments(p->pszArguments, &name);
    if (level == 0) {
        out.Text(kLevelRequired);
        return;
    }
    if (!IsPlainFileName(name)) {
        out.Text(kFileRequired);
        return;
    }
    const std::string path = std::string(X509_FOLDER_IMPORT) + name;
    std::vector<RTS_UI8> bytes;
    bool opened = false;
    RTS_RESULT result = ReadWholeFile(path.c_str(), &bytes, &opened);
    if (!opened) {
        out.Print("Failed to open file %s: Result=%ld.\r\n", path.c_str(), static_cast<long>(result));
        return;
    }
    // A file that could not be read whole is no certificate: its failure is the outcome.
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (result == ERR_OK) {
        RtsByteString content{static_cast<RTS_UI32>(bytes.size()), static_cast<RTS_UI32>(bytes.size()), bytes.data(),
                              0};
        // The format is found by trying: PEM first, then DER. When both fail, result holds the
        // answer of the second attempt, and that is the code shown to the user.
        h = X509ParseCertificate(&content, X509_FORMAT_PEM, &result);
        if (h == RTS_INVALID_HANDLE) h = X509ParseCertificate(&content, X509_FORMAT_DER, &result);
    }
    if (h != RTS_INVALID_HANDLE) {
        CommandStore store;
        if (store.handle() == RTS_INVALID_HANDLE) {
            result = store.result();
            out.Print("Failed to open certificate store: Result=%ld.\r\n", static_cast<long>(result));
        } else {
            // The certificate is stored under the level given on the command line. Its own handle
            // is closed afterwards, whether adding worked or not.
            result = X509CertStoreAddCert(store.handle(), RTS_INVALID_HANDLE, h, level);
        }
        X509CertClose(h);
    }
    if (result == ERR_OK) {
        out.Text("Import Succeeded.\r\n");
    } else {
        out.Print("Failed to add certificate to store: Result=%ld.\r\n", static_cast<long>(result));
    }
}

// Writes one certificate as PEM into the export folder, named by its thumbprint, so different
// certificates do not collide. *pPath is valid only once the thumbprint has been read, and the
// caller prints it only on success.
RTS_RESULT ExportOne(RTS_HANDLE hCert, std::string* pPath) {
    char thumbprint[2 * 20 + 1];
    RTS_RESULT result = X509CertGetThumbprintText(hCert, sizeof(thumbprint), thumbprint);
    if (result != ERR_OK) return result;
    *pPath = std::string(X509_FOLDER_EXPORT) + thumbprint + ".cer";
    RtsByteString query{};
    // The content is fetched in two calls. The first, with an empty byte string, yields the size
    // needed; the second fills a buffer of that size.
    if ((result = X509CertGetBinary(hCert, X509_FORMAT_PEM, &query)) != ERR_OK) return result;
    std::vector<RTS_UI8> pem(query.size);
    RtsByteString text{0, query.size, pem.data(), 0};
    if ((result = X509CertGetBinary(hCert, X509_FORMAT_PEM, &text)) != ERR_OK) return result;
    // The length comes from the second call's result, not from the buffer, which was sized by the
    // first.
    return X509WriteStoreFile(pPath->c_str(), pem.data(), text.size, false);
}

// Walks the level's certificates in list order, numbered from 0; the next one is fetched before
// act runs, so that act may remove the current one.
template <typename Act>
void WalkLevel(RTS_HANDLE hStore, X509TrustLevel level, Act act) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = X509CertStoreGetFirstCert(hStore, RTS_INVALID_HANDLE, level, &result);
    for (RTS_I32 number = 0; h != RTS_INVALID_HANDLE; ++number) {
        RTS_HANDLE next = X509CertStoreGetNextCert(hStore, RTS_INVALID_HANDLE, h, &result);
        act(number, h);
        // The walk owns each handle and closes it after act, so act must neither close it nor keep
        // it.
        X509CertClose(h);
        h = next;
    }
}

// The trust level that a command's first word names and a store handle for the command; false
// (and said so) when either is missing.
bool OpenLevel(const PlcShellCommandParam* p, const Output& out, const CommandStore& store, X509TrustLevel* pLevel,
               std::string* pRest) {
    *pLevel = LevelOfArguments(p->pszArguments, pRest);
    // The level is checked before the store, so a missing level is reported even when the store
    // could not be opened.
    if (*pLevel == 0) {
        out.Text(kLevelRequired);
        return false;
    }
    if (store.handle() == RTS_INVALID_HANDLE) {
        out.Print("Failed to open certificate store: Result=%ld.\r\n", static_cast<long>(store.result()));
        return false;
    }
    return true;
}

// Exports one certificate of a level, or all of them when no number follows the level. "trusted"
// exports everything trusted, "trusted 2" only the third in the list, since counting starts at 0.
void Export(const PlcShellCommandParam* p, const Output& out) {
    CommandStore store;
    std::string rest;
    X509TrustLevel level = 0;
    if (!OpenLevel(p, out, store, &level, &rest)) return;
    RTS_I32 wanted = kAllApplications;
    if (rest.empty()) {
        out.Text("Export all certificates of specified trustlevel.\r\n");
    } else if ((wanted = CertificateNumber(rest)) == kNoApplication) {
        out.Text("Invalid Parameter.\r\n");
    } else {
        out.Print("Export certificate Nr. %d of specified trustlevel.\r\n", static_cast<int>(wanted));
    }
    int exported = 0;
    // After an unreadable number the walk is left out. The count stays 0, so the user sees the
    // invalid parameter message followed by the one that nothing was found.
    if (wanted != kNoApplication) {
        WalkLevel(store.handle(), level, [&](RTS_I32 number, RTS_HANDLE h) {
            // The walk has no early exit: for a single number the other certificates are still
            // visited and skipped here.
            if (wanted != kAllApplications && number != wanted) return;
            std::string path;
            const RTS_RESULT result = ExportOne(h, &path);
            if (result == ERR_OK) {
                ++exported;
                out.Print("Certificate Nr. %d exported to %s.\r\n", static_cast<int>(number), path.c_str());
            } else {
                out.Print("Error while exporting certificate Nr. %d: Result=%ld.\r\n", static_cast<int>(number),
                          static_cast<long>(result));
            }
        });
    }
    if (exported == 0) out.Text(kNothingFound);
}

// Removes one certificate of a level or, with the word "all", every one. Unlike "cert-export", a
// missing number is an error and not a request for all, so "cert-remove own" deletes nothing.
void Remove(const PlcShellCommandParam* p, const Output& out) {
    CommandStore store;
    std::string rest;
    X509TrustLevel level = 0;
    if (!OpenLevel(p, out, store, &level, &rest)) return;
    RTS_I32 wanted = kNoApplication;
    // Compared as a whole word: "all" selects everything, while "allx" falls through to
    // CertificateNumber, reads as 0 there and is refused.
    if (FirstWord(rest, nullptr) == "all") {
        wanted = kAllApplications;
        out.Text("Remove all certificates of specified trustlevel.\r\n");
    } else if (rest.empty() || (wanted = CertificateNumber(rest)) == kNoApplication) {
        wanted = kNoApplication;
        out.Text("Invalid Parameter. Number of certificate from \"cert-getcertlist\" or 'all' required.\r\n");
    } else {
        out.Print("Remove certificate Nr. %d of specified trustlevel.\r\n", static_cast<int>(wanted));
    }
    int removed = 0;
    if (wanted != kNoApplication) {
        WalkLevel(store.handle(), level, [&](RTS_I32 number, RTS_HANDLE h) {
            if (wanted != kAllApplications && number != wanted) return;
            // Removes the certificate the walk currently stands on. WalkLevel already holds the
            // next handle, so the walk continues from there, and the numbers in the messages
            // remain those of the list before the command.
            const RTS_RESULT result = X509CertStoreRemoveCert(store.handle(), RTS_INVALID_HANDLE, h, 1);
            if (result == ERR_OK) {
                // Counts successes only. If every removal fails, the error lines are therefore
                // followed by the message that nothing was found.
                ++removed;
                out.Print("Successfully removed certificate Nr. %d.\r\n", static_cast<int>(number));
            } else {
                out.Print("Error removing certificate Nr. %d: Result=%ld.\r\n", static_cast<int>(number),
                          static_cast<long>(result));
            }
        });
    }
    if (removed == 0) out.Text(kNothingFound);
}

// --- cert-gendhparams, cert-getcertlist ---------------------------------------------------------------

void GenDhParams(const PlcShellCommandParam* p, const Output& out) {
    // Missing arguments, an unreadable text and a typed 0 all give 0, which stands for the default
    // of 2048 bits.
    const RTS_I32 bits = p->pszArguments != nullptr ? Number(p->pszArguments) : 0;
    if (DhStartGeneration(bits == 0 ? kDefaultPrimeBits : static_cast<RTS_UI32>(bits), nullptr, nullptr) ==
        ERR_DUPLICATE) {
        out.Text("A generation of the parameter runs already. \r\nCheck the logger if it has finished.\r\n");
        return;
    }
    out.Text(
        "Generation of the parameter started. This may take SEVERAL hours. \r\nPlease do not turn off the PLC. "
        "\r\nCheck the logger if the generation has finished.\r\n");
}

// Bit n of usage belongs to kNames[n], so the order of the names must not change. A usage of 0x05
// has bits 0 and 2 set and prints "Digital Signature, Key Encipherment". Bits beyond the last name
// are ignored.
void PrintKeyUsage(const Output& out, RTS_UI32 usage) {
    static const char* const kNames[] = {"Digital Signature", "Non Repudiation", "Key Encipherment",
                                         "Data Encipherment", "Key Agreement",   "Certificate Sign",
                                         "CRL Sign",          "Encipher Only",   "Decipher Only"};
    std::string text = "Key usage(s): ";
    bool first = true;
    for (size_t bit = 0; bit < sizeof(kNames) / sizeof(kNames[0]); ++bit) {
        if ((usage & (1u << bit)) == 0) continue;
        if (!first) text += ", ";
        text += kNames[bit];
        first = false;
    }
    out.Text((text + "\r\n").c_str());
}

void PrintCertificate(const Output& out, RTS_I32 number, RTS_HANDLE h) {
    const std::string rule = std::string(54, '-') + "\r\n";
    out.Text(rule.c_str());
    out.Print("Number: %d\r\n", static_cast<int>(number));
    char thumbprint[2 * 20 + 1] = "";
    X509CertGetThumbprintText(h, sizeof(thumbprint), thumbprint);
    out.Print("Thumbprint: %s\r\n", thumbprint);
    X509CertInfo info{};
    // Paired with X509CertInfoExit at the end. The exit runs even when the content could not be
    // read, so an early return in between would skip the cleanup.
    X509CertInfoInit(&info, sizeof(info));
    if (X509CertGetContent(h, &info) == ERR_OK) {
        for (RTS_UI32 i = 0; i < info.subjectCount; ++i) {
            if (i == 0) out.Text("Subjects: \r\n");
            out.Print(" - %s: %s\r\n", OidText(info.subject[i].oid, false, 127).c_str(),
                      info.subject[i].value != nullptr ? info.subject[i].value : "");
        }
        // The line is left out when no usage bit is set, so no empty "Key usage(s)" line appears.
        if (info.keyUsage != 0) PrintKeyUsage(out, info.keyUsage);
        for (RTS_UI32 i = 0; i < info.extKeyUsageCount; ++i) {
            out.Text(i == 0 ? "Extended key usage(s): " : ", ");
            out.Print("%s\r\n", OidText(info.extKeyUsage[i], false, 127).c_str());
        }
        for (const auto& [label, ms] : {std::pair<const char*, RTS_UI64>{"Valid from", info.validFrom},
                                        std::pair<const char*, RTS_UI64>{"Valid until", info.validUntil}}) {
            SysTimeDate date{};
            // The loop variable is const, but the conversion takes a pointer to a modifiable
            // value, hence the copy.
            RTS_UI64 time = ms;
            SysTimeRtcConvertHighResToDate(&time, &date);
            out.Print("%s: %d.%d.%d %d:%d:%d\r\n", label, date.wDay, date.wMonth, date.wYear, date.wHour, date.wMinute,
                      date.wSecond);
        }
    }
    X509CertInfoExit(&info);
}

void GetCertList(const PlcShellCommandParam* p, const Output& out) {
    CommandStore store;
    if (store.handle() == RTS_INVALID_HANDLE) {
        out.Print("Failed to open certificate store: result=%ld", static_cast<long>(store.result()));
        return;
    }
    // The level is optional here. Without a word, or with one that names no level, given is 0 and
    // the loop below lists all levels.
    const X509TrustLevel given = LevelOfArguments(p->pszArguments, nullptr);
    int listed = 0;
    for (const LevelWord& l : kLevelWords) {
        if (given != 0 && l.level != given) continue;
        WalkLevel(store.handle(), l.level, [&](RTS_I32 number, RTS_HANDLE h) {
            // The heading is tied to the first certificate, so a level without certificates leaves
            // no trace in the output. Numbering starts again at 0 for each level, which is why
            // export and remove need the level together with the number.
            if (number == 0) out.Print("\r\n%s\r\nList of %s certificates\r\n", std::string(54, '-').c_str(), l.word);
            PrintCertificate(out, number, h);
            ++listed;
        });
    }
    if (listed == 0) out.Text(kNothingFound);
}

// --- the command table --------------------------------------------------------------------------------

using Command = void (*)(const PlcShellCommandParam*, const Output&);

// One row per command. The position of a row is also the index of its handler in kHandlers, so
// both always refer to the same command.
struct ShellCommand {
    const char* name;
    const char* help;      // handed to the shell with the command
    const char* longHelp;  // printed for "?" anywhere in the arguments
    Command run;
};
// A new row is enough to add a command: the handler table is generated from the size of this
// array, and X509ShellHook registers all of its entries.
const ShellCommand kCommands[] = {
    {"cert-getapplist",
     "cert-getapplist\r\n\tDisplay all registered applied certificates (Component ID and application)",
     "- Get a list of all registered CertificateApplications (e.g.Server) with its ComponentID and "
     "CertificateInfo. Every entry has an index.",
     GetAppList},
    {"cert-genselfsigned",
     "cert-genselfsigned [<number retrieved by \"cert-getapplist\"> <expdays=>]\r\n\tGenerate all self signed "
     "certificates",
     "Generate self signed certificates for all registered Certificate Applications (e.g.Server). New entries "
     "in the logger are provided for each certificate that is created.\r\n\r\n[Optional argument 1]:\r\n\tNumber "
     "of the certificate application (see cert-getapplist). Without this argument, all certificates are created "
     "[Default].\r\n[Optional argument 2]:\r\n\tYou can specify a certificate expiration period in days. Without "
     "this argument, the period is 365 days [Default].\r\n\r\nNOTE: Command can run a long time! So a logout "
     "could occur executing this command!\r\n",
     GenSelfSigned},
    {"cert-gendhparams",
     "cert-gendhparams [len in bits]\r\n\tGenerate parameters needed for Diffie-Hellman key exchange. Attention may "
     "run several minutes!",
     "This command generates a safe prime number used by the Diffie-Hellman key exchange. (Default len: "
     "2048)\r\nNew session keys are derived from this prime number.\r\nWithout this prime number it is not "
     "possible to establish save TLS connections.\r\nATTENTION: This command takes a long time.\r\nIt may run "
     "for SEVERAL hours depending on the size of the prime and the performance of the PLC.",
     GenDhParams},
    {"cert-getcertlist", "cert-getcertlist [<trustlevel>]\r\n\tGet a list of all certificates",
     "Get a list of all certificates in a dedicated store.\r\n\r\n[Optional argument 1]:\r\n\t'untrusted', "
     "'trusted', 'own' or 'quarantine', Without this argument, all certificates are listed [Default].",
     GetCertList},
    {"cert-createcsr",
     "cert-createcsr [<number retrieved by \"cert-getapplist\">]\r\n\tCreate CSR files for all applications",
     "Create CSR file for all registered Certificate Applications (e.g.Server). New entries in the logger are "
     "provided for each CSR that is created.\r\n\r\n[Optional argument 1]:\r\n\tNumber of the certificate "
     "application (see cert-getapplist). Without this argument, CSR files for all applications are created "
     "[Default].\r\n\r\nNOTE: Command can run a long time! So a logout could occur executing this command!\r\n",
     CreateCsr},
    {"cert-import", "cert-import <trustlevel> <filename>\r\n\tImport a certificate",
     "Import certificate(s) from import folder\r\n\r\n[Required argument 1]:\r\n\tTrustlevel of the certificate "
     "to be imported ('untrusted', 'trusted', 'own' or 'quarantine').\r\n[Required argument 2]:\r\n\tFilename of "
     "the certificate.\r\n",
     Import},
    {"cert-export", "cert-export <trustlevel> [<number retrieved by \"cert-getcertlist\">]\r\n\tExport a certificate",
     "Export a certificate to a base64 encoded *.cer file\r\n\r\n[Required argument 1]:\r\n\tTrustlevel of the "
     "certificate to be exported ('untrusted', 'trusted', 'own' or 'quarantine').\r\n[Optional argument "
     "2]:\r\n\tNumber of the certificate (see cert-getcertlist). Without this argument, all certificates of the "
     "specified trustlevel are exported [Default].\r\n",
     Export},
    {"cert-remove",
     "cert-remove <trustlevel> <number retrieved by \"cert-getcertlist\" or \"all\">\r\n\tRemove a certificate",
     "Remove certificate(s) from store\r\n\r\n[Required argument 1]:\r\n\tTrustlevel of the certificate(s) to "
     "be removed ('untrusted', 'trusted', 'own' or 'quarantine').\r\n[Required argument 2]:\r\n\tNumber of the "
     "certificate (see cert-getcertlist) or 'all' to delete all certificates for the specified trustlevel.\r\n",
     Remove},
};

// Every handler sees every command line and answers its own only; "?" anywhere in the
// arguments asks for the command's long help instead.
template <size_t I>
void OnCommand(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    const auto* param = static_cast<const PlcShellCommandParam*>(pEventParam->pParameter);
    const ShellCommand& command = kCommands[I];
    // The comparison is exact, so "cert-import" does not answer for a longer command that starts
    // the same way.
    if (param->pszCommand == nullptr || strcmp(param->pszCommand, command.name) != 0) return;
    const Output out(param->ulPage);
    // Checked before the command runs, so a question mark anywhere prints the help and changes
    // nothing. A file name containing "?" can therefore not be imported.
    if (param->pszArguments != nullptr && strchr(param->pszArguments, '?') != nullptr) {
        out.Text(command.longHelp);
        return;
    }
    command.run(param, out);
}

template <size_t... I>
constexpr std::array<PFEVENTCALLBACKFUNCTION, sizeof...(I)> Handlers(std::index_sequence<I...>) {
    return {&OnCommand<I>...};
}
constexpr auto kHandlers = Handlers(std::make_index_sequence<sizeof(kCommands) / sizeof(kCommands[0])>());

}  // namespace

namespace cmpopenssl {

// Must run before the CH_INIT3 hook, which registers the commands only if a registration function
// has been bound by then.
void X509ShellBind(PF_CM_GET_API2 getApi) { PlcShellBind(getApi, &s_shell); }

// Registers the commands at CH_INIT3 and takes them back at CH_EXIT3. Other hooks pass through
// without effect, and the answer is ERR_OK in every case, so a missing shell does not stop the
// component.
RTS_RESULT X509ShellHook(RTS_UI32 ulHook) {
    if (ulHook == CH_INIT3 && s_shell.reg != nullptr) {
        for (size_t i = 0; i < kHandlers.size(); ++i) {
            s_shell.reg(kCommands[i].name, kCommands[i].help, kHandlers[i], PLCSHELL_KIND_NATIVE);
        }
    }
    if (ulHook == CH_EXIT3) {
        if (s_shellStore != RTS_INVALID_HANDLE) X509CertStoreClose(s_shellStore);
        // Marks the handle as closed, so a repeated exit does not close it again and ShellStore
        // would open a new one if asked.
        s_shellStore = RTS_INVALID_HANDLE;
        if (s_shell.unreg != nullptr) {
            // The shell identifies a registration by its function pointer, so the same pointers
            // that were registered are passed again.
            for (PFEVENTCALLBACKFUNCTION handler : kHandlers) s_shell.unreg(handler);
        }
    }
    return ERR_OK;
}

}  // namespace cmpopenssl
