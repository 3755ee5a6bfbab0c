// The state of a target-visualisation instance that its paint commands own or use: the record
// `TargetVisuInstanceData`, reached from the instance's SysWindowClient (pInstanceData).
//
// The window layer's record (SysWindowClient) holds the client id, the main window, the window
// buffer (the back buffer the window shows), the background buffer and the drawing-target
// override; everything else the interpreter keeps lives here. Both are touched only on the
// instance's window task, so neither has a lock.
#pragma once

#include "CmpStd.h"
#include "CmpTargetVisuImageCache.h"
#include "SysGraphicItf.h"
#include "SysWindowItf.h"

// --- clipping and invalidation ------------------------------------------------------------

inline constexpr RTS_I32 TARGETVISU_CLIP_STACK_SIZE = 15;
inline constexpr RTS_I32 TARGETVISU_MAX_INVALID_RECTS = 200;

struct TargetVisuClipStack {
    RTS_I32 Depth;  // index of the top entry, -1 empty
    // The clipping in force at each level, already intersected with the level below.
    SysGraphicRect Entries[TARGETVISU_CLIP_STACK_SIZE];
};

// Measures a drawing or response time in microseconds.
struct TargetVisuStopwatch {
    RTS_UI32 Active;
    RTS_UI64 StartUs;
};

// Kinds of a reported time (parameter 1 of the timing event).
inline constexpr RTS_UI16 TARGETVISU_TIMING_PAINT = 1;     // one paint buffer executed
inline constexpr RTS_UI16 TARGETVISU_TIMING_RESPONSE = 2;  // mouse down to the repaint of its point
inline constexpr RTS_UI16 TARGETVISU_TIMING_REPAINT = 3;   // repaint of the window

// --- layers -------------------------------------------------------------------------------

inline constexpr RTS_I32 TARGETVISU_LAYER_INITIAL_CAPACITY = 10;
inline constexpr RTS_I32 TARGETVISU_LAYER_GROWTH = 5;
inline constexpr RTS_I32 TARGETVISU_LAYER_STACK_SIZE = 5;
// Widths and heights of a layer above this are refused: one layer must not take the memory of
// the device for a size a buffer of commands made up.
inline constexpr RTS_I16 TARGETVISU_LAYER_MAX_EXTENT = 4096;

struct TargetVisuLayer {
    RTS_UI32 ForegroundDrawn;  // the layer was left once in render location 0
    SysGraphicDeviceContext Background;  // only with creation flag bit 0; else -1
    SysGraphicDeviceContext Foreground;  // -1 when the layer does not exist
    RTS_I16 Width;
    RTS_I16 Height;
};

// --- fonts --------------------------------------------------------------------------------

// The fonts an instance made, by text colour, style, height and face (the face without regard
// to case, cut to 29 characters): a paint buffer selects the same few fonts again and again, and
// each is made once. A full cache replaces its entries in turn from entry 1; a replaced font
// stays valid in a context that still has it selected (fonts are counted by reference).
inline constexpr RTS_I32 TARGETVISU_FONT_CACHE_SIZE = 20;
inline constexpr RTS_UI32 TARGETVISU_FONT_FACE_SIZE = 30;

struct TargetVisuFontCacheEntry {
    RTS_UI32 Colour;
    RTS_UI32 Style;
    RTS_I16 Height;
    char Face[TARGETVISU_FONT_FACE_SIZE];
    SysGraphicFont Font;  // owned by the cache
};

struct TargetVisuFontCache {
    RTS_I32 Count;
    RTS_I32 LastReplaced;
    TargetVisuFontCacheEntry Entries[TARGETVISU_FONT_CACHE_SIZE];
};

// Smaller variants of one font that text shrinking made, by height; a text that shrinks every
// cycle makes its fonts once. Another base font empties the cache. The base is known by its
// handle and by what it was made of: a handle is an address, which a font made after the base
// was freed can get again.
inline constexpr RTS_I32 TARGETVISU_SHRUNK_FONT_CACHE_SIZE = 20;

struct TargetVisuShrunkFont {
    RTS_I16 Height;
    SysGraphicFont Font;  // owned by the cache
};

struct TargetVisuShrunkFontCache {
    SysGraphicFont Base;
    char BaseFace[TARGETVISU_FONT_FACE_SIZE];
    RTS_UI32 BaseStyle;
    RTS_I16 BaseHeight;
    RTS_I32 Count;
    RTS_I32 LastReplaced;
    TargetVisuShrunkFont Entries[TARGETVISU_SHRUNK_FONT_CACHE_SIZE];
};

// The drawing objects every fresh buffer gets.
inline constexpr const char* TARGETVISU_DEFAULT_FONT_FACE = "Arial";
inline constexpr RTS_I16 TARGETVISU_DEFAULT_FONT_HEIGHT = 12;
inline constexpr RTS_UI32 TARGETVISU_DEFAULT_TEXT_COLOUR = 0xFF000000;
inline constexpr RTS_UI32 TARGETVISU_DEFAULT_BRUSH_COLOUR = 0xFFFFFFFF;
inline constexpr RTS_UI32 TARGETVISU_DEFAULT_PEN_COLOUR = 0xFF000000;

// --- text measurement --------------------------------------------------------------------

// The answers of one measurement bracket, collected until its end command sends them: a heap
// buffer (owner "CmpTargetVisu") of the size its begin command announced.
struct TargetVisuMeasureBuffer {
    RTS_UI8* Data;
    RTS_UI32 Length;    // bytes used
    RTS_UI32 Capacity;  // bytes announced
    RTS_UI32 OverflowLogged;
};

// --- delayed actions ----------------------------------------------------------------------

inline constexpr RTS_UI32 TARGETVISU_DELAYED_NONE = 0;
inline constexpr RTS_UI32 TARGETVISU_DELAYED_OPEN_FILE_DIALOG = 1;
inline constexpr RTS_UI32 TARGETVISU_DELAYED_PRINT_START = 2;
inline constexpr RTS_UI32 TARGETVISU_DELAYED_EXECUTE_PROGRAM = 3;
inline constexpr RTS_UI32 TARGETVISU_DELAYED_PRINT_END = 4;
inline constexpr RTS_UI32 TARGETVISU_DELAYED_FILE_TRANSFER = 5;
inline constexpr RTS_UI32 TARGETVISU_DELAYED_FILE_STREAMING = 6;

struct TargetVisuDelayedAction;
// Runs a scheduled action after its buffer was released; frees nothing (the mechanism frees
// the record with pfRelease afterwards).
typedef void (*PFTARGETVISUDELAYEDRUN)(SysWindowClient* pClient, TargetVisuDelayedAction* pAction);
// Frees the record and everything it owns.
typedef void (*PFTARGETVISUDELAYEDRELEASE)(TargetVisuDelayedAction* pAction);

// The head of every delayed action's record; the command that schedules it allocates the
// record (owner "CmpTargetVisu") with its own fields behind this head.
struct TargetVisuDelayedAction {
    PFTARGETVISUDELAYEDRUN pfRun;
    PFTARGETVISUDELAYEDRELEASE pfRelease;
};

// --- instance options ---------------------------------------------------------------------

// The option bits of the start description.
inline constexpr RTS_UI32 TARGETVISU_OPTION_HONOUR_BYTE_ORDER = 0x1;
inline constexpr RTS_UI32 TARGETVISU_OPTION_CAPABILITY_1 = 0x2;    // reported in the client size (with 0x1)
inline constexpr RTS_UI32 TARGETVISU_OPTION_MEASURE_PAINT_TIME = 0x4;
inline constexpr RTS_UI32 TARGETVISU_OPTION_MEASURE_RESPONSE = 0x8;
inline constexpr RTS_UI32 TARGETVISU_OPTION_MEASURE_REPAINT = 0x10;
inline constexpr RTS_UI32 TARGETVISU_OPTION_TOUCH = 0x20;
inline constexpr RTS_UI32 TARGETVISU_OPTION_CLIENT_INFO_18 = 0x40;
inline constexpr RTS_UI32 TARGETVISU_OPTION_CAPABILITY_2 = 0x80;   // reported in the client size (with 0x1)
inline constexpr RTS_UI32 TARGETVISU_OPTION_CAPABILITY_4 = 0x100;  // reported in the client size (with 0x1)

// An additional range of key codes the window passes on (code - Offset).
struct TargetVisuKeyRange {
    RTS_I32 Min;
    RTS_I32 Max;
    RTS_I32 Offset;
};

// --- the record -----------------------------------------------------------------------------

struct TargetVisuLibraryTable;
struct TargetVisuTouchState;

struct TargetVisuInstanceData {
    TargetVisuImageCache* ImageCache;
    TargetVisuLibraryTable* LibraryTable;  // set by SetLibraryTable; null none
    RTS_UI32 RenderLocation;  // 0 window buffer, 1 background buffer
    RTS_UI32 DelayedActionPending;
    RTS_UI32 DelayedActionBusy;
    RTS_UI32 DelayedActionTag;
    TargetVisuDelayedAction* DelayedActionData;
    TargetVisuClipStack ClipStack;
    // The print start pushed the client area onto the clip stack; its end pops it only then.
    RTS_UI32 PrintClipPushed;
    TargetVisuFontCache FontCache;
    TargetVisuShrunkFontCache ShrunkFontCache;
    RTS_UI32 GraphicFeatureFlags;  // SysGraphicGetFeatureFlags when the instance started
    // Bit 0 of GraphicFeatureFlags as the execution under way took it (this instance's own).
    RTS_UI32 TextAsIs;
    RTS_UI32 AntiAliasingMode;  // configured; 0 none
    RTS_UI32 Options;           // TARGETVISU_OPTION_...
    RTS_UI32 KeepColourAlpha;
    RTS_UI32 PenHalfUnits;
    RTS_UI32 ShrinkTextToFit;
    RTS_REAL32 TouchParameter1;
    RTS_REAL32 TouchParameter2;
    RTS_UI32 TouchParameter3;
    RTS_UI32 ClientUsesTouch;
    RTS_UI32 PaintWhileSuppressed;
    RTS_I32 PaintSuppression;  // raised by local scrolling, lowered by id 41 while suppressed
    RTS_UI32 GestureResumeFlag;
    // Above 0 while a paint buffer runs: the buffer a paint request hands out meanwhile is that
    // same one, still out until it is released.
    RTS_UI32 PaintRunning;
    TargetVisuTouchState* Touch;  // contacts, queued input, touch rectangles; null until used
    // Drawing attributes beyond the context's own: a gradient the next shape fills with, once.
    SysGraphicGradient Gradient;
    RTS_UI32 GradientPending;
    // The text cursor the text commands place and the shapes at the cursor advance.
    RTS_I16 TextCursorX;
    RTS_I16 TextCursorY;
    RTS_I16 LineStartX;
    RTS_I16 LineStartY;
    // Text extents (event 518) and character positions (event 519) of the bracket under way.
    TargetVisuMeasureBuffer TextExtents;
    TargetVisuMeasureBuffer CharPositions;
    // Layers.
    RTS_I32 LayerCapacity;
    TargetVisuLayer* Layers;
    RTS_I32 LayerStackTop;  // -1 empty
    RTS_I32 LayerStack[TARGETVISU_LAYER_STACK_SIZE];
    RTS_UI32 LayerPushed;   // the next clip rectangle starts afresh
    RTS_UI32 AntiAliasingOff;
    // Response timing (set up by the mouse-down handling).
    TargetVisuStopwatch ResponseTiming;
    SysGraphicPoint ResponsePoint;
    RTS_UI32 ResponsePointRepainted;
    // The window's own state (instances and their update cycle).
    RTS_UI32 HideCursorCompletely;
    TargetVisuStopwatch RepaintTiming;
    RTS_UI32 Closing;            // the client id turned out invalid
    RTS_UI32 StopDeferredLogged; // a stop waits for a delayed action to return (logged once)
    RTS_UI32 EditResultPending;  // an edit result was posted and the control not yet closed
    RTS_I32 KeyRangeCount;
    TargetVisuKeyRange* KeyRanges;
    RTS_UI32 ShowAtFirstPaint;   // the main window is shown at the first buffer with commands
    RTS_I32 PreviousEventType;
    RTS_HANDLE StreamFile;       // a file streamed to the client, -1 none
    void* StreamHeader;          // the first chunk of a streaming, owned
    RTS_UI8 StreamHeaderPending;
    void* pInstance;             // the instance record (TargetVisuInstance) the window belongs to
    // Rectangles shown at the end of an execution.
    RTS_I32 InvalidRectCount;
    SysGraphicRect InvalidRects[TARGETVISU_MAX_INVALID_RECTS];
};

// A record without layers, clipping or actions, for an instance of these options and
// anti-aliasing mode; allocates the layer table (ERR_NO_MEMORY when it cannot).
RTS_RESULT TargetVisuInstanceDataInit(TargetVisuInstanceData* pData, RTS_UI32 ulOptions, RTS_UI32 ulAntiAliasingMode);
// Frees what the record owns: the layers and their buffers, the fonts (through a context still
// alive), a scheduled action. The image cache stays (the window's teardown destroys it).
void TargetVisuInstanceDataRelease(TargetVisuInstanceData* pData, SysGraphicDeviceContext hAnyContext);

inline TargetVisuInstanceData* TargetVisuDataOf(SysWindowClient* pClient) {
    return pClient != nullptr ? static_cast<TargetVisuInstanceData*>(pClient->pInstanceData) : nullptr;
}
