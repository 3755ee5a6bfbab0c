// The target visualisation: the visualisations of the applications in windows on the device's
// own display.
//
// So far this holds the component's frame and the image cache of an instance
// (CmpTargetVisuImageCache.h); the instances, their windows and tasks, the paint-command
// interpreter and the touch input are still to come, and with them the IEC table.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpTargetVisu = 82;
inline constexpr RTS_UI32 CMP_VERSION_CmpTargetVisu = 0x03050F00;

// --- settings [CmpTargetVisu] --------------------------------------------------------------

inline constexpr const char* TARGETVISU_SETTINGS_SECTION = "CmpTargetVisu";
// The capacity of each instance's image cache; 0 or less: no cache.
inline constexpr const char* TARGETVISU_KEY_BITMAP_BUFFER_SIZE = "BitmapbufferSize";
inline constexpr RTS_I32 TARGETVISU_DEFAULT_BITMAP_BUFFER_SIZE = 50;

// Results of the exports and IEC functions beside the common codes.
inline constexpr RTS_RESULT TARGETVISU_ERR_NO_INSTANCE = 22;  // the handle is no live instance
inline constexpr RTS_RESULT TARGETVISU_ERR_CLOSED = 21;       // the instance's window is gone
inline constexpr RTS_RESULT TARGETVISU_ERR_NO_WINDOW = 12;    // the instance has no window client yet
inline constexpr RTS_RESULT TARGETVISU_ERR_EDIT_PENDING = 56;  // an edit result waits for the control's close

extern "C" RTS_RESULT CmpTargetVisu__Entry(ComponentEntryRecord* pRecord);
