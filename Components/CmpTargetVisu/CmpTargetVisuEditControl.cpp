// The text input control and the cursor: OpenEditControl (10) and OpenEditControlEx (25) place a
// one-line edit window over the field being edited, with the field's font, alignment and text,
// all of it selected and the focus on it; CloseEditControl (12) hides it again and lets the next
// confirmation through; SetCursor (24) picks the main window's cursor shape.
//
// The operator's Enter reaches the client through the window layer's edit result (event 512,
// CmpTargetVisuInput.cpp), which holds back further results until the close command.
#include "CmpTargetVisuPaint.h"

#include "SysWindowItf.h"

namespace {

// Bits of the 16-bit word that only OpenEditControlEx carries behind the text. The plain command
// acts as if both were clear.
constexpr RTS_UI32 kInputPassword = 0x1;
constexpr RTS_UI32 kInputWide = 0x2;

// Left and top have no bit of their own; they are what remains when neither bit of an axis is set.
// If both bits of an axis are set, right wins over centre and bottom over middle, by the order of
// the tests below.
constexpr RTS_UI16 kAlignCentre = 0x1;
constexpr RTS_UI16 kAlignRight = 0x2;
constexpr RTS_UI16 kAlignMiddle = 0x4;
constexpr RTS_UI16 kAlignBottom = 0x8;

// What the open commands carry; the text is read from the payload once the window exists.
struct EditCommand {
    SysGraphicRect Field;
    RTS_UI32 FontStyle;
    RTS_UI16 FontSize;
    char* FontName;  // heap copy
    RTS_UI16 Alignment;
    RTS_UI16 TextLength;  // bytes
    RTS_UI32 TextPos;     // where the text lies in the payload
};

// Reads the fields in payload order, so the calls cannot be rearranged. It steps over the text and
// leaves the reader behind it, where the flags of the Ex command follow. The caller owns FontName
// and has to free it even when the payload turns out to be cut.
void ReadEditCommand(TargetVisuPaintReader* pReader, EditCommand* pCommand) {
    TargetVisuPaintReadPoint(pReader);  // not used
    pCommand->Field = TargetVisuPaintReadRect(pReader);
    pCommand->FontStyle = TargetVisuPaintReadU32(pReader);
    pCommand->FontSize = TargetVisuPaintReadU16(pReader);
    const RTS_UI16 nameLength = TargetVisuPaintReadU16(pReader);
    pCommand->FontName = TargetVisuPaintReadString(pReader, nameLength);
    pCommand->Alignment = TargetVisuPaintReadU16(pReader);
    pCommand->TextLength = TargetVisuPaintReadU16(pReader);
    pCommand->TextPos = pReader->ulPos;
    // A text length beyond the rest of the payload marks the reader as cut instead of moving it
    // past the end. OpenEditControl tests bCut before it uses the command.
    if (pCommand->TextLength > TargetVisuPaintRemaining(pReader)) pReader->bCut = 1;
    if (pReader->bCut == 0) pReader->ulPos += pCommand->TextLength;
}

// Measures hEditFont by selecting it into the edit window's own context, then puts the previous
// font back before the context is released. If the context or the font is refused the height is 0,
// and the window becomes 5 pixels high.
RTS_I16 FontLineHeight(SysWindowClient* pClient) {
    RTS_I16 height = 0;
    SysGraphicDeviceContext hDc = RTS_INVALID_HANDLE;
    if (SysGraphicGetDeviceContext(pClient->hEditWindow, &hDc) != ERR_OK) return 0;
    SysGraphicFont hPrevious = RTS_INVALID_HANDLE;
    if (SysGraphicSetFont(hDc, pClient->hEditFont, 0, &hPrevious) == ERR_OK) {
        SysGraphicGetFontHeight(hDc, &height);
        SysGraphicSetFont(hDc, hPrevious, 0, nullptr);
    }
    SysGraphicReleaseDeviceContext(pClient->hEditWindow, hDc);
    return height;
}

// The window is created without a rectangle, because its place depends on the font height, which
// can only be measured with a context of the window itself. OpenEditWindow positions it
// afterwards.
SysWindowHandle CreateEditWindow(SysWindowClient* pClient, RTS_UI16 alignment) {
    SysWindowCreateParams params{};
    params.pszTitle = "";
    params.pszClassName = SYSWINDOW_EDIT_CONTROL_CLASS;
    params.pRect = nullptr;
    params.hParent = pClient->hWindow;
    params.ulType = 0;
    // Only the horizontal bits count here; the vertical ones go into the window's position.
    // Alignment 0x3 gives 8, 0x1 gives 4, and 0x4 gives 2.
    params.ulFlags = (alignment & kAlignRight) != 0 ? 8 : ((alignment & kAlignCentre) != 0 ? 4 : 2);
    RTS_RESULT result = ERR_FAILED;
    const SysWindowHandle hWindow = SysWindowCreate(&params, pClient, &result);
    return result == ERR_OK ? hWindow : RTS_INVALID_HANDLE;
}

// Needs a command from an uncut payload, since the text is read again at TextPos. Success shows in
// hEditWindow alone: it is invalid if the window could not be created. Showing the window is left
// to the caller.
void OpenEditWindow(TargetVisuPaintReader* pReader, SysWindowClient* pClient, const EditCommand* pCommand, bool bWide) {
    // A window from an earlier open, perhaps only hidden by the close command, is replaced rather
    // than reused. Its font goes first, because releasing it needs a context of the window that
    // still exists.
    if (pClient->hEditWindow != RTS_INVALID_HANDLE) {
        TargetVisuReleaseEditFont(pClient);
        SysWindowDestroy(pClient->hEditWindow);
        pClient->hEditWindow = RTS_INVALID_HANDLE;
    }
    pClient->hEditWindow = CreateEditWindow(pClient, pCommand->Alignment);
    if (pClient->hEditWindow == RTS_INVALID_HANDLE) return;

    SysGraphicDeviceContext hDc = RTS_INVALID_HANDLE;
    SysGraphicFont hWindowFont = RTS_INVALID_HANDLE;
    if (SysGraphicGetDeviceContext(pClient->hEditWindow, &hDc) == ERR_OK) {
        SysGraphicCreateFont(hDc, pCommand->FontName != nullptr ? pCommand->FontName : "",
                             static_cast<RTS_I16>(pCommand->FontSize), pCommand->FontStyle, &pClient->hEditFont);
        // The control gets the handle supplied here, or the drawing font where there is none.
        // hEditFont stays the handle that is measured with and later freed.
        if (SysGraphicGetSysWindowFont(hDc, pClient->hEditFont, &hWindowFont) != ERR_OK) {
            hWindowFont = pClient->hEditFont;
        }
        SysGraphicReleaseDeviceContext(pClient->hEditWindow, hDc);
    }
    SysWindowSetFont(pClient->hEditWindow, hWindowFont);

    // Has to follow the font's creation, since the height is measured with hEditFont.
    const SysGraphicRect rect = TargetVisuEditWindowRect(pCommand->Field, pCommand->Alignment, FontLineHeight(pClient));
    SysWindowSetPos(pClient->hEditWindow, SysGraphicPoint{rect.left, rect.top}, SysGraphicPoint{rect.right, rect.bottom});

    // A copy of the reader goes back to the text, so the caller's position stays behind the text
    // and the flags.
    TargetVisuPaintReader text = *pReader;
    text.ulPos = pCommand->TextPos;
    if (bWide) {
        // TextLength counts bytes, this call takes characters: 10 bytes make 5 characters, and so
        // do 11.
        RTS_WCHAR* pwszText = TargetVisuPaintReadStringW(&text, static_cast<RTS_UI16>(pCommand->TextLength / 2));
        if (pwszText != nullptr) SysWindowSetTextW(pClient->hEditWindow, pwszText);
        TargetVisuPaintFreeString(pwszText);
    } else {
        char* pszText = TargetVisuPaintReadString(&text, pCommand->TextLength);
        if (pszText != nullptr) SysWindowSetText(pClient->hEditWindow, pszText);
        TargetVisuPaintFreeString(pszText);
    }
    SysWindowSetFlags(pClient->hEditWindow, SYSWINDOW_FLAG_WIDE_EDIT_RESULT, bWide ? 1 : 0);
    SysWindowSetFocus(pClient->hEditWindow);
    // The range 0 to -1 spans the whole text, so it has to come after the text is set.
    SysWindowSetSelection(pClient->hEditWindow, SYSWINDOW_EDIT_CONTROL_CLASS, 0, -1);
}

// Reads the whole payload, flags included, before any window is touched. A cut payload therefore
// leaves an edit window that is already open as it was.
void OpenEditControl(TargetVisuPaintReader* pReader, SysWindowClient* pClient, bool bEx) {
    EditCommand command{};
    ReadEditCommand(pReader, &command);
    const RTS_UI32 inputFlags = bEx ? TargetVisuPaintReadU16(pReader) : 0;
    if (pReader->bCut == 0) {
        OpenEditWindow(pReader, pClient, &command, (inputFlags & kInputWide) != 0);
        if (pClient->hEditWindow != RTS_INVALID_HANDLE) {
            if (bEx) SysWindowSetFlags(pClient->hEditWindow, SYSWINDOW_FLAG_PASSWORD, (inputFlags & kInputPassword) != 0 ? 1 : 0);
            // The second argument is 0 to show and 1 to hide, as in the close command.
            SysWindowShow(pClient->hEditWindow, 0);
        }
    }
    TargetVisuPaintFreeString(command.FontName);
}

}  // namespace

// Must run while hEditWindow still exists, because the font is freed through a context of that
// window. Resetting the handle makes a second call do nothing.
void TargetVisuReleaseEditFont(SysWindowClient* pClient) {
    if (pClient == nullptr) return;
    if (pClient->hEditFont == RTS_INVALID_HANDLE) return;
    SysGraphicDeviceContext hDc = RTS_INVALID_HANDLE;
    if (SysGraphicGetDeviceContext(pClient->hEditWindow, &hDc) == ERR_OK) {
        SysGraphicFreeFont(hDc, pClient->hEditFont);
        SysGraphicReleaseDeviceContext(pClient->hEditWindow, hDc);
    }
    pClient->hEditFont = RTS_INVALID_HANDLE;
}

// Insets the window 3 pixels at the left and right and makes it 5 pixels higher than the font. For
// a field from 100 to 140 and a font height of 15, h is 20: top alignment gives 103 to 123, middle
// 110 to 130, bottom 117 to 137. In a field from 100 to 110, middle gives 95 to 115, overhanging
// both edges equally.
SysGraphicRect TargetVisuEditWindowRect(SysGraphicRect field, RTS_UI16 alignment, RTS_I16 fontHeight) {
    const RTS_I32 h = fontHeight + 5;
    RTS_I32 top = field.top + 3;
    if ((alignment & kAlignBottom) != 0) {
        top = field.bottom - h - 3;
    } else if ((alignment & kAlignMiddle) != 0) {
        top = field.top + (field.bottom - field.top - h) / 2;
    }
    return SysGraphicRect{static_cast<RTS_I16>(field.left + 3), static_cast<RTS_I16>(top),
                          static_cast<RTS_I16>(field.right - 3), static_cast<RTS_I16>(top + h)};
}

void TargetVisuPaintCmdOpenEditControl(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    OpenEditControl(pReader, pClient, false);
}

void TargetVisuPaintCmdOpenEditControlEx(TargetVisuPaintReader* pReader, SysWindowClient* pClient,
                                         RTS_UI32 /*ulSize*/) {
    OpenEditControl(pReader, pClient, true);
}

void TargetVisuPaintCmdCloseEditControl(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    const RTS_UI16 mode = TargetVisuPaintReadU16(pReader);
    if (pReader->bCut != 0) return;
    // Modes 0 and 2 hide the window but keep its handle, which the next open command destroys.
    // Other modes leave the window and its font alone, yet still clear EditResultPending below.
    if (mode == 0 || mode == 2) {
        TargetVisuReleaseEditFont(pClient);
        if (pClient->hEditWindow != RTS_INVALID_HANDLE) SysWindowShow(pClient->hEditWindow, 1);
    }
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData != nullptr) pData->EditResultPending = 0;
}

void TargetVisuPaintCmdSetCursor(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    // Read before the tests, so the reader moves past the value even when the cursor is not set. A
    // client without instance data still gets the shape.
    const RTS_UI16 cursor = TargetVisuPaintReadU16(pReader);
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pReader->bCut != 0 || (pData != nullptr && pData->HideCursorCompletely != 0)) return;
    SysWindowSetCursor(pClient->hWindow, cursor);
}
