// The frame every component shares: its entry fills the ComponentEntryRecord, its export
// function offers the IEC table (external flag 1) and then the native table (flag 0) to CM.
// Components without classes, imports or hooks use the defaults below.
#pragma once

#include "CmpStd.h"

// One export-table row for a function of the same name.
#define RTS_EXPORT_ROW(fn, signature, version) \
    ApiExportRow { reinterpret_cast<RTS_VOID_FCTPTR>(&fn), #fn, (signature), (version) }
#define RTS_EXPORT_END \
    ApiExportRow { nullptr, nullptr, 0, 0 }

namespace cmpframe {

inline ObjectBase* NoCreateInstance(RTS_UI32 /*classId*/, RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_NOT_IMPLEMENTED);
    return nullptr;
}
inline RTS_RESULT NoDeleteInstance(ObjectBase* /*pObject*/) { return ERR_NOT_IMPLEMENTED; }
// For a component without classes that answers a creation with ERR_OK and no object.
inline ObjectBase* NoInstances(RTS_UI32 /*classId*/, RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_OK);
    return nullptr;
}
inline RTS_RESULT NoImports() { return ERR_OK; }
inline RTS_RESULT IgnoreHook(RTS_UI32 /*ulHook*/, RTS_UINTPTR /*p1*/, RTS_UINTPTR /*p2*/) { return ERR_OK; }

// CM's functions as the entry received them, kept by each component.
struct CmLink {
    ComponentEntryRecord record{};
    RTS_UI32 cmpId = 0;

    bool linked() const { return record.CMRegisterAPI != nullptr; }

    // Offers the IEC table first, then the native table; stops at the first failure.
    RTS_RESULT RegisterExports(const ApiExportRow* iecTable, const ApiExportRow* nativeTable) const {
        if (record.CMRegisterAPI == nullptr) return ERR_NOT_INITIALIZED;
        if (iecTable != nullptr) {
            RTS_RESULT result = record.CMRegisterAPI(iecTable, nullptr, 1, cmpId);
            if (result != ERR_OK) return result;
        }
        if (nativeTable != nullptr) return record.CMRegisterAPI(nativeTable, nullptr, 0, cmpId);
        return ERR_OK;
    }

    // Binds a function of another component that may be absent: slot is null when it is.
    template <typename T>
    void BindOptional(const char* pszName, T& slot) const {
        slot = nullptr;
        RTS_VOID_FCTPTR function = nullptr;
        if (record.CMGetAPI2 != nullptr && record.CMGetAPI2(pszName, &function, kOptionalImport, 0, 0) == ERR_OK) {
            slot = reinterpret_cast<T>(function);
        }
    }

    // CMGetAPI2's flag for an import that may be missing (CM_IMPORT_OPTIONAL_FUNCTION).
    static constexpr RTS_UI32 kOptionalImport = 0x2;
};

struct EntrySpec {
    RTS_UI32 cmpId;
    PF_EXPORT_FUNCTIONS exportFunctions;
    PF_GET_VERSION getVersion;
    PF_HOOK_FUNCTION hookFunction = IgnoreHook;
    PF_IMPORT_FUNCTIONS importFunctions = NoImports;
    PF_CREATE_INSTANCE createInstance = NoCreateInstance;
    PF_DELETE_INSTANCE deleteInstance = NoDeleteInstance;
};

// LogAdd of CmpLog, for a component that starts before the logger or does not link it: found
// through the component's link (a CmLink) at run time; null while there is none.
using PFLogAdd = RTS_RESULT (*)(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId,
                                RTS_I32 iInfoId, const char* pszInfo, ...);
inline PFLogAdd FindLogAdd(const void* pLink) {
    PFLogAdd log = nullptr;
    static_cast<const CmLink*>(pLink)->BindOptional("LogAdd", log);
    return log;
}

// Keeps CM's functions in link and writes the component's id and functions into the record.
inline RTS_RESULT FillEntry(ComponentEntryRecord* pRecord, CmLink& link, const EntrySpec& spec) {
    if (pRecord == nullptr) return ERR_PARAMETER;
    link.record = *pRecord;
    link.cmpId = spec.cmpId;
    pRecord->CmpId = spec.cmpId;
    pRecord->ExportFunctions = spec.exportFunctions;
    pRecord->ImportFunctions = spec.importFunctions;
    pRecord->GetVersion = spec.getVersion;
    pRecord->CreateInstance = spec.createInstance;
    pRecord->DeleteInstance = spec.deleteInstance;
    pRecord->HookFunction = spec.hookFunction;
    return ERR_OK;
}

}  // namespace cmpframe
