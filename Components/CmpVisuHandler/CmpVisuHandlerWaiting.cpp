// The waiting order of an application's visualisation places. A caller (a channel, a page of the
// web visualisation) whose client the application refused for want of a place tries again now and
// then with a new client; between two tries it has none, and a place that frees meanwhile would go
// to whoever registers next. So the callers that were refused keep a place in this order, a ticket
// drawn at their first refusal, and a client of a caller that stands behind one that is between
// two tries is refused. A caller that has not come back for a while has given up and loses its
// place.
//
// One address must not hold the order: it waits with a few tickets at most, and where callers
// stand is decided first by the places their address holds already (the clients of the callers
// the code took over), then by their tickets (see the client registry).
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

bool SamePartyAs(const WaitingPlace& place, RTS_UI32 waiter, RTS_UI32 address) {
    return SameParty(place.waiter, place.address, waiter, address);
}

RTS_UI32 TicketsOf(const WaitingOrder& order, RTS_UI32 waiter, RTS_UI32 address) {
    RTS_UI32 n = 0;
    for (RTS_UI32 i = 0; i < order.count; ++i) n += SamePartyAs(order.places[i], waiter, address) ? 1 : 0;
    return n;
}

// The full order makes room for a new address: the address with the most tickets gives up its
// newest, when it holds two at least. False when none does.
bool MakeRoom(WaitingOrder& order) {
    RTS_UI32 most = 0;
    RTS_UI32 busiest = 0;
    for (RTS_UI32 i = 0; i < order.count; ++i) {
        const RTS_UI32 n = TicketsOf(order, order.places[i].waiter, order.places[i].address);
        if (n > most) {
            most = n;
            busiest = i;
        }
    }
    if (most < 2) return false;
    const WaitingPlace& party = order.places[busiest];
    RTS_UI32 newest = busiest;
    for (RTS_UI32 i = 0; i < order.count; ++i) {
        if (SamePartyAs(order.places[i], party.waiter, party.address) && order.places[i].ticket > order.places[newest].ticket) {
            newest = i;
        }
    }
    RemoveAt(order, newest);
    return true;
}

}  // namespace

bool SameParty(RTS_UI32 waiter, RTS_UI32 address, RTS_UI32 otherWaiter, RTS_UI32 otherAddress) {
    if (address != 0 || otherAddress != 0) return address == otherAddress;
    return waiter == otherWaiter;
}

RTS_UI64 TicketOf(WaitingOrder& order, RTS_UI32 waiter, RTS_UI32 now) {
    WaitingPlace* pPlace = waiter != VISH_NO_WAITER ? PlaceOf(order, waiter) : nullptr;
    if (pPlace == nullptr) return kNoTicket;
    pPlace->seenMs = now;
    return pPlace->ticket;
}

RTS_UI64 PeekTicket(const WaitingOrder& order, RTS_UI32 waiter) {
    for (RTS_UI32 i = 0; i < order.count; ++i) {
        if (order.places[i].waiter == waiter) return order.places[i].ticket;
    }
    return kNoTicket;
}

void NoteRefused(WaitingOrder& order, RTS_UI32 waiter, RTS_UI32 address, RTS_UI32 now) {
    if (waiter == VISH_NO_WAITER) return;
    if (WaitingPlace* pPlace = PlaceOf(order, waiter)) {
        pPlace->seenMs = now;
        return;
    }
    if (TicketsOf(order, waiter, address) >= kTicketsPerAddress) return;
    if (order.count == kWaitingPlaces && !MakeRoom(order)) return;
    order.places[order.count++] = WaitingPlace{waiter, address, ++order.lastTicket, now};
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

}  // namespace vish
