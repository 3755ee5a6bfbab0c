// The API registry: functions are resolved by name on request by asking every component to offer
// its export rows; signature ids and versions guard against binding a function of another shape.
#include "CMPrivate.h"

#include "CmpLogItf.h"

#include <cctype>
#include <cstring>

namespace cm {
namespace {

// The one request in progress and what the current component's turn captured.
struct Resolution {
    // Recursive because CMGetAPI3 holds it while a component's export function, on the same
    // thread, comes back through CMRegisterAPI2.
    std::recursive_mutex lock;
    // The registry's own copy of the wanted name. request.pszName points here during a resolution
    // and is null otherwise, which is how the other functions tell whether one is open.
    char name[CM_MAX_API_NAME + 1] = "";
    CMApiRequest request{};
    bool external = false;
    bool capturedThisTurn = false;
    RTS_VOID_FCTPTR captured = nullptr;
    RTS_UI32 capturedSignature = 0;
    RTS_UI32 capturedVersion = 0;
};

Resolution& R() { return Lasting<Resolution>(); }

// The loop stops at the end of the shorter text; the last comparison then holds only if both
// ended, so "abc" and "abcd" differ. The casts keep negative char values away from tolower, which
// is undefined for them.
bool EqualsIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b))) return false;
    }
    return *a == *b;
}

bool ContainsIgnoringCase(const char* haystack, const char* needle) {
    size_t n = strlen(needle);
    for (; *haystack != '\0'; ++haystack) {
        if (strlen(haystack) < n) return false;
        bool match = true;
        for (size_t i = 0; i < n && match; ++i) {
            match = tolower(static_cast<unsigned char>(haystack[i])) == tolower(static_cast<unsigned char>(needle[i]));
        }
        if (match) return true;
    }
    return false;
}

void ClearRequest() {
    Resolution& r = R();
    r.request = CMApiRequest{};
    r.name[0] = '\0';
    r.external = false;
    r.captured = nullptr;
    r.capturedThisTurn = false;
}

// The offered id must match the requested one unless either is 0; a mismatch reports the offer.
RTS_RESULT CheckSignature(RTS_UI32 offered, RTS_UI32 requested, RTS_UI32* pReport) {
    if (offered == 0 || requested == 0 || offered == requested) return ERR_OK;
    *pReport = offered;
    return ERR_SIGNATURE_MISMATCH;
}

// Versions are compatible when either is 0 or their major bytes agree; an external request
// with major 0 takes any version.
RTS_RESULT CheckVersion(RTS_UI32 flags, RTS_UI32 offered, RTS_UI32 requested, RTS_UI32* pReport) {
    // The top byte is the major number: 0x03050000 offered for 0x03010000 passes as 3 equals 3,
    // while 0x04000000 is refused and reported.
    if (offered == 0 || requested == 0 || (offered >> 24) == (requested >> 24)) return ERR_OK;
    if ((flags & CM_IMPORT_EXTERNAL_LIB_FUNCTION) && (requested >> 24) == 0) return ERR_OK;
    *pReport = offered;
    return ERR_VERSION_MISMATCH;
}

}  // namespace

std::recursive_mutex& ResolutionLock() { return R().lock; }

void ApiReset() {
    std::lock_guard<std::recursive_mutex> guard(R().lock);
    ClearRequest();
}

}  // namespace cm

using namespace cm;

// Two call shapes share the parameters. With a function, the first argument is its name and the
// last its signature id; without one, the first is a table ended by a row whose function is null,
// and the last is the component id used for logging.
RTS_RESULT CMRegisterAPI(const void* pTableOrName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 bExternal,
                         RTS_UI32 ulCmpIdOrSignature) {
    if (pTableOrName == nullptr) return ERR_NOT_INITIALIZED;
    if (pfFunction != nullptr) {
        return CMRegisterAPI2(static_cast<const char*>(pTableOrName), pfFunction, bExternal, ulCmpIdOrSignature, 0);
    }
    for (const ApiExportRow* row = static_cast<const ApiExportRow*>(pTableOrName); row->pfFunction != nullptr; ++row) {
        if (CMRegisterAPI2(row->pszName, row->pfFunction, bExternal, row->ulSignatureId, row->ulVersion) != ERR_OK) {
            LogAdd(STD_LOGGER, ulCmpIdOrSignature, LOG_ERROR, 1, 0, "Export of [%s] failed\n", row->pszName);
            return ERR_FAILED;
        }
    }
    return ERR_OK;
}

RTS_RESULT CMRegisterAPI2(const char* pszName, RTS_VOID_FCTPTR pfFunction, RTS_UI32 bExternal,
                          RTS_UI32 ulSignatureId, RTS_UI32 ulVersion) {
    Resolution& r = R();
    // Offers outside a resolution (a component's export function called on loading) capture nothing.
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    if (r.request.pszName == nullptr || pszName == nullptr || r.capturedThisTurn) return ERR_OK;
    // An exact match always counts. Case is ignored only if both the offer and the request are
    // external.
    bool match = strcmp(pszName, r.name) == 0 || (bExternal && r.external && EqualsIgnoringCase(pszName, r.name));
    if (match) {
        r.capturedThisTurn = true;
        r.captured = pfFunction;
        r.capturedSignature = ulSignatureId;
        r.capturedVersion = ulVersion;
    }
    return ERR_OK;
}

RTS_RESULT CMGetAPI(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulSignatureId) {
    return CMGetAPI2(pszName, ppfFunction, 0, ulSignatureId, 0);
}

RTS_RESULT CMGetAPI2(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags, RTS_UI32 ulSignatureId,
                     RTS_UI32 ulVersion) {
    // Copies, so that a mismatch report stays inside.
    RTS_UI32 signature = ulSignatureId;
    RTS_UI32 version = ulVersion;
    return CMGetAPI3(pszName, ppfFunction, ulFlags, &signature, &version);
}

RTS_RESULT CMGetAPI3(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32 ulFlags, RTS_UI32* pulSignatureId,
                     RTS_UI32* pulVersion) {
    if (pszName == nullptr || ppfFunction == nullptr) return ERR_PARAMETER;
    Resolution& r = R();
    // One request record: resolutions from several threads take turns.
    std::lock_guard<std::recursive_mutex> resolution(r.lock);
    r.captured = nullptr;
    // A name of exactly CM_MAX_API_NAME characters still fits, as the buffer has one more byte for
    // the terminator.
    if (strlen(pszName) > CM_MAX_API_NAME) return ERR_BUFFERSIZE;

    memcpy(r.name, pszName, strlen(pszName) + 1);
    r.request.pszName = r.name;
    r.request.ulFlags = ulFlags;
    r.request.ulSignatureId = pulSignatureId != nullptr ? *pulSignatureId : 0;
    r.request.ulVersion = pulVersion != nullptr ? *pulVersion : 0;
    r.external = (ulFlags & CM_IMPORT_EXTERNAL_LIB_FUNCTION) != 0;

    // Starting as failed sends the request to the components when the target function is not
    // asked. If it is asked, ERR_OK or ERR_NOT_SUPPORTED from it is final and the component walk
    // is skipped.
    RTS_RESULT current = ERR_FAILED;
    RTS_VOID_FCTPTR found = nullptr;
    PF_SYSTARGET_GET_API pfTargetGetApi = Target().getApi.load();
    if (pfTargetGetApi != nullptr && r.external && !ContainsIgnoringCase(pszName, "SysTarget")) {
        RTS_VOID_FCTPTR offered = nullptr;
        current = pfTargetGetApi(pszName, ulFlags, r.request.ulSignatureId, r.request.ulVersion, &offered);
        if (current == ERR_OK) found = offered;
    }

    if (current != ERR_OK && current != ERR_NOT_SUPPORTED) {
        // Taken after the resolution lock. Code that needs both must keep this order, or two
        // threads can block each other.
        std::lock_guard<std::recursive_mutex> guard(ComponentLock());
        bool ended = false;
        ForEachComponent([&](ComponentDescriptor& desc) {
            if (ended) return;
            r.capturedThisTurn = false;
            r.captured = nullptr;
            if (desc.pfExportFunctions != nullptr) desc.pfExportFunctions();
            if (!r.capturedThisTurn) return;

            // Checks compare with the request as made; a mismatch reports the offered value back.
            RTS_RESULT check = ERR_OK;
            // A mismatch does not end the search: the code is kept in current, and a later
            // component may still offer a fitting function. Comparing with r.request matters
            // because the caller's variable may already hold a reported value.
            if (pulSignatureId != nullptr) {
                check = CheckSignature(r.capturedSignature, r.request.ulSignatureId, pulSignatureId);
            }
            if (check == ERR_OK && pulVersion != nullptr) {
                check = CheckVersion(ulFlags, r.capturedVersion, r.request.ulVersion, pulVersion);
            }
            if (check != ERR_OK) {
                current = check;
                return;
            }
            if (desc.Flags & CM_FLAG_CMODULE) {
                // A C module only fills a gap: its offer counts for an external request whose name
                // contains "_CEXT", and not if another component has already supplied the
                // function.
                if (found == nullptr && r.external && strstr(pszName, "_CEXT") != nullptr) found = r.captured;
            } else {
                found = r.captured;
            }
            // With the setting at 0 the first find ends the search. Otherwise it goes on and a
            // later fitting component overwrites the find, until component 122 has had its turn
            // with a function found.
            if (found != nullptr && (S().overloadableFunctions.load() == 0 || desc.CmpId == 122)) ended = true;
        });
    }

    *ppfFunction = found;
    if (found != nullptr) {
        ClearRequest();
        return ERR_OK;
    }
    if (current != ERR_OK) {
        // An optional import reports ERR_OK with a null function, so its caller has to test the
        // pointer.
        if (ulFlags & CM_IMPORT_OPTIONAL_FUNCTION) {
            current = ERR_OK;
        } else {
            Log(LOG_ERROR, 1, 22, "Failed to resolve <name>%s</name>", pszName);
        }
    }
    ClearRequest();
    return current;
}

RTS_RESULT CMReleaseAPI(RTS_VOID_FCTPTR /*pfFunction*/) { return ERR_OK; }

// During its turn an export function can read here what is wanted. The copied pszName still points
// into the registry's buffer and holds only until the request is cleared. Another thread waits at
// the lock until the resolution is over.
RTS_RESULT CMGetAPIToResolve(CMApiRequest* pRequest) {
    if (pRequest == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(R().lock);
    if (R().request.pszName == nullptr) return ERR_NOT_INITIALIZED;
    *pRequest = R().request;
    return ERR_OK;
}
