// Windows of the layer: creation and destruction, text, fonts, pointer shapes, focus, places,
// flags, the user timer, message boxes and the printing calls.
#include "SysWindowPrivate.h"

#include "CMUtlwItf.h"
#include "CmpEventMgrItf.h"
#include "CmpSettingsItf.h"
#include "PalText.h"
#include "SysMemItf.h"

#include <cstring>

namespace syswindow {
namespace {

// ASCII case is folded by hand; other bytes must match exactly. The loop ends at the shorter
// string, so the last comparison is true only if both ended together: "Edit" equals "EDIT", but
// "Edit" against "Edit2" compares the terminator with '2' and fails. Neither pointer may be null.
bool NamedAs(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
        const char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// Each coordinate is narrowed to RTS_I16, so the platform's values have to lie within -32768 to
// 32767 to come through unchanged.
SysGraphicRect ToGraphicRect(const wnd::Rect& r) {
    return SysGraphicRect{static_cast<RTS_I16>(r.left), static_cast<RTS_I16>(r.top), static_cast<RTS_I16>(r.right),
                          static_cast<RTS_I16>(r.bottom)};
}

// A handle the platform no longer knows is reported like a none handle, with ERR_PARAMETER; every
// other result passes through as it is.
RTS_RESULT FromPlatform(RTS_RESULT result) { return result == ERR_INVALID_HANDLE ? ERR_PARAMETER : result; }

// The callback is looked up at each tick through window, client and specific data. A tick that
// comes after SysWindowDestroyTimer has cleared the pointer is therefore dropped. The id is not
// needed, because a client holds one user timer at most.
void UserTimerTick(wnd::Hwnd hwnd, RTS_UI32 /*id*/) {
    SysWindowClient* client = ClientOf(hwnd);
    SysTargetvisuSpecificData* data = client != nullptr ? client->pSpecificData : nullptr;
    if (data == nullptr || data->pfUserTimer == nullptr) return;
    reinterpret_cast<PFSYSWINDOWTIMERCALLBACK>(data->pfUserTimer)(hwnd, data->pUserTimerParam);
}

// False is returned for SYSWINDOW_CURSOR_NONE alone, and *pCursor is then left untouched; the
// caller must treat that as "hide". Type 1 and numbers without a case get the arrow.
bool CursorOf(RTS_UI16 type, wnd::Cursor* pCursor) {
    switch (type) {
    case 0:
    case 2:
    case 7:
    case 8: *pCursor = wnd::Cursor::kHand; return true;
    case 3: *pCursor = wnd::Cursor::kWait; return true;
    case 4: *pCursor = wnd::Cursor::kIBeam; return true;
    case 5: *pCursor = wnd::Cursor::kCross; return true;
    case 6: *pCursor = wnd::Cursor::kHelp; return true;
    case 9: *pCursor = wnd::Cursor::kSizeNwse; return true;
    case 10: *pCursor = wnd::Cursor::kSizeNesw; return true;
    case 11: *pCursor = wnd::Cursor::kSizeWe; return true;
    case 12: *pCursor = wnd::Cursor::kSizeNs; return true;
    case 13: *pCursor = wnd::Cursor::kSizeAll; return true;
    case SYSWINDOW_CURSOR_NONE: return false;
    default: *pCursor = wnd::Cursor::kArrow; return true;
    }
}

// The device's message-box flags and button ids on the platform's message box.
RTS_I32 RunMessageBox(SysWindowHandle hWindow, std::u16string_view text, std::u16string_view caption, RTS_UI32 ulStyle) {
    using pal::ui::MsgBoxAnswer;
    using pal::ui::MsgBoxButtons;
    using pal::ui::MsgBoxIcon;
    pal::ui::MessageBoxRequest request;
    request.text = pal::text::Utf16ToUtf8(text);
    request.caption = pal::text::Utf16ToUtf8(caption);
    // One row per button set. The row's position is the number in the low four bits of ulStyle, so
    // the order of the rows must not change. Within a row the answers stand in button order, and
    // count says how many of the three entries are meant.
    struct ButtonSet {
        MsgBoxButtons buttons;
        MsgBoxAnswer answers[3];
        int count;
    };
    static constexpr ButtonSet kSets[] = {
        {MsgBoxButtons::Ok, {MsgBoxAnswer::Ok}, 1},
        {MsgBoxButtons::OkCancel, {MsgBoxAnswer::Ok, MsgBoxAnswer::Cancel}, 2},
        {MsgBoxButtons::AbortRetryIgnore, {MsgBoxAnswer::Abort, MsgBoxAnswer::Retry, MsgBoxAnswer::Ignore}, 3},
        {MsgBoxButtons::YesNoCancel, {MsgBoxAnswer::Yes, MsgBoxAnswer::No, MsgBoxAnswer::Cancel}, 3},
        {MsgBoxButtons::YesNo, {MsgBoxAnswer::Yes, MsgBoxAnswer::No}, 2},
        {MsgBoxButtons::RetryCancel, {MsgBoxAnswer::Retry, MsgBoxAnswer::Cancel}, 2},
    };
    // Bits 0 to 3 choose the row: 3 gives YesNoCancel, while 6 to 15 lie past the table and fall
    // back to the plain Ok box.
    const RTS_UI32 setIndex = ulStyle & 0xF;
    const ButtonSet& set = kSets[setIndex < std::size(kSets) ? setIndex : 0];
    request.buttons = set.buttons;
    // Bits 8 to 11 hold the zero-based default button. A style of 0x0104 picks YesNo with No as
    // default; 0x0204 asks for a third button that YesNo lacks, so the default becomes Yes.
    const int defaultIndex = static_cast<int>((ulStyle >> 8) & 0xF);
    request.defaultAnswer = set.answers[defaultIndex < set.count ? defaultIndex : 0];
    switch (ulStyle & 0xF0) {
    case SYSWINDOW_MB_ICONHAND: request.icon = MsgBoxIcon::Stop; break;
    case SYSWINDOW_MB_ICONQUESTION: request.icon = MsgBoxIcon::Question; break;
    case SYSWINDOW_MB_ICONEXCLAMATION: request.icon = MsgBoxIcon::Exclamation; break;
    case SYSWINDOW_MB_ICONASTERISK: request.icon = MsgBoxIcon::Information; break;
    default: request.icon = MsgBoxIcon::NoIcon; break;
    }
    request.foreground = (ulStyle & SYSWINDOW_MB_SETFOREGROUND) != 0;
    // Starting from the default keeps the answer defined before the modal call assigns the real
    // one.
    MsgBoxAnswer answer = request.defaultAnswer;
    // Modal: the window's thread keeps its update ticks while the question is open.
    wnd::RunModal(wnd::IsWindow(hWindow) ? hWindow : nullptr, [&] { answer = pal::ui::MessageBox(request); });
    switch (answer) {
    case MsgBoxAnswer::Ok: return SYSWINDOW_IDOK;
    case MsgBoxAnswer::Cancel: return SYSWINDOW_IDCANCEL;
    case MsgBoxAnswer::Abort: return SYSWINDOW_IDABORT;
    case MsgBoxAnswer::Retry: return SYSWINDOW_IDRETRY;
    case MsgBoxAnswer::Ignore: return SYSWINDOW_IDIGNORE;
    case MsgBoxAnswer::Yes: return SYSWINDOW_IDYES;
    case MsgBoxAnswer::No: return SYSWINDOW_IDNO;
    }
    // Reached only if the answer is none of the listed values; it then counts as a cancel.
    return SYSWINDOW_IDCANCEL;
}

// Scratch memory for a widened text, as the device's conversion takes it.
class WideScratch {
public:
    // Room is taken for the text plus its terminator. If the allocation fails, units_ stays null
    // and length_ stays 0, so callers have to ask Ok() before they use the text. The pointer
    // passed in must not be null.
    explicit WideScratch(const char* pszText) {
        const size_t length = strlen(pszText);
        RTS_RESULT result = ERR_FAILED;
        units_ = static_cast<RTS_WCHAR*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>((length + 1) * sizeof(RTS_WCHAR)), &result));
        if (units_ == nullptr) return;
        // One byte becomes one 16-bit unit, with no decoding of multi-byte sequences. The cast to
        // unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
        for (size_t i = 0; i < length; ++i) units_[i] = static_cast<unsigned char>(pszText[i]);
        units_[length] = 0;
        length_ = length;
    }
    ~WideScratch() {
        if (units_ != nullptr) SysMemFreeData(kOwner, units_);
    }
    // The object owns its block; a copy would lead to the same block being freed twice.
    WideScratch(const WideScratch&) = delete;
    WideScratch& operator=(const WideScratch&) = delete;
    bool Ok() const { return units_ != nullptr; }
    // The view borrows the block, so it must not be used after this object is gone.
    std::u16string_view View() const { return std::u16string_view(units_, length_); }

private:
    RTS_WCHAR* units_ = nullptr;
    size_t length_ = 0;
};

}  // namespace

// The record hangs in the window's user data slot. The result is null for a none handle, before
// SysWindowCreate has attached the record and after ForgetWindow has detached it, so callers have
// to check it.
SysWindowData* DataOf(SysWindowHandle hWindow) {
    if (IsNone(hWindow)) return nullptr;
    return reinterpret_cast<SysWindowData*>(wnd::UserData(hWindow));
}

// The client is whatever pointer was given as user data at creation or by SysWindowSetUserData.
// The cast is not checked, so the members may be read only for windows whose user data really is a
// SysWindowClient.
SysWindowClient* ClientOf(SysWindowHandle hWindow) {
    SysWindowData* data = DataOf(hWindow);
    return data != nullptr ? static_cast<SysWindowClient*>(data->pUserData) : nullptr;
}

// The slot is cleared before the record is freed, so that DataOf cannot hand out a dangling
// pointer. A second call finds no record and stops, which lets both the destroy message and
// SysWindowDestroy lead here.
void ForgetWindow(SysWindowHandle hWindow) {
    RegistryRemove(hWindow);
    SysWindowData* data = DataOf(hWindow);
    if (data == nullptr) return;
    wnd::SetUserData(hWindow, 0);
    SysMemFreeData(kOwner, data);
}

// On failure the default is set again, whatever the settings call may have left in value.
RTS_I32 SettingInt(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    if (SettgGetIntValue(SYSWINDOW_SETTINGS_SECTION, pszKey, &value, iDefault, 0) != ERR_OK) value = iDefault;
    return value;
}

// Widens byte by byte in the same way as WideScratch, but into an owned string, so there is no
// failure to check for. The text must not be null.
std::u16string Widen(const char* pszText) {
    std::u16string out;
    for (const char* p = pszText; *p != '\0'; ++p) out.push_back(static_cast<unsigned char>(*p));
    return out;
}

// The destroy message is the point where the record is released; the message still goes on to the
// platform's default handling, as all others do.
RTS_INTPTR DefaultWndProc(SysWindowHandle hWindow, RTS_UI32 ulMessage, RTS_UINTPTR wParam, RTS_INTPTR lParam) {
    if (ulMessage == wnd::kWmDestroy) ForgetWindow(hWindow);
    return wnd::DefWindowProc(hWindow, ulMessage, wParam, lParam);
}

}  // namespace syswindow

using namespace syswindow;

// Until CreateWindow has returned, the window has no record, so DataOf gives null for messages
// handled during creation; the create data carries the user pointer for that phase. From then on
// the record belongs to the window. Each failure path frees the record if it was already
// allocated, sets pResult and returns RTS_INVALID_HANDLE.
SysWindowHandle SysWindowCreate(SysWindowCreateParams* pParams, void* pUserData, RTS_RESULT* pResult) {
    // The blink time is set without naming a window, and before the parameters are checked. A
    // setting of 0, which is also the default, leaves it alone.
    if (const RTS_I32 blink = SettingInt(SYSWINDOW_KEY_CARET_BLINK, 0); blink != 0) {
        wnd::SetCaretBlinkTime(static_cast<RTS_UI32>(blink));
    }
    if (pParams == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // Handlers receive the caller's own parameter block and can change it. That is why names,
    // parent, flags and rectangle are read only after this event.
    if (RTS_HANDLE hEvent = BeforeCreateEvent(); hEvent != nullptr) {
        EVTPARAM_SysWindowBeforeCreate param{pParams};
        EventPost2(hEvent, EVTPARAMID_SysWindowCreate, EVTVERSION_SysWindowCreate, &param);
    }
    // Reading stops after SYSWINDOW_MAX_NAME + 1 characters, enough to tell a name of exactly the
    // maximum, which is accepted, from a longer one.
    if ((pParams->pszTitle != nullptr && strnlen(pParams->pszTitle, SYSWINDOW_MAX_NAME + 1) > SYSWINDOW_MAX_NAME) ||
        (pParams->pszClassName != nullptr && strnlen(pParams->pszClassName, SYSWINDOW_MAX_NAME + 1) > SYSWINDOW_MAX_NAME)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    const std::u16string title = Widen(pParams->pszTitle != nullptr ? pParams->pszTitle : SYSWINDOW_DEFAULT_TITLE);
    // An empty class name counts as missing and gets the default class, whereas an empty title is
    // kept as an empty title.
    std::string className = pParams->pszClassName != nullptr && pParams->pszClassName[0] != '\0' ? pParams->pszClassName
                                                                                                  : SYSWINDOW_DEFAULT_CLASS;
    const bool edit = NamedAs(className.c_str(), SYSWINDOW_EDIT_CONTROL_CLASS);
    // From here on the window carries the platform's class name, so later checks on an existing
    // window compare with wnd::kEditClass and not with the device's name.
    if (edit) className = wnd::kEditClass;

    const bool child = !IsNone(pParams->hParent);
    RTS_UI32 style = wnd::kWsSysMenu;
    if (child) {
        style = wnd::kWsChild | wnd::kWsBorder | wnd::kEsAutoHScroll | wnd::kEsCenter;
        // The alignment bits are cleared before the new one is set, because the child style starts
        // out centred. If both flags are given, the right one is applied last and wins.
        if ((pParams->ulFlags & SYSWINDOW_CREATE_TEXT_LEFT) != 0) style = (style & ~wnd::kEsAlignMask) | wnd::kEsLeft;
        if ((pParams->ulFlags & SYSWINDOW_CREATE_TEXT_RIGHT) != 0) style = (style & ~wnd::kEsAlignMask) | wnd::kEsRight;
    }

    int x = 0, y = 0, width = 0, height = 0;
    RTS_UI32 fullScreen = 0;
    if (pParams->pRect != nullptr) {
        const SysGraphicRect& r = *pParams->pRect;
        x = r.left;
        y = r.top;
        width = r.right - r.left;
        height = r.bottom - r.top;
        // The rectangle describes the inner area, so the size is enlarged by the frame that this
        // style needs. Only the size is taken over: with a frame of one pixel, 0 to 100 becomes -1
        // to 101 and the width 102, while x stays 0.
        if (pParams->ulType == SYSWINDOW_TYPE_CLIENT_RECT || pParams->ulType == SYSWINDOW_TYPE_CLIENT_RECT2) {
            const wnd::Rect outer = wnd::AdjustWindowRect(wnd::Rect{r.left, r.top, r.right, r.bottom}, style);
            width = outer.right - outer.left;
            height = outer.bottom - outer.top;
        }
    } else {
        // Without a rectangle the window covers the work area and four pixels more each way: an
        // area of 1920 by 1040 gives 1924 by 1044.
        const wnd::Rect area = wnd::WorkArea();
        x = area.left;
        y = area.top;
        width = area.right - area.left + 4;
        height = area.bottom - area.top + 4;
        fullScreen = 1;
    }

    RTS_RESULT result = ERR_FAILED;
    // Allocated before the window exists, so that running out of memory leaves no window to take
    // down again.
    auto* data = static_cast<SysWindowData*>(SysMemAllocData(kOwner, sizeof(SysWindowData), &result));
    if (data == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    memset(data, 0, sizeof(*data));
    // This lives on the stack and is handed over by address, so a window procedure must copy what
    // it wants to keep beyond the CreateWindow call.
    SysWindowCreateData createData{pUserData, fullScreen, (pParams->ulFlags & SYSWINDOW_CREATE_TOUCH) != 0 ? 1u : 0u};
    wnd::CreateParams create;
    create.className = className;
    create.title = title;
    create.style = style;
    create.parent = child ? pParams->hParent : nullptr;
    create.createData = &createData;
    wnd::Hwnd hwnd = wnd::CreateWindow(create, &result);
    // The platform's own error is not passed on; the caller sees ERR_NOT_INITIALIZED for any
    // failed creation.
    if (hwnd == nullptr) {
        SysMemFreeData(kOwner, data);
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    data->pUserData = pUserData;
    wnd::SetUserData(hwnd, reinterpret_cast<RTS_UINTPTR>(data));
    if (RegistryAdd(hwnd) != ERR_OK) {
        // The record is detached before the window goes, so that its procedure cannot free it
        // a second time.
        wnd::SetUserData(hwnd, 0);
        SysMemFreeData(kOwner, data);
        wnd::DestroyWindow(hwnd);
        // Detached, its procedure could not reach the client to free what its creation made.
        if (NamedAs(className.c_str(), SYSWINDOW_TARGETVISU_CLASS)) {
            // The cast relies on windows of this class being created with a SysWindowClient as
            // their user data.
            ForgetSpecificData(static_cast<SysWindowClient*>(pUserData));
        }
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    wnd::SetWindowPos(hwnd, x, y, width, height);
    // The cyclic timer runs for windows without a parent, hidden ones included. SysWindowDestroy
    // stops it under the same condition, so the two must stay in step.
    if (!child) {
        if ((pParams->ulFlags & SYSWINDOW_CREATE_HIDDEN) == 0) wnd::ShowWindow(hwnd, true);
        wnd::SetTimer(hwnd, SYSWINDOW_CYCLIC_TIMER, SYSWINDOW_CYCLIC_TIMER_MS);
    }
    if (edit) {
        // The edit control gets this layer's procedure, and the value SetProc returns is kept in
        // the record for later use. The record must therefore already be attached at this point.
        data->pfPlatformProc = reinterpret_cast<RTS_VOID_FCTPTR>(wnd::SetProc(hwnd, SysWindowEditControlWndProc));
        data->bWideEditResult = 0;
    }
    wnd::SetCursor(hwnd, wnd::Cursor::kArrow);
    // Posted last, so that handlers meet a window that is registered, placed and, where wanted,
    // shown.
    if (RTS_HANDLE hEvent = AfterCreateEvent(); hEvent != nullptr) {
        EVTPARAM_SysWindowAfterCreate param{pParams, hwnd, hwnd};
        EventPost2(hEvent, EVTPARAMID_SysWindowCreate, EVTVERSION_SysWindowCreate, &param);
    }
    RtsSetResult(pResult, ERR_OK);
    return hwnd;
}

// The window leaves the registry first, so it can no longer be found there while it is being taken
// down. Timer, parent and class name are dealt with before DestroyWindow, as they need a living
// window.
RTS_RESULT SysWindowDestroy(SysWindowHandle hWindow) {
    if (IsNone(hWindow)) return ERR_PARAMETER;
    RegistryRemove(hWindow);
    if (wnd::Parent(hWindow) == nullptr) wnd::KillTimer(hWindow, SYSWINDOW_CYCLIC_TIMER);
    // The procedures of this layer free the window's record when it goes; a window of a class
    // of someone else's has it freed here.
    const std::string className = wnd::ClassName(hWindow);
    const bool ours = NamedAs(className.c_str(), SYSWINDOW_TARGETVISU_CLASS) ||
                      NamedAs(className.c_str(), SYSWINDOW_DEFAULT_CLASS) || NamedAs(className.c_str(), wnd::kEditClass);
    if (!ours && wnd::OwnedByCurrentThread(hWindow)) ForgetWindow(hWindow);
    return FromPlatform(wnd::DestroyWindow(hWindow));
}

RTS_RESULT SysWindowInvalidateRectangle(SysWindowHandle hWindow, SysGraphicRect rect) {
    if (IsNone(hWindow)) return ERR_PARAMETER;
    const wnd::Rect r{rect.left, rect.top, rect.right, rect.bottom};
    return FromPlatform(wnd::InvalidateRect(hWindow, &r, false));
}

// Mode 1 hides the window; every other value, 0 included, shows it.
RTS_RESULT SysWindowShow(SysWindowHandle hWindow, RTS_UI32 ulMode) {
    if (IsNone(hWindow)) return ERR_PARAMETER;
    return FromPlatform(wnd::ShowWindow(hWindow, ulMode != 1));
}

// Any platform error is reduced to ERR_FAILED here, unlike in the calls that go through
// FromPlatform.
RTS_RESULT SysWindowUpdate(SysWindowHandle hWindow) {
    return wnd::UpdateWindow(hWindow) == ERR_OK ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysWindowForceUpdate(SysWindowHandle hWindow) { return SysWindowUpdate(hWindow); }

// The platform wants a size instead of a second corner: (10, 20) and (110, 70) give 100 by 50 at
// (10, 20). The second corner is thus exclusive, as in SysWindowCreate.
RTS_RESULT SysWindowSetPos(SysWindowHandle hWindow, SysGraphicPoint topLeft, SysGraphicPoint bottomRight) {
    if (IsNone(hWindow)) return ERR_PARAMETER;
    return FromPlatform(wnd::SetWindowPos(hWindow, topLeft.x, topLeft.y, bottomRight.x - topLeft.x, bottomRight.y - topLeft.y));
}

RTS_RESULT SysWindowGetPos(SysWindowHandle hWindow, SysGraphicRect* pRect) {
    if (IsNone(hWindow) || pRect == nullptr) return ERR_PARAMETER;
    wnd::Rect r;
    const RTS_RESULT result = wnd::GetWindowRect(hWindow, &r);
    if (result != ERR_OK) return FromPlatform(result);
    *pRect = ToGraphicRect(r);
    return ERR_OK;
}

// The corners are inclusive here: a client area of 800 by 600 is returned as 0, 0, 799, 599, and
// an empty one as -1 for right and bottom. *pRect is written only on success.
RTS_RESULT SysWindowGetClientRectangle(SysWindowHandle hWindow, SysGraphicRect* pRect) {
    if (IsNone(hWindow) || pRect == nullptr) return ERR_PARAMETER;
    wnd::Rect r;
    const RTS_RESULT result = wnd::GetClientRect(hWindow, &r);
    if (result != ERR_OK) return FromPlatform(result);
    *pRect = ToGraphicRect(wnd::Rect{0, 0, r.right - 1, r.bottom - 1});
    return ERR_OK;
}

RTS_RESULT SysWindowSetFont(SysWindowHandle hWindow, SysGraphicFont hFont) {
    if (IsNone(hWindow) || hFont == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    return FromPlatform(wnd::SetFont(hWindow, static_cast<pal::draw::Font*>(hFont), true));
}

RTS_RESULT SysWindowGetFont(SysWindowHandle hWindow, SysGraphicFont* phFont) {
    if (IsNone(hWindow) || phFont == nullptr) return ERR_PARAMETER;
    // FontOf returns a font and no result code, so a dead window has to be ruled out beforehand.
    if (!wnd::IsWindow(hWindow)) return ERR_PARAMETER;
    *phFont = wnd::FontOf(hWindow);
    return ERR_OK;
}

// On entry *piSize is the buffer size including the terminator and must be at least 1. On success
// it becomes the number of 16-bit units taken from the window, without the terminator.
RTS_RESULT SysWindowGetText(SysWindowHandle hWindow, char* pszBuffer, RTS_I32* piSize) {
    if (IsNone(hWindow) || pszBuffer == nullptr || piSize == nullptr || *piSize <= 0) return ERR_PARAMETER;
    if (!wnd::IsWindow(hWindow)) return ERR_PARAMETER;
    const std::u16string text = wnd::Text(hWindow);
    // One place is kept for the terminator: with a size of 10 and a text of 25 units, 9 are taken
    // and *piSize ends as 9. A size of 1 yields an empty text.
    const size_t read = std::min(text.size(), static_cast<size_t>(*piSize - 1));
    RTS_RESULT result = ERR_FAILED;
    auto* units = static_cast<RTS_WCHAR*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>((read + 1) * sizeof(RTS_WCHAR)), &result));
    if (units == nullptr) return ERR_NO_MEMORY;
    memcpy(units, text.data(), read * sizeof(RTS_WCHAR));
    // memcpy brings over only the text units, so the terminator that CMUtlWToStr needs is added by
    // hand.
    units[read] = 0;
    CMUtlWToStr(units, pszBuffer, static_cast<RTS_SIZE>(*piSize));
    SysMemFreeData(kOwner, units);
    *piSize = static_cast<RTS_I32>(read);
    return ERR_OK;
}

RTS_RESULT SysWindowSetText(SysWindowHandle hWindow, const char* pszText) {
    if (IsNone(hWindow) || pszText == nullptr) return ERR_PARAMETER;
    WideScratch wide(pszText);
    if (!wide.Ok()) return ERR_NO_MEMORY;
    return FromPlatform(wnd::SetText(hWindow, wide.View()));
}

RTS_RESULT SysWindowSetTextW(SysWindowHandle hWindow, const RTS_WCHAR* pwszText) {
    if (IsNone(hWindow) || pwszText == nullptr) return ERR_PARAMETER;
    return FromPlatform(wnd::SetText(hWindow, pwszText));
}

// This replaces the very pointer that ClientOf returns, so timer and cursor calls use the new one
// from now on. The old object is not freed; it remains the caller's.
RTS_RESULT SysWindowSetUserData(SysWindowHandle hWindow, void* pUserData) {
    if (IsNone(hWindow)) return ERR_PARAMETER;
    SysWindowData* data = DataOf(hWindow);
    if (data == nullptr) return ERR_FAILED;
    data->pUserData = pUserData;
    return ERR_OK;
}

RTS_RESULT SysWindowGetUserData(SysWindowHandle hWindow, void** ppUserData) {
    if (IsNone(hWindow) || ppUserData == nullptr) return ERR_PARAMETER;
    SysWindowData* data = DataOf(hWindow);
    if (data == nullptr) return ERR_FAILED;
    *ppUserData = data->pUserData;
    return ERR_OK;
}

RTS_RESULT SysWindowSetCallback(void) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT SysWindowSetFocus(SysWindowHandle hWindow) {
    if (IsNone(hWindow)) return ERR_PARAMETER;
    return FromPlatform(wnd::SetFocus(hWindow));
}

// The caller's class name decides, not the window's real class. For names other than the edit
// control's nothing is sent, and the call still succeeds.
RTS_RESULT SysWindowSetSelection(SysWindowHandle hWindow, const char* pszClassName, RTS_I32 iStart, RTS_I32 iEnd) {
    if (IsNone(hWindow) || pszClassName == nullptr) return ERR_PARAMETER;
    if (NamedAs(pszClassName, SYSWINDOW_EDIT_CONTROL_CLASS)) {
        wnd::SendMessage(hWindow, wnd::kEmSetSel, static_cast<RTS_UINTPTR>(static_cast<RTS_INTPTR>(iStart)), iEnd);
    }
    return ERR_OK;
}

RTS_RESULT SysWindowSetFlags(SysWindowHandle hWindow, RTS_UI32 ulFlag, RTS_UI32 ulValue) {
    if (IsNone(hWindow)) return ERR_PARAMETER;
    switch (ulFlag) {
    case SYSWINDOW_FLAG_NONE: return ERR_OK;
    case SYSWINDOW_FLAG_PASSWORD:
        // The message is meant for edit controls, so windows of another class are refused. A value
        // of 0 sends 0 in place of the mask character.
        if (!NamedAs(wnd::ClassName(hWindow).c_str(), wnd::kEditClass)) return ERR_NOT_SUPPORTED;
        wnd::SendMessage(hWindow, wnd::kEmSetPasswordChar, ulValue != 0 ? u'*' : 0, 0);
        return ERR_OK;
    case SYSWINDOW_FLAG_WIDE_EDIT_RESULT: {
        SysWindowData* data = DataOf(hWindow);
        if (data == nullptr) return ERR_FAILED;
        data->bWideEditResult = ulValue != 0 ? 1 : 0;
        return ERR_OK;
    }
    default: return ERR_PARAMETER;
    }
}

RTS_RESULT SysWindowSetCursor(SysWindowHandle hWindow, RTS_UI16 usCursorType) {
    // A missing or dead window is not an error here, so callers may set a pointer shape without
    // checking the window first.
    if (IsNone(hWindow) || !wnd::IsWindow(hWindow)) return ERR_OK;
    // Whether a visualisation window (or its edit control) shows a pointer at all.
    const std::string className = wnd::ClassName(hWindow);
    SysWindowClient* client = ClientOf(hWindow);
    SysTargetvisuSpecificData* data = nullptr;
    // The class is checked before pSpecificData is read, since for other windows the user data
    // need not be a SysWindowClient.
    if ((NamedAs(className.c_str(), SYSWINDOW_TARGETVISU_CLASS) || NamedAs(className.c_str(), wnd::kEditClass)) &&
        client != nullptr) {
        data = client->pSpecificData;
    }
    wnd::Cursor cursor = wnd::Cursor::kArrow;
    // Hiding only sets a flag in the client's data and leaves the window's shape as it was. For
    // windows without such data the request has no effect but still returns ERR_OK.
    if (!CursorOf(usCursorType, &cursor)) {
        if (data != nullptr) data->bHideCursor = 1;
        return ERR_OK;
    }
    wnd::SetCursor(hWindow, cursor);
    if (data != nullptr) data->bHideCursor = 0;
    return ERR_OK;
}

RTS_RESULT SysWindowNotify(SysWindowHandle hWindow, RTS_UI32 ulCode, RTS_UINTPTR ulValue) {
    // The message is posted, so the call returns before it is handled and does not report a failed
    // post. If ulValue is a pointer, its target must live until then.
    if (!IsNone(hWindow)) wnd::PostMessage(hWindow, SYSWINDOW_MSG_NOTIFY, ulCode, static_cast<RTS_INTPTR>(ulValue));
    return ERR_OK;
}

RTS_UI32 SysWindowSupportInfo(SysWindowHandle hWindow, RTS_RESULT* pResult) {
    RtsSetResult(pResult, IsNone(hWindow) ? ERR_PARAMETER : ERR_OK);
    return 0;
}

// A client has room for one user timer. userTimerId is both the id given out and the mark that the
// place is taken.
RTS_I32 SysWindowCreateTimer(SysWindowHandle hWindow, RTS_UI32 ulPeriodMs, PFSYSWINDOWTIMERCALLBACK pfCallback,
                             void* pParameter, RTS_RESULT* pResult) {
    if (IsNone(hWindow) || pfCallback == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return -1;
    }
    SysWindowClient* client = ClientOf(hWindow);
    SysTargetvisuSpecificData* data = client != nullptr ? client->pSpecificData : nullptr;
    if (data == nullptr) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return -1;
    }
    // A second timer is refused, not swapped in; SysWindowDestroyTimer has to free the place
    // first.
    if (data->userTimerId == SYSWINDOW_USER_TIMER) {
        RtsSetResult(pResult, ERR_NO_BUFFER);
        return -1;
    }
    // Callback and parameter are stored before the timer starts, so that the first tick already
    // finds them. If the start fails they are cleared again, and userTimerId has not been touched.
    data->pfUserTimer = reinterpret_cast<void*>(pfCallback);
    data->pUserTimerParam = pParameter;
    if (wnd::SetTimer(hWindow, static_cast<RTS_UI32>(SYSWINDOW_USER_TIMER), ulPeriodMs, UserTimerTick) != ERR_OK) {
        data->pfUserTimer = nullptr;
        data->pUserTimerParam = nullptr;
        RtsSetResult(pResult, ERR_FAILED);
        return -1;
    }
    data->userTimerId = SYSWINDOW_USER_TIMER;
    RtsSetResult(pResult, ERR_OK);
    return SYSWINDOW_USER_TIMER;
}

RTS_RESULT SysWindowDestroyTimer(SysWindowHandle hWindow, RTS_I32 iTimerId) {
    if (IsNone(hWindow)) return ERR_PARAMETER;
    SysWindowClient* client = ClientOf(hWindow);
    SysTargetvisuSpecificData* data = client != nullptr ? client->pSpecificData : nullptr;
    if (data == nullptr) return ERR_NOT_INITIALIZED;
    if (iTimerId != SYSWINDOW_USER_TIMER || data->userTimerId != SYSWINDOW_USER_TIMER) return ERR_PARAMETER;
    // The callback is cleared before the timer is stopped, so a tick still under way finds nothing
    // to call. The place is free again even if KillTimer fails and ERR_FAILED is returned.
    data->pfUserTimer = nullptr;
    data->pUserTimerParam = nullptr;
    data->userTimerId = -1;
    return wnd::KillTimer(hWindow, static_cast<RTS_UI32>(SYSWINDOW_USER_TIMER)) == ERR_OK ? ERR_OK : ERR_FAILED;
}

// Errors and button ids share the one return value, so a caller has to compare it with the
// SYSWINDOW_ID values to tell them apart.
RTS_I32 SysWindowOpenMessageBox(SysWindowHandle hWindow, const char* pszText, const char* pszCaption, RTS_UI32 ulStyle) {
    if (IsNone(hWindow) || pszText == nullptr || pszCaption == nullptr) return static_cast<RTS_I32>(ERR_PARAMETER);
    // Both scratch texts stay alive until RunMessageBox returns, which its views of them depend
    // on.
    WideScratch text(pszText);
    WideScratch caption(pszCaption);
    if (!text.Ok() || !caption.Ok()) return static_cast<RTS_I32>(ERR_NO_MEMORY);
    return RunMessageBox(hWindow, text.View(), caption.View(), ulStyle);
}

// The texts are used in place, without a scratch copy, and must end with a zero unit, from which
// their length is found.
RTS_I32 SysWindowOpenMessageBoxW(SysWindowHandle hWindow, const RTS_WCHAR* pwszText, const RTS_WCHAR* pwszCaption,
                                 RTS_UI32 ulStyle) {
    if (IsNone(hWindow) || pwszText == nullptr || pwszCaption == nullptr) return static_cast<RTS_I32>(ERR_PARAMETER);
    return RunMessageBox(hWindow, pwszText, pwszCaption, ulStyle);
}

// The printing calls answer ERR_NOT_SUPPORTED without looking at their arguments, so a none handle
// gets the same answer as a real window.
RTS_RESULT SysWindowPrint(SysWindowHandle /*hWindow*/) { return ERR_NOT_SUPPORTED; }
RTS_RESULT SysWindowPrintStart(SysWindowHandle /*hWindow*/, const char* /*pszText1*/, const char* /*pszText2*/) {
    return ERR_NOT_SUPPORTED;
}
RTS_RESULT SysWindowPrintStartDocument(SysWindowHandle /*hWindow*/) { return ERR_NOT_SUPPORTED; }
RTS_RESULT SysWindowPrintEndDocument(SysWindowHandle /*hWindow*/) { return ERR_NOT_SUPPORTED; }
RTS_RESULT SysWindowPrintRelease(SysWindowHandle /*hWindow*/) { return ERR_NOT_SUPPORTED; }
