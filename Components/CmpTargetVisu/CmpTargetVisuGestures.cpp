// Gesture recognition: touch inputs grouped into sequences, a single contact recognised as a pan
// or a flick where the touch rectangles allow it, everything else reported as raw contacts, and
// the reports dispatched to the local pan or to the application as events.
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuTouch.h"
#include "CmpVisuHandlerItf.h"

#include <cmath>
#include <cstring>

namespace {

// The value starts as the default, so a lookup that leaves it unwritten still yields the default.
RTS_I32 IntSetting(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    SettgGetIntValue(TARGETVISU_SETTINGS_SECTION, pszKey, &value, iDefault, 0);
    return value;
}

// True for an input without points; GestureRecognitionStep turns such inputs away beforehand.
bool AllHave(const SysWindowTouchEvent& input, RTS_UI32 action) {
    for (RTS_UI32 i = 0; i < input.ulPoints; ++i) {
        if ((input.points[i].ulAction & action) == 0) return false;
    }
    return true;
}

bool AnyHas(const SysWindowTouchEvent& input, RTS_UI32 action) {
    for (RTS_UI32 i = 0; i < input.ulPoints; ++i) {
        if ((input.points[i].ulAction & action) != 0) return true;
    }
    return false;
}

// Narrows to the 16-bit coordinates that points and events carry. Values outside -32768 to 32767
// do not survive.
SysGraphicPoint Point(RTS_I32 x, RTS_I32 y) { return SysGraphicPoint{static_cast<RTS_I16>(x), static_cast<RTS_I16>(y)}; }

RTS_UI32 Packed(RTS_I32 x, RTS_I32 y) { return TargetVisuPackPoint(Point(x, y)); }

// Clears the bytes between the fields too, which matters because Report compares whole records
// with memcmp.
void ZeroRecord(GestureRecord* pRecord) { memset(pRecord, 0, sizeof(*pRecord)); }

void ClearSequence(TargetVisuTouchState* pState) { memset(&pState->Sequence, 0, sizeof(pState->Sequence)); }

// Writes every slot, clearing those beyond the input's contacts, so nothing is left from an
// earlier input. Release is tested before press and wins if a point carries both. Primary comes
// out as 0, and Report marks the tracked contact again. Changed is only ever set here, so clearing
// it is up to the caller.
void FillContacts(GestureRecord* pRecord, const SysWindowTouchEvent& input) {
    pRecord->ContactCount = input.ulPoints;
    for (RTS_UI32 i = 0; i < TARGETVISU_TOUCH_CONTACTS; ++i) {
        GestureContact& contact = pRecord->Contacts[i];
        contact = GestureContact{};
        if (i >= input.ulPoints) continue;
        const SysWindowTouchPoint& point = input.points[i];
        contact.X = point.x;
        contact.Y = point.y;
        contact.Id = point.ulId & 0xFFFF;
        if ((point.ulAction & SYSWINDOW_TOUCH_RELEASED) != 0) {
            contact.State = GESTURE_CONTACT_RELEASED;
            pRecord->Changed = 1;
        } else if ((point.ulAction & SYSWINDOW_TOUCH_PRESSED) != 0) {
            contact.State = GESTURE_CONTACT_PRESSED;
            pRecord->Changed = 1;
        } else {
            contact.State = GESTURE_CONTACT_MOVED;
        }
    }
}

bool Contains(const TouchRectangle& r, RTS_I32 x, RTS_I32 y) {
    // All four edges belong to the rectangle: one from 0 to 99 holds both 0 and 99.
    return r.Rect.left <= x && x <= r.Rect.right && r.Rect.top <= y && y <= r.Rect.bottom;
}

// The newest rectangle with the kind's flag that holds the gesture; null none.
TouchRectangle* FindRectangle(TargetVisuTouchState* pState, const GestureRecord& record) {
    const RTS_UI32 flag = record.Kind == GESTURE_KIND_FLICK ? TARGETVISU_TOUCH_FLICK : TARGETVISU_TOUCH_APPLICATION;
    for (auto it = pState->Rectangles.rbegin(); it != pState->Rectangles.rend(); ++it) {
        if ((it->Flags & flag) == 0) continue;
        bool inside = true;
        // A flick is judged by its reference point alone, wherever it has moved since. Application
        // contacts must all lie in the same rectangle: two fingers on two different rectangles
        // find neither.
        if (record.Kind == GESTURE_KIND_FLICK) {
            inside = Contains(*it, record.ReferenceX, record.ReferenceY);
        } else {
            for (RTS_UI32 i = 0; inside && i < record.ContactCount && i < TARGETVISU_TOUCH_CONTACTS; ++i) {
                inside = Contains(*it, record.Contacts[i].X, record.Contacts[i].Y);
            }
        }
        // The pointer leads into the state's own list, so it holds only as long as that entry
        // stays in place.
        if (inside) return &*it;
    }
    return nullptr;
}

// Sends the event with a paint request when the instance asks for it (the buffer that comes back
// is executed at once), else posts it. The extension stays the caller's unless the result is 0.
RTS_RESULT SendGestureEvent(SysWindowClient* pClient, VisuEvent* pEvent) {
    const TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    // While Releasing is set the event is posted instead of sent, so no paint buffer comes back to
    // be executed.
    const bool releasing = pData != nullptr && pData->Touch != nullptr && pData->Touch->Releasing != 0;
    if (pData != nullptr && (pData->Options & TARGETVISU_OPTION_HONOUR_BYTE_ORDER) != 0 && !releasing) {
        VisuPaintBuffer* pBuffer = nullptr;
        const RTS_RESULT result = TargetVisuTouchRequestPaint(pEvent, &pBuffer);
        // Sent while a buffer runs (its touch rectangles stopped a coasting one): what comes back
        // is that buffer, which must not run inside itself.
        if ((result == ERR_OK || result == ERR_NO_BUFFER) && pBuffer != nullptr && pData->PaintRunning == 0) {
            ExecutePaintCommands(pClient, pBuffer);
        }
        // 6 is the application's full event queue: the event was not queued, and waits for a
        // retry or is dropped like a post that failed.
        return result;
    }
    return TargetVisuTouchPost(pEvent);
}

void PostContacts(SysWindowClient* pClient, const GestureRecord& record) {
    // The count has to fit the 8 bits it gets in Param2.
    if (record.ContactCount > 255) return;
    VisuEvent event;
    const bool application = record.Kind == GESTURE_KIND_APPLICATION;
    bool allMoved = true;
    for (RTS_UI32 i = 0; i < record.ContactCount && i < TARGETVISU_TOUCH_CONTACTS; ++i) {
        allMoved = allMoved && record.Contacts[i].State == GESTURE_CONTACT_MOVED;
    }
    RTS_I32 type = application ? TARGETVISU_EVENT_APPLICATION_CONTACTS : TARGETVISU_EVENT_RAW_CONTACTS;
    // The number after each base type stands for pure movement. One moved and one released contact
    // keep the base type; two moved ones get the next.
    if (allMoved) ++type;
    TargetVisuInitEvent(&event, pClient, type);
    event.Param1 = application && record.Rectangle != nullptr ? record.Rectangle->Id : 0;
    event.Param2 = record.ContactCount & 0xFF;
    // Param2 keeps the full count, while the extension holds at most TARGETVISU_TOUCH_CONTACTS
    // entries of two words each.
    const RTS_UI32 count = record.ContactCount < TARGETVISU_TOUCH_CONTACTS ? record.ContactCount : TARGETVISU_TOUCH_CONTACTS;
    if (count > 0) {
        auto* words = static_cast<RTS_UI32*>(TargetVisuAllocEventExtension(&event, 8 * count));
        if (words == nullptr) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 17, 22, "Could not allocate memory for IEC-Touch Event");
            return;
        }
        for (RTS_UI32 i = 0; i < count; ++i) {
            const GestureContact& c = record.Contacts[i];
            words[2 * i] = Packed(c.X, c.Y);
            // State in bits 0 to 7, the tracked primary contact in bit 8, the id in bits 16 to 31:
            // a primary contact with id 5 gives 0x00050100 plus its state. The tap mark, Primary
            // bit 0x1, is not sent.
            words[2 * i + 1] = (c.State & 0xFF) | ((c.Primary & 0x2) != 0 ? 0x100u : 0u) | ((c.Id & 0xFFFF) << 16);
        }
    }
    // Contacts go out directly and not through TargetVisuPostGestureEvent, so a failed event is
    // dropped and not kept for a retry. Its extension is still owned here and has to be freed.
    const RTS_RESULT result = SendGestureEvent(pClient, &event);
    if (result != ERR_OK) {
        TargetVisuFreeEventExtension(&event);
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_DEBUG, result, 0, "Posting Gesture event failed. Discarded");
    }
}

void PostFlick(SysWindowClient* pClient, const GestureRecord& record) {
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, TARGETVISU_EVENT_FLICK);
    event.Param1 = record.Rectangle != nullptr ? record.Rectangle->Id : 0;
    auto* words = static_cast<RTS_UI32*>(TargetVisuAllocEventExtension(&event, 12));
    if (words == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 17, 22, "Could not allocate memory for Pan Event");
        return;
    }
    words[0] = Packed(record.ReferenceX, record.ReferenceY);
    words[1] = Packed(record.ReferenceDisplacementX, record.ReferenceDisplacementY);
    words[2] = static_cast<RTS_UI32>(record.Speed);
    // May be delayed, because a flick is sent just once, when it ends or is cancelled, and no
    // later report would make up for it.
    TargetVisuPostGestureEvent(pClient, &event, 1);
}

// Returns 1 only when a gesture begins where no rectangle takes it; Report then cancels the
// sequence. The rectangle is looked up at the begin alone and kept in the record, so moving out of
// it later does not change the receiver.
RTS_I32 ToApplication(SysWindowClient* pClient, TargetVisuTouchState* pState, RTS_UI32 phase, GestureRecord* pRecord) {
    if (phase == GESTURE_PHASE_BEGIN) {
        if (pRecord->Kind != GESTURE_KIND_RAW) {
            pRecord->Rectangle = FindRectangle(pState, *pRecord);
            if (pRecord->Rectangle == nullptr) return 1;
        }
        // A flick stays silent at its begin, since its displacement and speed are final only when
        // it ends.
        if (pRecord->Kind != GESTURE_KIND_FLICK) PostContacts(pClient, *pRecord);
        return 0;
    }
    // After a refused begin the rectangle is null, so the cancellation that Report sends next
    // posts nothing for a flick or application contacts.
    const bool target = pRecord->Rectangle != nullptr || pRecord->Kind == GESTURE_KIND_RAW;
    const bool now = pRecord->Kind != GESTURE_KIND_FLICK || phase == GESTURE_PHASE_CANCELLED || phase == GESTURE_PHASE_END;
    if (target && now) {
        if (pRecord->Kind == GESTURE_KIND_FLICK) {
            PostFlick(pClient, *pRecord);
        } else {
            PostContacts(pClient, *pRecord);
        }
    }
    return 0;
}

// The record passed in is the one kept in the sequence, so a rectangle entered at the begin is
// still there for later phases. A result of 1 makes Report cancel.
RTS_I32 Dispatch(SysWindowClient* pClient, TargetVisuTouchState* pState, RTS_UI32 phase, GestureRecord* pRecord) {
    if (phase < GESTURE_PHASE_BEGIN || phase > GESTURE_PHASE_END) return 0;
    switch (pRecord->Kind) {
        case GESTURE_KIND_PAN:
            return TouchLocalPan(pClient, phase, pRecord);
        case GESTURE_KIND_FLICK:
        case GESTURE_KIND_APPLICATION:
        case GESTURE_KIND_RAW:
            return ToApplication(pClient, pState, phase, pRecord);
        default:
            return 0;
    }
}

// Keeps the full ids for BeginsSequence to compare with the next input; the records hold only
// their low 16 bits.
void StoreIds(TargetVisuTouchState* pState, const SysWindowTouchEvent& input) {
    pState->Sequence.IdCount = input.ulPoints;
    for (RTS_UI32 i = 0; i < TARGETVISU_TOUCH_CONTACTS; ++i) pState->Sequence.Ids[i] = i < input.ulPoints ? input.points[i].ulId : 0;
}

// Passes a phase on to its receiver and keeps the record as the sequence's last one. After a
// cancellation nothing more is dispatched until the sequence ends or a new one begins. pRecord
// must not be seq.Record itself, which is overwritten here.
void Report(SysWindowClient* pClient, TargetVisuTouchState* pState, RTS_UI32 phase, GestureRecord* pRecord,
            const SysWindowTouchEvent& input) {
    GestureSequence& seq = pState->Sequence;
    const bool repeated = phase == seq.Phase && memcmp(pRecord, &seq.Record, sizeof(GestureRecord)) == 0;
    if (seq.Phase != GESTURE_PHASE_CANCELLED && !repeated) {
        // The rectangle belongs to the sequence and not to the single input. Records built from an
        // input carry none, so it is saved across the copy and put back before the dispatch.
        TouchRectangle* pKept = seq.Record.Rectangle;
        if (phase == GESTURE_PHASE_BEGIN && pRecord->Kind == GESTURE_KIND_RAW) {
            bool tapped = false;
            for (RTS_UI32 i = 0; i < TARGETVISU_TOUCH_CONTACTS; ++i) tapped = tapped || (pRecord->Contacts[i].Primary & 0x1) != 0;
            // Tracking starts with a raw begin and takes the first contact just pressed. A tap's
            // late begin carries the mark 0x1 and starts no tracking, so its contacts go out
            // without the primary bit.
            if (!tapped) {
                for (RTS_UI32 i = 0; i < pRecord->ContactCount && i < TARGETVISU_TOUCH_CONTACTS; ++i) {
                    if (pRecord->Contacts[i].State == GESTURE_CONTACT_PRESSED) {
                        seq.PrimaryTracking = 1;
                        seq.PrimaryId = pRecord->Contacts[i].Id;
                        break;
                    }
                }
            }
        }
        // The mark has to be set again for each report, as FillContacts clears it. Once the
        // tracked contact is gone no other takes its place.
        if (seq.PrimaryTracking != 0) {
            for (RTS_UI32 i = 0; i < pRecord->ContactCount && i < TARGETVISU_TOUCH_CONTACTS; ++i) {
                if (pRecord->Contacts[i].Id == seq.PrimaryId) {
                    pRecord->Contacts[i].Primary |= 0x2;
                    break;
                }
            }
        }
        memcpy(&seq.Record, pRecord, sizeof(GestureRecord));
        seq.Phase = phase;
        seq.Record.Rectangle = pKept;
        // A refused begin is answered with a cancellation at once. The phase then stays cancelled,
        // which makes the test above swallow the rest of the touch.
        if (Dispatch(pClient, pState, phase, &seq.Record) == 1) {
            Dispatch(pClient, pState, GESTURE_PHASE_CANCELLED, &seq.Record);
            seq.Phase = GESTURE_PHASE_CANCELLED;
        }
        if (phase != GESTURE_PHASE_END) StoreIds(pState, input);
    }
    // Stands outside the test, so a cancelled sequence is cleared at its end as well and the next
    // input can begin a new one.
    if (phase == GESTURE_PHASE_END) ClearSequence(pState);
}

// Average speed since the press, pixels per second.
RTS_I32 AverageSpeed(const SingleContactTrack& t, RTS_I32 x, RTS_I32 y, RTS_UI32 now) {
    float elapsed = static_cast<float>(now - t.StartTime);
    // Press and sample with the same time stamp count as 10 ms apart, which avoids a division by
    // zero: 30 pixels then give 3000 pixels per second.
    if (elapsed < 1e-6f) elapsed = 10.0f;
    // The straight line from the press, not the path travelled, so a finger that returns to its
    // start counts as slow.
    const float distance = std::hypot(static_cast<float>(x - t.ReferenceX), static_cast<float>(y - t.ReferenceY));
    return static_cast<RTS_I32>(distance / elapsed * 1000.0f);
}

// Must run at most once for an input, since each call takes up a velocity slot. While the kind is
// still open, which Allowed shows, it keeps the figures for both pan and flick; afterwards only
// those of the chosen kind.
void UpdateTrack(TargetVisuTouchState* pState, const SysWindowTouchEvent& input) {
    SingleContactTrack& t = pState->Track;
    const RTS_I32 x = input.points[0].x;
    const RTS_I32 y = input.points[0].y;
    const RTS_UI32 now = input.ulTimeStamp;
    if (t.OutputKind == GESTURE_KIND_PAN || t.Allowed != 0) {
        const RTS_I32 nx = x - t.StartX, ny = y - t.StartY;
        // The stored displacement is still that of the previous sample, so the difference is the
        // movement since then.
        const RTS_I32 dx = nx - t.DisplacementX, dy = ny - t.DisplacementY;
        t.DisplacementX = nx;
        t.DisplacementY = ny;
        RTS_UI32 dt = now - t.LastSampleTime;
        if (dt == 0) dt = 1;
        const auto sdt = static_cast<RTS_I64>(dt);
        t.LastSampleTime = now;
        // Velocity in pixels per 40 ms: 30 pixels to the left in 20 ms give -30 * 40 / 20 = -60.
        // The signed 64-bit arithmetic keeps the minus sign, which a 32-bit division by the
        // unsigned dt would lose. Fractions are cut, so 1 pixel in 50 ms gives 0.
        t.VelocityX[t.SampleIndex] = static_cast<RTS_I32>(static_cast<RTS_I64>(dx) * 40 / sdt);
        t.VelocityY[t.SampleIndex] = static_cast<RTS_I32>(static_cast<RTS_I64>(dy) * 40 / sdt);
        // A ring of four samples; the index names the slot written next, which is the oldest once
        // the ring is full.
        t.SampleIndex = (t.SampleIndex + 1) % 4;
    }
    if (t.OutputKind == GESTURE_KIND_FLICK || t.Allowed != 0) {
        t.Speed = AverageSpeed(t, x, y, now);
        t.ReferenceDisplacementX = x - t.ReferenceX;
        t.ReferenceDisplacementY = y - t.ReferenceY;
    }
}

// The track is updated first, while Allowed still lets both kinds be measured. In the other order
// only the chosen kind, or an outdated one, would get its figures, and the begin record would miss
// the movement made so far.
void Decide(TargetVisuTouchState* pState, const SysWindowTouchEvent& input, RTS_UI32 kind) {
    UpdateTrack(pState, input);
    pState->Track.Allowed = 0;
    pState->Track.OutputKind = kind;
    pState->SlotPhase[0] = GESTURE_PHASE_BEGIN;
}

// Moves the one contact from no phase through undecided, begin and update to the end; where only
// raw contacts are wanted it begins at once. The phase lives in SlotPhase[0], so it lasts between
// inputs. The record is filled from the begin on; before that the caller gets it back empty.
RTS_UI32 RecogniseSingle(TargetVisuTouchState* pState, const SysWindowTouchEvent& input, GestureRecord* pRecord) {
    SingleContactTrack& t = pState->Track;
    RTS_UI32& phase = pState->SlotPhase[0];
    const GestureBeginInfo& begin = pState->BeginInfo;
    if (AnyHas(input, SYSWINDOW_TOUCH_RELEASED)) {
        if (phase == GESTURE_PHASE_UNDECIDED) {
            // A tap: its begin is reported late, at the press, as raw contacts.
            t.Allowed = 0;
            t.OutputKind = GESTURE_KIND_RAW;
            pState->DeferredPhase = GESTURE_PHASE_BEGIN;
            ZeroRecord(&pState->Deferred);
            pState->Deferred.Kind = GESTURE_KIND_RAW;
            pState->Deferred.ContactCount = 1;
            pState->Deferred.Changed = 1;
            // Built from the point of the press and not of the release, as the finger may have
            // moved in between. The 0x1 is the tap mark that Report looks for.
            pState->Deferred.Contacts[0] =
                GestureContact{t.InitialX, t.InitialY, GESTURE_CONTACT_PRESSED, 0x1, input.points[0].ulId & 0xFFFF};
        }
        // The release takes no sample of its own: the end of a pan or flick repeats the figures of
        // the last movement. Without a phase there is no gesture to end, and the caller reports
        // the release as plain contacts.
        if (phase != GESTURE_PHASE_NONE) phase = GESTURE_PHASE_END;
    } else if (phase == GESTURE_PHASE_NONE) {
        // The phase stays empty, so BeginsSequence holds for the next input and the decision is
        // asked for again.
        if (begin.Blocked != 0) return GESTURE_PHASE_NONE;
        if (begin.RawContacts == 0 && (begin.PanAllowed != 0 || begin.FlickAllowed != 0)) {
            // Bit 1 stands for pan and bit 4 for flick; 5 means both are possible and the movement
            // has to decide.
            t.Allowed = (begin.PanAllowed != 0 ? 1u : 0u) + (begin.FlickAllowed != 0 ? 4u : 0u);
            phase = GESTURE_PHASE_UNDECIDED;
        } else {
            t.Allowed = 0;
            t.OutputKind = GESTURE_KIND_RAW;
            phase = GESTURE_PHASE_BEGIN;
        }
        // LastSampleTime stays: the first sample measures from the previous track's last one.
        t.StartTime = input.ulTimeStamp;
        t.StartX = t.ReferenceX = t.InitialX = input.points[0].x;
        t.StartY = t.ReferenceY = t.InitialY = input.points[0].y;
        t.DisplacementX = t.DisplacementY = t.ReferenceDisplacementX = t.ReferenceDisplacementY = 0;
        t.SampleIndex = 0;
        // Slots without a sample yet read as standstill instead of carrying a velocity over from
        // the previous touch.
        memset(t.VelocityX, 0, sizeof(t.VelocityX));
        memset(t.VelocityY, 0, sizeof(t.VelocityY));
    } else if (phase == GESTURE_PHASE_UNDECIDED) {
        const float dx = static_cast<float>(input.points[0].x - t.InitialX);
        const float dy = static_cast<float>(input.points[0].y - t.InitialY);
        // The distance itself still counts as not moved. With a squared limit of 100, a movement
        // of 6 and 8 gives 100 and stays undecided, while 6 and 9 give 117 and go on to the
        // decision.
        if (dx * dx + dy * dy > static_cast<float>(pState->ClickDistanceSquare)) {
            if (t.Allowed == 1) {
                Decide(pState, input, GESTURE_KIND_PAN);
            } else if (t.Allowed == 4) {
                Decide(pState, input, GESTURE_KIND_FLICK);
            } else if (input.ulTimeStamp - t.StartTime > static_cast<RTS_UI32>(pState->FlickWaitTime)) {
                // Only the speed: the decision takes the track's one sample of this input.
                t.Speed = AverageSpeed(t, input.points[0].x, input.points[0].y, input.ulTimeStamp);
                // With both kinds allowed the choice waits until more than FlickWaitTime has
                // passed since the press. The threshold itself already counts as a flick.
                Decide(pState, input, t.Speed >= pState->FlickVelocityThreshold ? GESTURE_KIND_FLICK : GESTURE_KIND_PAN);
            }
        }
    } else {
        UpdateTrack(pState, input);
        phase = GESTURE_PHASE_UPDATE;
    }
    // Relies on the empty and undecided phases being numbered below the begin.
    if (phase >= GESTURE_PHASE_BEGIN) {
        pRecord->Kind = t.OutputKind;
        if (t.OutputKind == GESTURE_KIND_PAN) {
            pRecord->StartX = t.StartX;
            pRecord->StartY = t.StartY;
            pRecord->DisplacementX = t.DisplacementX;
            pRecord->DisplacementY = t.DisplacementY;
            pRecord->LastSampleTime = t.LastSampleTime;
            pRecord->SampleIndex = t.SampleIndex;
            memcpy(pRecord->VelocityX, t.VelocityX, sizeof(t.VelocityX));
            memcpy(pRecord->VelocityY, t.VelocityY, sizeof(t.VelocityY));
        } else if (t.OutputKind == GESTURE_KIND_FLICK) {
            pRecord->ReferenceX = t.ReferenceX;
            pRecord->ReferenceY = t.ReferenceY;
            pRecord->ReferenceDisplacementX = t.ReferenceDisplacementX;
            pRecord->ReferenceDisplacementY = t.ReferenceDisplacementY;
            pRecord->Speed = t.Speed;
        } else {
            FillContacts(pRecord, input);
        }
    }
    return phase;
}

// Contact sequences last while fingers come and go; only an input whose contacts are all just
// pressed starts anew. For the other kinds, a changed count or an unknown id is enough: a second
// finger during a pan gives 2 against a stored 1, so the pan ends and the contacts are reported
// raw, unless the new decision says otherwise.
bool BeginsSequence(const TargetVisuTouchState* pState, const SysWindowTouchEvent& input) {
    const GestureSequence& seq = pState->Sequence;
    if (seq.Phase == GESTURE_PHASE_NONE) return true;
    if (seq.Record.Kind == GESTURE_KIND_APPLICATION || seq.Record.Kind == GESTURE_KIND_RAW) {
        return AllHave(input, SYSWINDOW_TOUCH_PRESSED);
    }
    if (input.ulPoints != seq.IdCount) return true;
    for (RTS_UI32 i = 0; i < input.ulPoints; ++i) {
        bool known = false;
        for (RTS_UI32 j = 0; j < seq.IdCount && j < TARGETVISU_TOUCH_CONTACTS; ++j) known = known || seq.Ids[j] == input.points[i].ulId;
        if (!known) return true;
    }
    return false;
}

bool InertiaRuns(const TargetVisuTouchState* pState) { return pState->InertiaRectangle != nullptr; }

}  // namespace

// Resets the recognition and reads the three limits, which the steps then use without looking at
// the settings again. The touch rectangles, a delayed event and a coasting pan are left as they
// are.
void GestureManagerInit(TargetVisuTouchState* pState) {
    memset(pState->SlotPhase, 0, sizeof(pState->SlotPhase));
    memset(&pState->Track, 0, sizeof(pState->Track));
    ClearSequence(pState);
    pState->DeferredPhase = 0;
    ZeroRecord(&pState->Deferred);
    pState->ClickDistanceSquare = IntSetting(TARGETVISU_KEY_CLICK_DISTANCE_SQUARE, TARGETVISU_DEFAULT_CLICK_DISTANCE_SQUARE);
    pState->FlickWaitTime = IntSetting(TARGETVISU_KEY_FLICK_WAIT_TIME, TARGETVISU_DEFAULT_FLICK_WAIT_TIME);
    pState->FlickVelocityThreshold = IntSetting(TARGETVISU_KEY_FLICK_VELOCITY, TARGETVISU_DEFAULT_FLICK_VELOCITY);
}

// Handles one touch input: first the change from one sequence to the next, then the recogniser,
// then plain contacts for whatever it did not take. Returns 0 only for missing arguments or an
// unusable number of points; a blocked input also gives 1.
RTS_I32 GestureRecognitionStep(SysWindowClient* pClient, TargetVisuTouchState* pState, SysWindowTouchEvent* pEvent) {
    if (pClient == nullptr || pState == nullptr || pEvent == nullptr) return 0;
    if (pEvent->ulPoints < 1 || pEvent->ulPoints > TARGETVISU_TOUCH_CONTACTS) return 0;
    const SysWindowTouchEvent& input = *pEvent;
    // The input below refers to this same event, so anything this call changes in it is seen by
    // all later steps.
    TouchTrackContacts(pState, pEvent);
    const SysGraphicPoint first = Point(input.points[0].x, input.points[0].y);
    GestureSequence& seq = pState->Sequence;
    if (BeginsSequence(pState, input)) {
        pState->QueueDroppedLogged = 0;
        // Replaced before the old sequence is ended, so the rest of this step already follows the
        // new decision.
        pState->BeginInfo = TouchBeginDecision(pClient, pEvent);
        if (pState->BeginInfo.RawContacts == 0 && AllHave(input, SYSWINDOW_TOUCH_PRESSED)) {
            // Stopped before the touch-down goes out, because the touch-up that ends a coasting
            // pan belongs to the previous touch and has to come first.
            TouchStopInertia(pClient);
            TouchPostDown(pClient, first);
        }
        // The old sequence gets its end only if its begin was reported. An undecided one is
        // dropped silently, as its receiver never heard of it.
        if (seq.Phase == GESTURE_PHASE_BEGIN || seq.Phase == GESTURE_PHASE_UPDATE) {
            GestureRecord last;
            // A copy, because Report writes to seq.Record and clears it at the end.
            memcpy(&last, &seq.Record, sizeof(last));
            if (last.Kind == GESTURE_KIND_APPLICATION || last.Kind == GESTURE_KIND_RAW) FillContacts(&last, input);
            Report(pClient, pState, GESTURE_PHASE_END, &last, input);
        }
        ClearSequence(pState);
        // Puts the recogniser back to its first phase, so this very input starts the new gesture.
        memset(pState->SlotPhase, 0, sizeof(pState->SlotPhase));
        // Set after the clearing, which would wipe it. For the rest of the sequence this kind
        // keeps the inputs away from the recogniser.
        if (pState->BeginInfo.ApplicationContacts != 0) seq.Record.Kind = GESTURE_KIND_APPLICATION;
    }
    GestureRecord fresh;
    ZeroRecord(&fresh);
    if (seq.Record.Kind != GESTURE_KIND_APPLICATION) {
        // Only single contacts are recognised; the slots of more answer no gesture.
        const RTS_UI32 r = input.ulPoints == 1 ? RecogniseSingle(pState, input, &fresh) : GESTURE_PHASE_NONE;
        // Asked when the touch-up is due: the end of a pan starts its coasting, whose own end
        // posts the touch-up.
        const auto up = [&] {
            return !InertiaRuns(pState) && pState->BeginInfo.RawContacts == 0 && AllHave(input, SYSWINDOW_TOUCH_RELEASED);
        };
        if (r >= GESTURE_PHASE_BEGIN) {
            if (pState->DeferredPhase != 0) {
                // For a tap the touch-up precedes both reports, the late press and then the
                // release. In the other branch it follows the report, which may start a coasting
                // that holds it back.
                if (up()) TouchPostUp(pClient, first);
                GestureRecord deferred;
                memcpy(&deferred, &pState->Deferred, sizeof(deferred));
                const RTS_UI32 deferredPhase = pState->DeferredPhase;
                // Taken out of the state before anything is reported, so the late begin goes out
                // just once.
                pState->DeferredPhase = 0;
                ZeroRecord(&pState->Deferred);
                Report(pClient, pState, deferredPhase, &deferred, input);
                Report(pClient, pState, r, &fresh, input);
            } else {
                Report(pClient, pState, r, &fresh, input);
                if (up()) TouchPostUp(pClient, first);
            }
            return 1;
        }
        if (r == GESTURE_PHASE_UNDECIDED) {
            // Nothing is reported yet, but phase and ids are kept. Without them BeginsSequence
            // would take the next input for a new touch, and the distance from the press would
            // never build up.
            memcpy(&seq.Record, &fresh, sizeof(fresh));
            seq.Phase = GESTURE_PHASE_UNDECIDED;
            StoreIds(pState, input);
            return 1;
        }
    }
    // Reached by application contacts, by several contacts at once and by a single one the
    // recogniser gave no phase.
    if (pState->BeginInfo.Blocked == 0) {
        ZeroRecord(&fresh);
        FillContacts(&fresh, input);
        fresh.Kind = seq.Record.Kind == GESTURE_KIND_APPLICATION ? GESTURE_KIND_APPLICATION : GESTURE_KIND_RAW;
        RTS_UI32 phase = GESTURE_PHASE_BEGIN;
        // The sequence ends only when all contacts are released. One of two fingers lifted is an
        // update with Changed set. After a cancellation the phase stays at begin, which Report
        // does not dispatch.
        if (AllHave(input, SYSWINDOW_TOUCH_RELEASED)) {
            phase = GESTURE_PHASE_END;
        } else if (seq.Phase == GESTURE_PHASE_BEGIN || seq.Phase == GESTURE_PHASE_UPDATE) {
            phase = GESTURE_PHASE_UPDATE;
        }
        Report(pClient, pState, phase, &fresh, input);
    }
    return 1;
}

// Takes over the event's extension on every path: it is delivered, kept with the delayed event or
// freed. The caller must not free it afterwards.
void TargetVisuPostGestureEvent(SysWindowClient* pClient, VisuEvent* pEvent, RTS_I32 bMayDelay) {
    pEvent->byInput = 1;
    const RTS_RESULT result = SendGestureEvent(pClient, pEvent);
    if (result == ERR_OK) return;
    TargetVisuTouchState* pState = TargetVisuTouchStateOf(pClient);
    if (bMayDelay != 0 && pState != nullptr) {
        // There is room for one delayed event. A newer one replaces it, and the extension of the
        // older has to be freed first or its memory would be lost.
        if (pState->DelayedGestureEventPending != 0) TargetVisuFreeEventExtension(&pState->DelayedGestureEvent);
        // The copy takes the extension pointer along, so from here on the state owns that memory.
        pState->DelayedGestureEvent = *pEvent;
        pState->DelayedGestureEventPending = 1;
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_DEBUG, result, 0, "Posting Gesture event failed. Sending in a delayed way");
    } else {
        TargetVisuFreeEventExtension(pEvent);
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_DEBUG, result, 0, "Posting Gesture event failed. Discarded");
    }
}
