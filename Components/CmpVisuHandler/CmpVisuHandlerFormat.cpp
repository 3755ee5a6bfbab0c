// Formatting one value into text for the visualisation code, through the IEC string formatter.
// The formatter is another component's IEC function, found by name when it is first needed;
// without it every call answers as a formatting failure does (ERR_NOT_IMPLEMENTED).
#include "CmpVisuHandlerInternal.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CMUtlwItf.h"

#include <atomic>
#include <initializer_list>

namespace vish {

namespace {

// The formatter's parameter record (host ABI, result last).
struct StuPrintfParams {
    const char* pszFormat;
    const void* pValue;
    RTS_UI32 TypeClass;  // in the formatter's numbering
    void* pBuffer;       // STRING, or WSTRING for the wide function
    RTS_UI32 BufferSize; // bytes, or 16-bit characters for the wide function
    RTS_I16 Result;
};
static_assert(sizeof(void*) != 8 || (offsetof(StuPrintfParams, TypeClass) == 16 &&
                                      offsetof(StuPrintfParams, BufferSize) == 32 &&
                                      offsetof(StuPrintfParams, Result) == 36));

using PF_STU_PRINTF = void (*)(StuPrintfParams* p);

// The visualisation's type classes (index) in the formatter's numbering; above 32: 29.
constexpr RTS_UI32 kTypeClassMap[] = {0,  7,  2,  3,  8,  4,  14, 18, 16, 26, 25, 28, 29, 22, 6,  10, 11,
                                      12, 19, 21, 20, 29, 15, 23, 24, 29, 9,  13, 5,  29, 1,  17, 29};
constexpr RTS_UI32 kUnknownTypeClass = 29;
constexpr RTS_UI32 kResultBufferSize = 1024;

RTS_UI32 MapTypeClass(RTS_UI32 typeClass) {
    return typeClass < sizeof(kTypeClassMap) / sizeof(kTypeClassMap[0]) ? kTypeClassMap[typeClass] : kUnknownTypeClass;
}

// The formatter as last looked up; looked up again after every import pass of the component
// manager (a component loaded since may bring it), never on every call.
struct FormatterSlot {
    std::atomic<PF_STU_PRINTF> function{nullptr};
    std::atomic<bool> looked{false};
};
FormatterSlot s_narrow;
FormatterSlot s_wide;

PF_STU_PRINTF Formatter(bool bWide) {
    FormatterSlot& slot = bWide ? s_wide : s_narrow;
    if (!slot.looked.load(std::memory_order_acquire)) {
        slot.function.store(reinterpret_cast<PF_STU_PRINTF>(ResolveOptional(
                                bWide ? "stusprintfw" : "stusprintf", CM_IMPORT_EXTERNAL_LIB_FUNCTION)),
                            std::memory_order_release);
        slot.looked.store(true, std::memory_order_release);
    }
    return slot.function.load(std::memory_order_acquire);
}

RTS_I16 Format(bool bWide, const char* pszFormat, const void* pValue, RTS_UI32 typeClass, void* pBuffer,
               RTS_UI32 bufferSize) {
    PF_STU_PRINTF function = Formatter(bWide);
    if (function == nullptr) return static_cast<RTS_I16>(ERR_NOT_IMPLEMENTED);
    StuPrintfParams params{pszFormat, pValue, MapTypeClass(typeClass), pBuffer, bufferSize, 0};
    function(&params);
    return params.Result;
}

// One result buffer per task: a text returned stays valid until the same task's next call.
thread_local char t_text[kResultBufferSize];
thread_local RTS_WCHAR t_wideText[kResultBufferSize];

}  // namespace

void ForgetFormatter() {
    for (FormatterSlot* slot : {&s_narrow, &s_wide}) {
        slot->looked.store(false);
        slot->function.store(nullptr);
    }
}

}  // namespace vish

using namespace vish;

extern "C" {

void vishbufferprintf(vishbufferprintf_struct* p) {
    if (p == nullptr) return;
    p->VishBufferPrintf = Format(false, p->pszFormat, p->pValue, p->TypeClass, p->pBuffer, p->BufferSize);
}

void vishbufferprintfw(vishbufferprintfw_struct* p) {
    if (p == nullptr) return;
    p->VishBufferPrintfW = Format(true, p->pszFormat, p->pValue, p->TypeClass, p->pBuffer, p->BufferSize);
}

void vishprintf(vishprintf_struct* p) {
    if (p == nullptr) return;
    if (Format(false, p->pszFormat, p->pValue, p->TypeClass, t_text, kResultBufferSize) != 0) {
        // Never without a text: an empty string for STRING, "0" for every other type.
        CMUtlSafeStrCpy(t_text, sizeof(t_text), p->TypeClass == VISU_TYPE_STRING ? "" : "0");
    }
    p->VishPrintf = t_text;
}

void vishprintfw(vishprintfw_struct* p) {
    if (p == nullptr) return;
    if (Format(true, p->pszFormat, p->pValue, p->TypeClass, t_wideText, kResultBufferSize) != 0) {
        t_wideText[0] = p->TypeClass == VISU_TYPE_STRING ? u'\0' : u'0';
        t_wideText[1] = u'\0';
    }
    p->VishPrintfW = reinterpret_cast<uint16_t*>(t_wideText);
}

}  // extern "C"
