// The pages of the web visualisation. A page names itself with a token of 128 random bits in the
// query of its requests and gets a record of its own: in channel mode the record holds the page's
// channel and device login, in direct mode an owner id of its own at the visualisation service
// group. Either way the page reaches only the clients it registered itself. Requests that name no
// page have no owner: the services that need one are refused to them.
//
// Records are few, and no client address keeps the others out: one address holds at most
// MaxPagesPerAddress of them. A page that asked nothing for PageTimeoutMs has gone: the next new
// page ends its record. A new page has no login yet, and a page that logged in never gives way to
// it: a further page of an address that holds its share takes one of its own records without a
// login, and when every record is taken, a new page takes a record without a login of the address
// that holds the most, provided that holds at least two more than the new page's address.
//
// In channel mode the channels are fewer still. An address opens the channels of its pages one at
// a time (a page waits while another of its address holds one without a login, but not for longer
// than PageTimeoutMs of that channel: a page that keeps asking without logging in gives way), a
// page's channel ends once the page has gone, and a page that finds no channel free gets one from
// another page that has not logged in: one that held its channel for PageTimeoutMs, else one of the
// address that holds the most page channels, when that holds at least two more than the page's own
// address. A new page has no login yet, so it never ends a logged-in page's channel: a page that
// keeps asking without logging in would end them one after the other. The channel server counts
// the page channels by their browsers' addresses and keeps one host from holding all of them.
#include "CmpWebServerHandlerV3Internal.h"

#include "CmpLogItf.h"
#include "CmpVisuServerItf.h"
#include "SysSemItf.h"
#include "SysTimeItf.h"

#include <arpa/inet.h>
#include <cstring>

namespace webvisu {

namespace {

// The refusal of a page for want of a record was logged; again only after one was free.
bool s_noRecordLogged = false;

RTS_UI32 Since(const Connection& c, RTS_UI32 now) { return now - c.ulLastRequestMs.load(); }

RTS_UI32 Stamp(RTS_UI32 now) { return now != 0 ? now : 1; }

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

bool HoldsLogin(const Connection& c) { return c.ulSession != 0; }

Connection* PagesBegin() { return &g.connections[1]; }
Connection* PagesEnd() { return &g.connections[kMaxConnections]; }

RTS_UI32 PagesOf(RTS_UI32 ulPeerIp) {
    RTS_UI32 n = 0;
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        if (c->used && c->ulPeerIp == ulPeerIp) ++n;
    }
    return n;
}

// Whether a gives way before b: one without a login before one with, then the one that asked
// nothing for the longest, then the older.
bool GoesBefore(const Connection& a, const Connection& b, RTS_UI32 now) {
    if (HoldsLogin(a) != HoldsLogin(b)) return !HoldsLogin(a);
    if (Since(a, now) != Since(b, now)) return Since(a, now) > Since(b, now);
    return static_cast<RTS_I32>(a.ulSerial - b.ulSerial) < 0;
}

// The record of the address that gives way first; null when the address holds none.
Connection* FirstToGo(RTS_UI32 ulPeerIp, RTS_UI32 now) {
    Connection* first = nullptr;
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        if (!c->used || c->ulPeerIp != ulPeerIp) continue;
        if (first == nullptr || GoesBefore(*c, *first, now)) first = c;
    }
    return first;
}

Connection* FreeRecord() {
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        if (!c->used) return c;
    }
    return nullptr;
}

}  // namespace

void AddressText(RTS_UI32 ulPeerIp, char (&text)[kPeerTextSize]) {
    static_assert(kPeerTextSize == INET_ADDRSTRLEN, "a dotted IPv4 address");
    in_addr address{};
    address.s_addr = ulPeerIp;
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) strcpy(text, "?");
}

namespace {

// A line a client can make the handler write again and again: the first of each address, then
// counted and summarised now and then.
void LogForAddress(RTS_UI32 ulPeerIp, const char* pszFormat, RTS_UI32 ulValue) {
    char address[INET_ADDRSTRLEN];
    AddressText(ulPeerIp, address);
    LogAddRepeating(STD_LOGGER, &ulPeerIp, sizeof(ulPeerIp), CMPID_CmpWebServerHandlerV3, LOG_INFO, ERR_OK,
                    kInfoPageGone, pszFormat, address, static_cast<unsigned>(ulValue));
}

// Pages that asked nothing for PageTimeoutMs have gone (a shown page asks several times a
// second): their records end, so that they serve the pages that come.
void EndSilentPages(RTS_UI32 now) {
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        if (!c->used || Since(*c, now) <= g.settings.pageTimeoutMs) continue;
        LogOfConnection(*c, LOG_INFO, ERR_OK, kInfoPageGone,
                        "Web visualisation: the connection of a page that asked nothing for %u ms is ended",
                        static_cast<unsigned>(Since(*c, now)));
        EndPageConnection(*c);
    }
}

// Caller ids of direct mode's pages: new for every page, so that a page never reaches what an
// earlier one left; never one that a live page holds.
RTS_UI32 NextOwner() {
    for (;;) {
        const RTS_UI32 last = g.ulLastOwner;
        g.ulLastOwner = last <= VISUSRV_OWNER_FIRST || last >= VISUSRV_OWNER_LAST ? VISUSRV_OWNER_FIRST + 1 : last + 1;
        bool held = false;
        for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) held = held || (c->used && c->owner == g.ulLastOwner);
        if (!held) return g.ulLastOwner;
    }
}

// The address's record that gives way to a new page first: one without a login (a new page has
// none yet), the one that asked nothing for the longest first. Null when every record of the
// address holds a login.
Connection* LoginlessToGo(RTS_UI32 ulPeerIp, RTS_UI32 now) {
    Connection* c = FirstToGo(ulPeerIp, now);
    return c != nullptr && !HoldsLogin(*c) ? c : nullptr;
}

// A record for a new page of the address; null when none can be had.
Connection* RecordFor(RTS_UI32 ulPeerIp, RTS_UI32 now) {
    const RTS_UI32 own = PagesOf(ulPeerIp);
    if (own >= g.settings.maxPagesPerAddress) {
        Connection* c = LoginlessToGo(ulPeerIp, now);
        if (c == nullptr) return nullptr;
        LogForAddress(ulPeerIp,
                      "Web visualisation: %s holds its %u page connections; the one that gives way first serves its "
                      "new page",
                      g.settings.maxPagesPerAddress);
        EndPageConnection(*c);
        return c;
    }
    if (Connection* c = FreeRecord()) return c;
    // Of the addresses that hold two more than this one, the one that holds the most and has a
    // record without a login.
    Connection* victim = nullptr;
    RTS_UI32 most = 0;
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        if (!c->used || c->ulPeerIp == ulPeerIp) continue;
        const RTS_UI32 n = PagesOf(c->ulPeerIp);
        if (n < own + 2 || n <= most) continue;
        if (Connection* candidate = LoginlessToGo(c->ulPeerIp, now)) {
            victim = candidate;
            most = n;
        }
    }
    if (victim == nullptr) return nullptr;
    LogForAddress(victim->ulPeerIp,
                  "Web visualisation: %s holds %u of the page connections; one gives way to another address's page", most);
    EndPageConnection(*victim);
    return victim;
}

// The page holds a channel (asked for or open).
bool HoldsChannel(const Connection& c) {
    const RTS_I32 state = c.state.load();
    return c.used && c.ulChannelSinceMs != 0 && (state == kStateOpening || state == kStateConnected);
}

RTS_UI32 ChannelsOf(RTS_UI32 ulPeerIp) {
    RTS_UI32 n = 0;
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) n += HoldsChannel(*c) && c->ulPeerIp == ulPeerIp ? 1 : 0;
    return n;
}

// A page that held its channel for PageTimeoutMs without logging in, the one that held it longest.
Connection* Squatter(const Connection& requester, RTS_UI32 now) {
    Connection* squatter = nullptr;
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        if (c == &requester || !HoldsChannel(*c) || HoldsLogin(*c) || now - c->ulChannelSinceMs <= g.settings.pageTimeoutMs) {
            continue;
        }
        if (squatter == nullptr || now - c->ulChannelSinceMs > now - squatter->ulChannelSinceMs) squatter = c;
    }
    return squatter;
}

// The page of an address over its share that gives its channel up first: of the addresses that
// hold at least two page channels more than the requester's and a page without a login, the one
// that holds the most; of its pages without a login the one that asked nothing for the longest,
// then the older. A logged-in page never gives its channel to a page that has no login yet.
Connection* OverItsShare(const Connection& requester, RTS_UI32 now) {
    const RTS_UI32 own = ChannelsOf(requester.ulPeerIp);
    RTS_UI32 most = 0;
    RTS_UI32 busiest = 0;
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        if (!HoldsChannel(*c) || HoldsLogin(*c) || c->ulPeerIp == requester.ulPeerIp) continue;
        const RTS_UI32 n = ChannelsOf(c->ulPeerIp);
        if (n > most) {
            most = n;
            busiest = c->ulPeerIp;
        }
    }
    if (most < own + 2) return nullptr;
    Connection* first = nullptr;
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        if (!HoldsChannel(*c) || HoldsLogin(*c) || c->ulPeerIp != busiest) continue;
        if (first == nullptr || GoesBefore(*c, *first, now)) first = c;
    }
    return first;
}

}  // namespace

bool PageToken::Named() const {
    for (RTS_UI8 b : bytes) {
        if (b != 0) return true;
    }
    return false;
}

bool PageToken::operator==(const PageToken& other) const { return memcmp(bytes, other.bytes, sizeof(bytes)) == 0; }

bool ReadPageToken(const char* pszQuery, PageToken* pToken) {
    *pToken = PageToken{};
    if (pszQuery == nullptr) return true;
    const RTS_SIZE nameLength = strlen(WEBVISU_PAGE_PARAMETER);
    for (const char* p = pszQuery; *p != '\0';) {
        const char* pEnd = strchr(p, '&');
        const RTS_SIZE length = pEnd != nullptr ? static_cast<RTS_SIZE>(pEnd - p) : strlen(p);
        if (length >= nameLength && strncmp(p, WEBVISU_PAGE_PARAMETER, nameLength) == 0) {
            if (length != nameLength + 2 * WEBVISU_TOKEN_BYTES) return false;
            for (RTS_SIZE i = 0; i < WEBVISU_TOKEN_BYTES; ++i) {
                const int high = HexValue(p[nameLength + 2 * i]);
                const int low = HexValue(p[nameLength + 2 * i + 1]);
                if (high < 0 || low < 0) return false;
                pToken->bytes[i] = static_cast<RTS_UI8>(high << 4 | low);
            }
            return pToken->Named();
        }
        if (pEnd == nullptr) break;
        p = pEnd + 1;
    }
    return true;
}

RTS_UI32 SharedOwner() { return VISUSRV_OWNER_FIRST; }

Connection* ConnectionOf(const PageToken& token, RTS_UI32 ulPeerIp, bool create) {
    if (!token.Named()) return &Shared();
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        if (c->used && c->token == token) return c;
    }
    if (!create) return nullptr;
    const RTS_UI32 now = SysTimeGetMs();
    EndSilentPages(now);
    Connection* c = RecordFor(ulPeerIp, now);
    if (c == nullptr) {
        if (!s_noRecordLogged) {
            Log(LOG_WARNING, ERR_NO_OBJECT, kInfoRefused,
                "Web visualisation: no connection for another page; %u pages hold one", static_cast<unsigned>(kMaxPages));
            s_noRecordLogged = true;
        }
        return nullptr;
    }
    Forget(*c);
    c->used = true;
    c->token = token;
    c->ulPeerIp = ulPeerIp;
    c->ulSerial = ++g.ulPageSerial;
    if (g.settings.callDirectly != 0) c->owner = NextOwner();
    c->ulLastRequestMs.store(Stamp(now));
    s_noRecordLogged = false;
    return c;
}

bool MayOpenChannel(const Connection& page) {
    const RTS_UI32 now = SysTimeGetMs();
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        if (!c->used || c == &page || c->ulPeerIp != page.ulPeerIp || HoldsLogin(*c) || c->ulChannelSinceMs == 0) {
            continue;
        }
        const RTS_UI32 held = now - c->ulChannelSinceMs;
        if (Since(*c, now) <= g.settings.pageTimeoutMs && held <= g.settings.pageTimeoutMs) return false;
        LogForAddress(c->ulPeerIp,
                      "Web visualisation: a page of %s held its channel %u ms without a login; it gives way",
                      held);
        EndPageConnection(*c);
    }
    return true;
}

bool GiveChannelTo(const Connection& requester) {
    const RTS_UI32 now = SysTimeGetMs();
    if (Connection* squatter = Squatter(requester, now)) {
        LogForAddress(squatter->ulPeerIp,
                      "Web visualisation: a page of %s that has not logged in for %u ms gives its channel to another page",
                      now - squatter->ulChannelSinceMs);
        EndPageConnection(*squatter);
        return true;
    }
    Connection* over = OverItsShare(requester, now);
    if (over == nullptr) return false;
    LogForAddress(over->ulPeerIp,
                  "Web visualisation: %s holds %u page channels; one gives way to a page of another address",
                  ChannelsOf(over->ulPeerIp));
    EndPageConnection(*over);
    return true;
}

void EndSilentPageChannels() {
    const RTS_UI32 now = SysTimeGetMs();
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        if (!HoldsChannel(*c) || Since(*c, now) <= g.settings.pageTimeoutMs) continue;
        LogForAddress(c->ulPeerIp, "Web visualisation: a page of %s that asked nothing for %u ms has gone; its channel is closed",
                      Since(*c, now));
        EndPageConnection(*c);
    }
}

bool AnySilentPageChannel() {
    const RTS_UI32 now = SysTimeGetMs();
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        if (HoldsChannel(*c) && Since(*c, now) > g.settings.pageTimeoutMs) return true;
    }
    return false;
}

void ChannelBegins(Connection& c) {
    c.ulSession = 0;
    c.ulChannelSinceMs = Stamp(SysTimeGetMs());
}

void ChannelEnds(Connection& c) {
    c.ulSession = 0;
    c.ulChannelSinceMs = 0;
}

void EndPageConnection(Connection& c) {
    if (g.settings.callDirectly != 0) {
        if (c.owner != 0) RemoveClientsAndContinuationInfo(c.owner);
    } else if (!ChannelCloseIdle(c)) {
        CloseChannel(c);
    }
    Forget(c);
}

void Forget(Connection& c) {
    {
        const RTS_HANDLE hLock = g.hStateLock;
        if (hLock != RTS_INVALID_HANDLE) SysSemEnter(hLock);
        c.used = false;
        c.token = PageToken{};
        c.hChannel = kChannelOpening;
        c.pReply = nullptr;
        c.ulReplySize = 0;
        c.resultError = ERR_OK;
        c.bReplied.store(0);
        c.bChannelError.store(0);
        c.state.store(kStateNotInitialised);
        if (hLock != RTS_INVALID_HANDLE) SysSemLeave(hLock);
    }
    c.ulPeerIp = 0;
    c.owner = IsPage(c) ? 0 : SharedOwner();
    ChannelEnds(c);
    c.hOpen = 0;
    c.ulBufferSize = 0;
    c.szAddress[0] = '\0';
    c.bLocalhost = 0;
    c.iPeerFlag = 0;
    c.ulReconnectMs = 0;
    c.ulLastRequestMs.store(0);
}

}  // namespace webvisu
