// The pages of the web visualisation. A page names itself with a token of 128 random bits in the
// query of its requests and gets a record of its own beside the shared connection of the requests
// that name no page: in channel mode the record holds the page's channel and device login, in
// direct mode an owner id of its own at the visualisation service group. Either way the page
// reaches only the clients it registered itself.
//
// Records are few, and no client address keeps the others out: one address holds at most
// MaxPagesPerAddress of them, and a further page of that address takes one of its own. When every
// record is taken, a new page takes one of the address that holds the most, provided that holds
// at least two more than the new page's address. Of an address's records those without a login
// go first, then the one that asked nothing for the longest. A page that asked nothing for
// PageTimeoutMs has gone: the next new page ends its record. In channel mode an address opens
// the channels of its pages one at a time (a page waits while another of its address holds one
// without a login), and a page that holds a channel for PageTimeoutMs without logging in gives it
// to a page whose open found none free.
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

// The address that holds the most records, and how many.
RTS_UI32 BusiestAddress(RTS_UI32* pulCount) {
    RTS_UI32 busiest = 0;
    *pulCount = 0;
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        if (!c->used) continue;
        const RTS_UI32 n = PagesOf(c->ulPeerIp);
        if (n > *pulCount) {
            *pulCount = n;
            busiest = c->ulPeerIp;
        }
    }
    return busiest;
}

void AddressText(RTS_UI32 ulPeerIp, char (&text)[INET_ADDRSTRLEN]) {
    in_addr address{};
    address.s_addr = ulPeerIp;
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) strcpy(text, "?");
}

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
        Log(LOG_INFO, ERR_OK, kInfoPageGone,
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

// A record for a new page of the address; null when none can be had.
Connection* RecordFor(RTS_UI32 ulPeerIp, RTS_UI32 now) {
    if (PagesOf(ulPeerIp) >= g.settings.maxPagesPerAddress) {
        Connection* c = FirstToGo(ulPeerIp, now);
        LogForAddress(ulPeerIp,
                      "Web visualisation: %s holds its %u page connections; the one that gives way first serves its "
                      "new page",
                      g.settings.maxPagesPerAddress);
        EndPageConnection(*c);
        return c;
    }
    if (Connection* c = FreeRecord()) return c;
    RTS_UI32 most = 0;
    const RTS_UI32 busiest = BusiestAddress(&most);
    if (most < PagesOf(ulPeerIp) + 2) return nullptr;
    Connection* c = FirstToGo(busiest, now);
    LogForAddress(busiest, "Web visualisation: %s holds %u of the page connections; one gives way to another address's page",
                  most);
    EndPageConnection(*c);
    return c;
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
        if (Since(*c, now) <= g.settings.pageTimeoutMs) return false;
        EndPageConnection(*c);
    }
    return true;
}

bool EndSquatterFor(const Connection& requester) {
    const RTS_UI32 now = SysTimeGetMs();
    Connection* squatter = nullptr;
    for (Connection* c = PagesBegin(); c != PagesEnd(); ++c) {
        const RTS_I32 state = c->state.load();
        if (!c->used || c == &requester || HoldsLogin(*c) || c->ulChannelSinceMs == 0 ||
            (state != kStateOpening && state != kStateConnected) ||
            now - c->ulChannelSinceMs <= g.settings.pageTimeoutMs) {
            continue;
        }
        if (squatter == nullptr || now - c->ulChannelSinceMs > now - squatter->ulChannelSinceMs) squatter = c;
    }
    if (squatter == nullptr) return false;
    LogForAddress(squatter->ulPeerIp,
                  "Web visualisation: a page of %s that has not logged in for %u ms gives its channel to another page",
                  now - squatter->ulChannelSinceMs);
    EndPageConnection(*squatter);
    return true;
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
