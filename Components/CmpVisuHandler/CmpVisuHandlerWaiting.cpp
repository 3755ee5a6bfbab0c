// The waiting order of an application's visualisation places. A caller (a channel, a page of the
// web visualisation) whose client the application refused tries again now and then with a new
// client; between two tries it has none, and a place that frees meanwhile would go to whoever
// registers next. So the callers that were refused keep a place in this order, a ticket drawn at
// their first refusal, and a client of a caller behind one that is between two tries is refused.
// A caller that has not come back for a while has given up and loses its place.
#include "CmpVisuHandlerInternal.h"

namespace vish {

namespace {

RTS_UI32 Age(RTS_UI32 then, RTS_UI32 now) { return now - then; }

WaitingPlace* PlaceOf(WaitingOrder& order, RTS_UI32 waiter) {
    for (RTS_UI32 i = 0; i < order.count; ++i) {
        if (order.places[i].waiter == waiter) return &order.places[i];
    }
    return nullptr;
}

void RemoveAt(WaitingOrder& order, RTS_UI32 index) { order.places[index] = order.places[--order.count]; }

}  // namespace

RTS_UI64 TicketOf(WaitingOrder& order, RTS_UI32 waiter, RTS_UI32 now) {
    WaitingPlace* pPlace = waiter != VISH_NO_WAITER ? PlaceOf(order, waiter) : nullptr;
    if (pPlace == nullptr) return kNoTicket;
    pPlace->seenMs = now;
    return pPlace->ticket;
}

void NoteRefused(WaitingOrder& order, RTS_UI32 waiter, RTS_UI32 now) {
    if (waiter == VISH_NO_WAITER) return;
    if (WaitingPlace* pPlace = PlaceOf(order, waiter)) {
        pPlace->seenMs = now;
        return;
    }
    if (order.count == kWaitingPlaces) {
        RTS_UI32 stalest = 0;
        for (RTS_UI32 i = 1; i < order.count; ++i) {
            if (Age(order.places[i].seenMs, now) > Age(order.places[stalest].seenMs, now)) stalest = i;
        }
        RemoveAt(order, stalest);
    }
    order.places[order.count++] = WaitingPlace{waiter, ++order.lastTicket, now};
}

void LeaveWaiting(WaitingOrder& order, RTS_UI32 waiter) {
    for (RTS_UI32 i = 0; i < order.count; ++i) {
        if (order.places[i].waiter == waiter) {
            RemoveAt(order, i);
            return;
        }
    }
}

void PruneWaiting(WaitingOrder& order, RTS_UI32 now, RTS_UI32 ulGraceMs) {
    for (RTS_UI32 i = 0; i < order.count;) {
        if (Age(order.places[i].seenMs, now) > ulGraceMs) {
            RemoveAt(order, i);
        } else {
            ++i;
        }
    }
}

bool WaitsInFront(const WaitingOrder& order, RTS_UI32 except, RTS_UI64 ticket) {
    for (RTS_UI32 i = 0; i < order.count; ++i) {
        if (order.places[i].waiter != except && order.places[i].ticket < ticket) return true;
    }
    return false;
}

}  // namespace vish
