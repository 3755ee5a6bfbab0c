// Touch input of an instance: the touch slot, the table of active contacts, the queue that holds
// input back while a local manipulation suppresses painting, the begin decision of a touch
// sequence and the touch rectangles the client defines.
#pragma once

#include "CmpTargetVisuPaint.h"

#include <deque>
#include <vector>

inline constexpr RTS_UI32 TARGETVISU_TOUCH_CONTACTS = 5;
// Bounds of what a client or a long suppression can make an instance keep.
inline constexpr size_t TARGETVISU_MAX_TOUCH_RECTANGLES = 1024;
inline constexpr size_t TARGETVISU_MAX_QUEUED_TOUCH_INPUTS = 256;

inline constexpr RTS_I32 TARGETVISU_EVENT_PAN_END = 2050;
inline constexpr RTS_I32 TARGETVISU_EVENT_FLICK = 2051;
inline constexpr RTS_I32 TARGETVISU_EVENT_APPLICATION_CONTACTS = 2052;
inline constexpr RTS_I32 TARGETVISU_EVENT_APPLICATION_CONTACTS_MOVED = 2053;
inline constexpr RTS_I32 TARGETVISU_EVENT_RAW_CONTACTS = 2054;
inline constexpr RTS_I32 TARGETVISU_EVENT_RAW_CONTACTS_MOVED = 2055;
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

// Gesture thresholds, section [CmpTargetVisu].
inline constexpr const char* TARGETVISU_KEY_CLICK_DISTANCE_SQUARE = "GesturesPanClickThresholdDistSquare";
inline constexpr const char* TARGETVISU_KEY_FLICK_WAIT_TIME = "GesturesPanFlickThresholdWaitTime";
inline constexpr const char* TARGETVISU_KEY_FLICK_VELOCITY = "GesturesFlickPanThresholdVelocity";
inline constexpr RTS_I32 TARGETVISU_DEFAULT_CLICK_DISTANCE_SQUARE = 10;
inline constexpr RTS_I32 TARGETVISU_DEFAULT_FLICK_WAIT_TIME = 40;
inline constexpr RTS_I32 TARGETVISU_DEFAULT_FLICK_VELOCITY = 1000;

// Phases of a gesture.
inline constexpr RTS_UI32 GESTURE_PHASE_NONE = 0;
inline constexpr RTS_UI32 GESTURE_PHASE_UNDECIDED = 5;
inline constexpr RTS_UI32 GESTURE_PHASE_BEGIN = 10;
inline constexpr RTS_UI32 GESTURE_PHASE_UPDATE = 11;
inline constexpr RTS_UI32 GESTURE_PHASE_CANCELLED = 12;
inline constexpr RTS_UI32 GESTURE_PHASE_END = 13;

// Kinds of a gesture record.
inline constexpr RTS_UI32 GESTURE_KIND_PAN = 0;
inline constexpr RTS_UI32 GESTURE_KIND_FLICK = 2;
inline constexpr RTS_UI32 GESTURE_KIND_APPLICATION = 3;
inline constexpr RTS_UI32 GESTURE_KIND_RAW = 4;

// States of a reported contact.
inline constexpr RTS_UI32 GESTURE_CONTACT_PRESSED = 1;
inline constexpr RTS_UI32 GESTURE_CONTACT_MOVED = 2;
inline constexpr RTS_UI32 GESTURE_CONTACT_RELEASED = 3;

struct GestureContact {
    RTS_I32 X;
    RTS_I32 Y;
    RTS_UI32 State;
    RTS_UI32 Primary;  // bit 0: pressed first in a tap; bit 1: the tracked primary contact
    RTS_UI32 Id;       // low 16 bits
};

// What a report carries; compared byte for byte, so it has no padding and is always zeroed
// before it is filled.
struct GestureRecord {
    RTS_UI32 Kind;
    // Pan.
    RTS_I32 StartX, StartY;
    RTS_I32 DisplacementX, DisplacementY;
    RTS_UI32 LastSampleTime;
    RTS_UI32 SampleIndex;
    RTS_I32 VelocityX[4];
    RTS_I32 VelocityY[4];
    // Flick.
    RTS_I32 ReferenceX, ReferenceY;
    RTS_I32 ReferenceDisplacementX, ReferenceDisplacementY;
    RTS_I32 Speed;
    // Contacts.
    RTS_UI32 Changed;
    GestureContact Contacts[5];
    RTS_UI32 ContactCount;
    RTS_UI32 Reserved;
    TouchRectangle* Rectangle;
};
static_assert(sizeof(GestureRecord) == 48 * 4 + sizeof(void*));

struct SingleContactTrack {
    RTS_UI32 StartTime;
    RTS_I32 StartX, StartY;
    RTS_I32 DisplacementX, DisplacementY;
    RTS_UI32 LastSampleTime;
    RTS_UI32 SampleIndex;
    RTS_I32 VelocityX[4];
    RTS_I32 VelocityY[4];
    RTS_I32 ReferenceX, ReferenceY;
    RTS_I32 ReferenceDisplacementX, ReferenceDisplacementY;
    RTS_I32 Speed;
    RTS_UI32 Allowed;  // 1 pan, 4 flick, 5 both; 0 once decided
    RTS_I32 InitialX, InitialY;
    RTS_UI32 OutputKind;
};

struct GestureSequence {
    RTS_UI32 Phase;
    GestureRecord Record;
    RTS_UI32 IdCount;
    RTS_UI32 Ids[5];
    RTS_UI32 PrimaryTracking;
    RTS_UI32 PrimaryId;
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
    // Oldest first; the hit tests walk from the back, so the rectangle defined last wins. A
    // deque, so that adding one leaves the others where gestures point at them.
    std::deque<TouchRectangle> Rectangles;
    RTS_UI32 RectanglesDroppedLogged;  // one log line per paint buffer
    TouchContactSlot Contacts[TARGETVISU_TOUCH_CONTACTS];
    std::vector<SysWindowTouchEvent> InputQueue;  // oldest first
    RTS_UI32 QueueDroppedLogged;  // one log line per touch sequence
    RTS_UI32 DrainingQueue;
    GestureBeginInfo BeginInfo;
    // Gesture recognition: slot n serves inputs of n + 1 contacts; only slot 0 recognises.
    RTS_UI32 SlotPhase[TARGETVISU_TOUCH_CONTACTS];
    SingleContactTrack Track;
    GestureSequence Sequence;
    RTS_UI32 DeferredPhase;
    GestureRecord Deferred;
    RTS_I32 ClickDistanceSquare;
    RTS_I32 FlickWaitTime;
    RTS_I32 FlickVelocityThreshold;
    TouchRectangle* InertiaRectangle;  // the rectangle whose inertia runs; null none
    // The window-copy feedback of a pan without the client's layers: the copy of the window
    // and the hatching drawn where the moved copy uncovers the rectangle. Made once, at the
    // first touch input; not tried again when it failed.
    RTS_UI32 FeedbackCreated;
    SysGraphicDeviceContext FeedbackContext = RTS_INVALID_HANDLE;
    SysGraphicBrush PatternBrush = RTS_INVALID_HANDLE;
    SysGraphicBrush BackgroundBrush = RTS_INVALID_HANDLE;
    SysGraphicPen FramePen = RTS_INVALID_HANDLE;
    RTS_UI32 DelayedGestureEventPending;
    VisuEvent DelayedGestureEvent;
    // Set while the instance releases its touch handling: the events of that go out as plain
    // posts, since no buffer of the application may run on an instance being torn down.
    RTS_UI32 Releasing;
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

// One recognition step: 1 when the input was taken, 0 when it was refused.
RTS_I32 GestureRecognitionStep(SysWindowClient* pClient, TargetVisuTouchState* pState, SysWindowTouchEvent* pEvent);
// Reads the thresholds and puts the recognisers at rest.
void GestureManagerInit(TargetVisuTouchState* pState);
// Keeps the contacts table in step with the input (the input keeps all its contacts).
void TouchTrackContacts(TargetVisuTouchState* pState, SysWindowTouchEvent* pEvent);
// The local pan of the rectangle under a pan record's start (1 cancels the gesture).
RTS_I32 TouchLocalPan(SysWindowClient* pClient, RTS_UI32 ulPhase, GestureRecord* pRecord);

GestureBeginInfo TouchBeginDecision(SysWindowClient* pClient, const SysWindowTouchEvent* pEvent);
void TouchPostDown(SysWindowClient* pClient, SysGraphicPoint point);
void TouchPostUp(SysWindowClient* pClient, SysGraphicPoint point);

// Posts a gesture event (with a paint request under instance option 0x1); one that cannot be
// posted is kept for the next update tick when it may be delayed (flick, end of a pan), else
// dropped.
void TargetVisuPostGestureEvent(SysWindowClient* pClient, VisuEvent* pEvent, RTS_I32 bMayDelay);
// Stops the coasting rectangle of the instance, or this one: posts 2050 and 4098.
void TouchStopInertia(SysWindowClient* pClient);
void TouchRectangleStopInertia(TouchRectangle* pRect);
// The end of the rectangle's pan for the application (2050): its id, where the pan started and the
// scroll offset it left.
void TouchPostPanEnd(SysWindowClient* pClient, const TouchRectangle& rect);
// Draws the rectangle's content from its layer slots, shifted by its scroll offset.
void TouchRectDrawLayers(SysWindowClient* pClient, TouchRectangle* pRect);
// The feedback graphics of the window-copy pan, made for the main window; FeedbackContext stays
// invalid when they cannot be made (logged). Release frees what exists.
void TouchFeedbackCreate(TargetVisuTouchState* pState, RTS_HANDLE hMainWindow);
void TouchFeedbackRelease(TargetVisuTouchState* pState);
// One 40 ms step of a coasting rectangle.
void TouchInertiaTick(TouchRectangle* pRect);

// Where the touch events go; VishPostEvent unless a test put an observer in.
typedef RTS_RESULT (*PFTARGETVISUTOUCHPOST)(VisuEvent* pEvent);
void TargetVisuTouchSetPoster(PFTARGETVISUTOUCHPOST pfPost);
RTS_RESULT TargetVisuTouchPost(VisuEvent* pEvent);
// Where gesture events go with a paint request (instance option 0x1); VishGetPaintData unless a
// test put an observer in.
typedef RTS_RESULT (*PFTARGETVISUTOUCHPAINTREQUEST)(VisuEvent* pEvent, VisuPaintBuffer** ppBuffer);
void TargetVisuTouchSetPaintRequester(PFTARGETVISUTOUCHPAINTREQUEST pfRequest);
RTS_RESULT TargetVisuTouchRequestPaint(VisuEvent* pEvent, VisuPaintBuffer** ppBuffer);
