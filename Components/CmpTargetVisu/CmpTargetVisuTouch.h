// Touch input of an instance: the touch slot, the table of active contacts, the queue that holds
// input back while a local manipulation suppresses painting, the begin decision of a touch
// sequence and the touch rectangles the client defines.
#pragma once

#include "CmpTargetVisuPaint.h"

#include <vector>

inline constexpr RTS_UI32 TARGETVISU_TOUCH_CONTACTS = 5;
// Bounds of what a client or a long suppression can make an instance keep.
inline constexpr size_t TARGETVISU_MAX_TOUCH_RECTANGLES = 1024;
inline constexpr size_t TARGETVISU_MAX_QUEUED_TOUCH_INPUTS = 256;

inline constexpr RTS_I32 TARGETVISU_EVENT_TOUCH_DOWN = 4097;
inline constexpr RTS_I32 TARGETVISU_EVENT_TOUCH_UP = 4098;

// Flags of a touch rectangle.
inline constexpr RTS_UI32 TARGETVISU_TOUCH_PAN = 0x1;
inline constexpr RTS_UI32 TARGETVISU_TOUCH_SCALE = 0x2;
inline constexpr RTS_UI32 TARGETVISU_TOUCH_FLICK = 0x8;
inline constexpr RTS_UI32 TARGETVISU_TOUCH_APPLICATION = 0x10;
inline constexpr RTS_UI32 TARGETVISU_TOUCH_SCALE_LIMITS = 0x20;
inline constexpr RTS_UI32 TARGETVISU_TOUCH_SCROLL_LIMITS = 0x40;
inline constexpr RTS_UI32 TARGETVISU_TOUCH_RAW = 0x80;

struct TouchLayerSlot {
    RTS_UI32 Used;
    RTS_UI32 Layer;
    RTS_UI32 FixX;
    RTS_UI32 FixY;
    RTS_I16 X;
    RTS_I16 Y;
};

struct TouchRectangle {
    RTS_UI32 Id;
    SysGraphicRect Rect;  // inclusive corners
    RTS_REAL32 MinScale;
    RTS_REAL32 MaxScale;
    RTS_REAL32 Scale;
    SysGraphicPoint ZoomCentre;
    SysWindowClient* TimerClient;
    RTS_UI32 Timer;
    SysGraphicPoint Inertia;
    SysGraphicPoint ScrollMin;
    SysGraphicPoint ScrollMax;
    SysGraphicPoint PanStart;
    SysGraphicPoint PanOffset;
    RTS_I16 Margins[4];
    TouchLayerSlot LayerSlots[TARGETVISU_TOUCH_CONTACTS];
    RTS_UI32 Flags;
};

struct TouchContactSlot {
    RTS_I32 Id;
    RTS_I32 X;
    RTS_I32 Y;
    RTS_UI32 Active;
};

struct GestureBeginInfo {
    RTS_UI32 Blocked;
    RTS_UI32 PanAllowed;
    RTS_UI32 FlickAllowed;
    RTS_UI32 Reserved;
    RTS_UI32 RawContacts;
    RTS_UI32 ApplicationContacts;
};

// The touch state of an instance (TargetVisuInstanceData::Touch), made at the first use.
struct TargetVisuTouchState {
    // Oldest first; the hit tests walk from the back, so the rectangle defined last wins.
    std::vector<TouchRectangle> Rectangles;
    RTS_UI32 RectanglesDroppedLogged;  // one log line per paint buffer
    TouchContactSlot Contacts[TARGETVISU_TOUCH_CONTACTS];
    std::vector<SysWindowTouchEvent> InputQueue;  // oldest first
    RTS_UI32 QueueDroppedLogged;  // one log line per touch sequence
    RTS_UI32 DrainingQueue;
    RTS_UI32 InSequence;
    GestureBeginInfo BeginInfo;
    RTS_UI32 DelayedGestureEventPending;
    VisuEvent DelayedGestureEvent;
};

// The touch state of the instance, made when missing; null when there is no memory for it.
TargetVisuTouchState* TargetVisuTouchStateOf(SysWindowClient* pClient);
void TargetVisuTouchRelease(TargetVisuInstanceData* pData);

// The window layer's touch slot: 2 without client or input, 24 when the client or the instance
// does not take touch, 1 for an input of no or more than five contacts, else the result of
// recognising or queueing the input.
RTS_RESULT TargetVisuOnTouchMessage(SysWindowClient* pClient, SysWindowTouchEvent* pEvent);
// The first step of every update tick: works off held-back input and retries a delayed event.
void TargetVisuTouchUpkeep(SysWindowClient* pClient);

// Touch rectangles for the paint commands.
void TouchRectanglesClear(SysWindowClient* pClient);
// A new rectangle, met first by the hit tests; null when the bound is reached (logged once per
// paint buffer) or there is no memory.
TouchRectangle* TouchRectangleAdd(SysWindowClient* pClient);
// Resets the once-per-buffer log of dropped rectangles.
void TouchRectanglesBeginBuffer(SysWindowClient* pClient);

GestureBeginInfo TouchBeginDecision(SysWindowClient* pClient, const SysWindowTouchEvent* pEvent);
void TouchPostDown(SysWindowClient* pClient, SysGraphicPoint point);
void TouchPostUp(SysWindowClient* pClient, SysGraphicPoint point);

// Where the touch events go; VishPostEvent unless a test put an observer in.
typedef RTS_RESULT (*PFTARGETVISUTOUCHPOST)(VisuEvent* pEvent);
void TargetVisuTouchSetPoster(PFTARGETVISUTOUCHPOST pfPost);
