// What the parts of the visualisation handler share: its locks, the application records with
// their event and removal queues, and the client registry.
//
// Lock order: the component lock before the client-list lock before an application's event-queue
// or removal-queue lock; the client-list lock is never held while the component lock is taken.
// Application records are only ever added (at a download) and live until the component exits, so
// they are found without a lock.
#pragma once

#include "CmpVisuHandlerItf.h"

#include <atomic>

namespace vish {

inline constexpr const char* kOwner = VISH_CMP_NAME;

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
// An entry a browser can make the handler write again and again (an input event dropped): the
// first of its form is written, the rest counted and summarised now and then with the number of
// subjects (the applications or callers) (LogAddRepeating).
void LogRepeating(const char* pszSubject, RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat,
                  ...) __attribute__((format(printf, 5, 6)));
// A caller's application name as a line may hold it (printable, cut), and the caller's IPv4
// address as "a.b.c.d" (empty for 0: a caller without an address), for the lines a page can make
// the handler write for a name of its choosing: rated by name and address, so that one address's
// names never spend what others' lines may write. A line names the address (in its format's
// <address> tag) before the name, which may hold a tag of the page's making.
struct CallerText {
    CallerText(const char* pszApplication, RTS_UI32 ulAddress);
    // "<what> of <address>a.b.c.d</address><beforeName><app>name</app>" (without the address
    // part for a caller without one), a rated warning.
    void Log(RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszWhat, const char* pszBeforeName) const;
    char name[64];
    char address[48];
};

// Holds a lock of SysSem for a scope; an invalid handle (component not initialised) holds nothing.
class Lock {
public:
    explicit Lock(RTS_HANDLE hSem);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    RTS_HANDLE hSem_;
};

// A heap copy of a text in the component's name; null for null or when memory is short.
char* CopyText(const char* pszText);
void FreeText(char* pszText);

// The application name of an IEC parameter record (a STRING(80) that the code may not have
// terminated), terminated.
struct IecName {
    explicit IecName(const char* pField);
    char text[IEC_STRING80_SIZE];
};

// Whether the code the calling thread runs may act for the named application in the IEC
// functions: its own application's code, and a child's, which runs over its parent's memory and
// code; the runtime's own threads for any. Else false, with a rated line naming the function.
bool CallerActsFor(const char* pszApplication, const char* pszFunction);

// The web visualisation's running requests of the applications' code are forgotten (at exit).
void ForgetWebRequests();

// ================================================================================================
// Event queues (CmpVisuHandlerEvents.cpp)

struct EventQueue;
// Capacity below 2 creates nothing.
EventQueue* CreateEventQueue(RTS_UI32 ulCapacity);
void DestroyEventQueue(EventQueue* pQueue);
// Removes every event (their own extensions are freed) and sets both positions to 0.
void EmptyEventQueue(EventQueue* pQueue);

// How a post names itself in its log texts and what it accepts.
struct PostOrigin {
    const char* pszPrefix;      // "VishPostEvent2", "VishGetPaintData2"
    bool bAcceptEmptyExtension; // an extension record of size 0 fits every queue
};
// Posts into the queue under its lock; logs a size mismatch (54) and a full queue (6).
RTS_RESULT PostToQueue(EventQueue* pQueue, const VisuEvent2* pEvent, const VisuEventExtension* pExtension,
                       const PostOrigin& origin, const char* pszApplication);

// ================================================================================================
// The waiting order (CmpVisuHandlerWaiting.cpp): the callers (a channel, a page) whose client the
// visualisation refused for want of a place, each with the address it came from and the time it
// began to wait. A place that frees goes to a caller of the address that holds the fewest of the
// application's places, of those to the one that has waited longest: so the order alternates
// between addresses, and an address that holds places gives way to one that holds none. The
// share holds for the places held too: a caller refused for want of a place, whose address holds
// two places fewer than another, has that address give one up (see the client registry). An
// address waits with at most kTicketsPerAddress tickets. A caller without an address (0) counts
// as an address of its own. All functions with the client-list lock held.

inline constexpr RTS_UI32 kWaitingPlaces = 32;
inline constexpr RTS_UI32 kTicketsPerAddress = 8;
// The place of a caller that does not wait: behind every one that does.
inline constexpr RTS_UI64 kNoTicket = ~0ull;

struct WaitingPlace {
    RTS_UI32 waiter;
    RTS_UI32 address;  // IPv4, host order; 0: none known
    RTS_UI64 ticket;   // drawn at its first refusal: the order
    RTS_UI32 seenMs;   // its last refusal or registration
};
struct WaitingOrder {
    WaitingPlace places[kWaitingPlaces];
    RTS_UI32 count = 0;
    RTS_UI64 lastTicket = 0;
};

// The two callers wait for the same address.
bool SameParty(RTS_UI32 waiter, RTS_UI32 address, RTS_UI32 otherWaiter, RTS_UI32 otherAddress);
// The caller's ticket (kNoTicket for one that does not wait); it is seen now.
RTS_UI64 TicketOf(WaitingOrder& order, RTS_UI32 waiter, RTS_UI32 now);
// The same without marking it seen.
RTS_UI64 PeekTicket(const WaitingOrder& order, RTS_UI32 waiter);
// A refusal for want of a place: the caller keeps its ticket, or draws one unless its address
// holds its share of them. When every place of the order is taken, the address that holds the
// most tickets (two at least) gives up its newest one; else the caller waits without a ticket.
void NoteRefused(WaitingOrder& order, RTS_UI32 waiter, RTS_UI32 address, RTS_UI32 now);
void LeaveWaiting(WaitingOrder& order, RTS_UI32 waiter);
// Callers not seen for ulGraceMs have given up waiting.
void PruneWaiting(WaitingOrder& order, RTS_UI32 now, RTS_UI32 ulGraceMs);

// Where a caller stands: the places its address holds, then its ticket.
struct WaitingRank {
    RTS_UI32 held;
    RTS_UI64 ticket;
    bool operator<(const WaitingRank& other) const {
        return held != other.held ? held < other.held : ticket < other.ticket;
    }
};

// ================================================================================================
// Application records (CmpVisuHandlerApps.cpp)

inline constexpr RTS_UI32 kRemovalQueueSlots = 20;

// The IEC client ids that wait until the visualisation code has closed their clients.
struct RemovalQueue {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    RTS_I16 ids[kRemovalQueueSlots];
    RTS_UI32 read = 0;
    RTS_UI32 write = 0;
};

struct VisuInfoTuple {
    char* pszApplication;        // compared byte for byte
    EventQueue* pEventBuffer;
    RemovalQueue removal;
    RTS_I32 PendingRegistrations;  // under the component lock
    WaitingOrder waiting;          // under the client-list lock
    // The most clients its visualisation code held taken over at once since the download (under
    // the client-list lock): a refusal while it holds fewer was not for want of a place.
    RTS_UI32 MostPlacesHeld;
    std::atomic<VisuInfoTuple*> pNext;
};

RTS_HANDLE ComponentLock();
// A function of another component by name, or null while that component is absent;
// CM_IMPORT_EXTERNAL_LIB_FUNCTION in the flags looks among the IEC functions.
RTS_VOID_FCTPTR ResolveOptional(const char* pszName, RTS_UI32 ulFlags);
// Forgets the formatter found so far (at each import pass and at exit).
void ForgetFormatter();
// The record of an application, or null (also for a null name); takes no lock.
VisuInfoTuple* FindTuple(const char* pszApplication);
// The download preparation: the application's clients go, its record is emptied or created.
void PrepareDownload(const char* pszApplication);
RTS_RESULT InitApplications();
void ExitApplications();

// PendingRegistrations under the component lock.
void AddPending(VisuInfoTuple* pTuple, RTS_I32 delta);
void DecrementPendingIfPositive(VisuInfoTuple* pTuple);
RTS_I32 Pending(VisuInfoTuple* pTuple);

// The removal queue under its lock: an id added to a full queue is dropped; Take answers false
// when it is empty. AddOnce leaves an id that waits already where it is, and answers whether the
// id waits in the queue now.
void RemovalAdd(VisuInfoTuple* pTuple, RTS_I16 id);
bool RemovalAddOnce(VisuInfoTuple* pTuple, RTS_I16 id);
bool RemovalTake(VisuInfoTuple* pTuple, RTS_I16* pId);
// Takes the id out of the queue, keeping the others in their order after a rotation.
void RemovalForget(VisuInfoTuple* pTuple, RTS_I16 id);

// ================================================================================================
// Clients (CmpVisuHandlerClients.cpp)

struct VishClient {
    VishClientId ExternId;
    RTS_I16 ClientId;  // -2 not taken over, -1 refused, else the IEC client id
    RTS_UI32 ClientType;
    char* pszApplication;
    VisuPaintBuffer* pPaintBuffer;
    RTS_UI32 LastAccessMs;
    RTS_UI32 NumTags;
    void* pTags[VISH_MAX_CLIENT_TAGS];
    // Offered to the visualisation code, whose answer (vishsetclientdata) is still to come.
    bool Offered;
    // Removed by its owner, or timed out, while the code's answer was still to come: taken over,
    // it is closed at once; refused, it goes. An answer that does not come within the client's
    // time-out after it left is not waited for any longer.
    bool Leaving;
    RTS_UI32 LeftMs;
    // Who registered it (VISH_NO_WAITER: a client that does not wait, offered in the order of
    // registration) and the address that caller came from (0: none known).
    RTS_UI32 Waiter;
    RTS_UI32 Address;
    // Taken over, its place goes to a caller of an address that holds two fewer: queued for the
    // code to close, it no longer counts as a place of its address.
    bool GivingWay;
};
inline constexpr RTS_I16 kClientNotTakenOver = -2;
inline constexpr RTS_I16 kClientRefused = -1;

// A client without a touching call for longer than ulTimeoutMs times out.
RTS_RESULT InitClients(RTS_UI32 ulTimeoutMs, RTS_UI32 ulPollingTimeoutMs);
void ExitClients();

// Holds the client-list lock (recursive) for a scope.
class ClientListLock {
public:
    ClientListLock();
    ~ClientListLock();
    ClientListLock(const ClientListLock&) = delete;
    ClientListLock& operator=(const ClientListLock&) = delete;
};
// With the client-list lock held: the client, or null; a touching lookup renews its time-out.
VishClient* FindClient(VishClientId clientId, bool bTouch);
// With the client-list lock held: the record of the client's application, or null.
VisuInfoTuple* TupleOf(const VishClient* pClient);
// Every client of the application goes, and its waiting order (the download of the application).
void RemoveClientsOfApplication(const char* pszApplication);

// Reads the ready flag of a paint buffer that IEC code owns, atomically.
RTS_UI32 ReadyFlag(VisuPaintBuffer* pBuffer);

// ================================================================================================
// Literal scanner (CmpVisuHandlerScanner.cpp) and its self-test (CmpVisuHandlerScannerTest.cpp)

// A converted value, in the width of its type class.
union ScannedValue {
    RTS_UI8 u8;
    RTS_I8 i8;
    RTS_I16 i16;
    RTS_UI16 u16;
    RTS_I32 i32;
    RTS_UI32 u32;
    RTS_I64 i64;
    RTS_UI64 u64;
    RTS_REAL32 r32;
    RTS_REAL64 r64;
};
// Reads the text as one literal of the numeric, time or date type class: VISU_WRITE_OK with the
// value, else VISU_WRITE_INVALID. STRING is not converted here.
RTS_I16 ScanLiteral(const char* pszText, RTS_I16 typeClass, ScannedValue* pValue);
// Bytes that a value of the type class takes in its variable (STRING: 4, it is not stored by width).
RTS_SIZE ValueWidth(RTS_I16 typeClass);
// The whole of vishwritevalueifvalid.
RTS_I16 WriteValueIfValid(const char* pszText, void* pDestination, RTS_I16 typeClass, const VisuValueLimits* pLimits);
// Runs the table of the self-test and logs its banner and every failing case.
void RunScannerSelfTest();

}  // namespace vish

// Seams for the tests: the state of the component is process-wide.
namespace vish::testing {
// As if the id counter had started at this value.
void SetIdCounter(RTS_UI32 ulCounter);
// Called by the time-out sweep just before it takes the client list (which another caller may
// hold meanwhile and touch a client under). Null (the default): none.
typedef void (*PFSweepHook)();
void SetSweepHook(PFSweepHook pfHook);
RTS_UI32 NumClients();
}  // namespace vish::testing
