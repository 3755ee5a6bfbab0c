// The components a running target visualisation needs in a test program, in their start order:
// the visualisation handler, the drawing and window layers with the file dialog, the bitmap pool
// and the
// target visualisation on top of the system services.
#pragma once

#include "CmpAppItf.h"
#include "CmpBitmapPoolItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpVisuHandlerItf.h"
#include "SysCpuHandlingItf.h"
#include "SysDirItf.h"
#include "SysExceptItf.h"
#include "SysFileItf.h"
#include "SysGraphicItf.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"
#include "SysWindowFileDialogItf.h"
#include "SysWindowItf.h"

namespace targetvisutest {

inline const StaticComponentTable kSystemTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"SysTime", SysTime__Entry, 1},
    {"SysTask", SysTask__Entry, 1},
    {"SysCpuHandling", SysCpuHandling__Entry, 1},
    {"SysExcept", SysExcept__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpApp", CmpApp__Entry, 0},
    {"CmpVisuHandler", CmpVisuHandler__Entry, 0},
    {"SysGraphic", SysGraphic__Entry, 0},
    {"SysWindow", SysWindow__Entry, 0},
    {"SysWindowFileDialog", SysWindowFileDialog__Entry, 0},
    {"CmpBitmapPool", CmpBitmapPool__Entry, 0},
    {"CmpTargetVisu", CmpTargetVisu__Entry, 0},
    {nullptr, nullptr, 0},
};

}  // namespace targetvisutest
