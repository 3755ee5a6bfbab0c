/*
 * Plays the application side of a visualisation against the runtime's vish functions. After Start
 * has resolved them, each cycle configures the event buffer once, answers client offers and
 * removals, fetches events if asked to, and publishes waiting frames into the clients' paint
 * buffers. Cycles run on an own thread or are driven by the caller. The test's thread queues
 * frames and reads records under the same lock the cycle uses, and waits on a condition variable
 * notified after each cycle. Two further methods post or hook application events and work without
 * Start.
 */
#include "FakeIecVisu.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "PalOwners.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace velmora::test {

namespace {

// Looks the name up as an external library function. A lookup that succeeds but yields null also
// counts as failure, and the target pointer is then left as it was.
template <class T>
bool Resolve(const char* pszName, T& function) {
    RTS_VOID_FCTPTR found = nullptr;
    if (CMGetAPI2(pszName, &found, CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0) != ERR_OK || found == nullptr) return false;
    function = reinterpret_cast<T>(found);
    return true;
}

// Imports the name as optional: null tells the caller that the function is not there, so that it
// can choose another way.
template <class T>
T Native(const char* pszName) {
    RTS_VOID_FCTPTR found = nullptr;
    if (CMGetAPI2(pszName, &found, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK) return nullptr;
    return reinterpret_cast<T>(found);
}

void CopyName(char (&field)[IEC_STRING80_SIZE], const std::string& name) {
    // Clearing the field first and copying at most its size less one keeps the text terminated; a
    // longer name is cut.
    memset(field, 0, sizeof(field));
    memcpy(field, name.data(), std::min(name.size(), sizeof(field) - 1));
}

}  // namespace

// The pointers stay null until Start fills them, so no cycle may run before Start has returned
// true.
struct FakeIecVisu::Functions {
    void (*manage)(vishhavetomanageclients_struct*) = nullptr;
    void (*setClientData)(vishsetclientdata_struct*) = nullptr;
    void (*configure)(vishconfigureeventbuffer_struct*) = nullptr;
    void (*currentEvent2)(vishgetcurrentevent2_struct*) = nullptr;
    void (*removeEvent)(vishremovecurrentevent_struct*) = nullptr;
};

FakeIecVisu::FakeIecVisu() : FakeIecVisu(Options{}) {}

FakeIecVisu::FakeIecVisu(Options options) : options_(std::move(options)), functions_(new Functions) {}

FakeIecVisu::~FakeIecVisu() { Stop(); }

// Tries to find the application, then to create it, then falls back to a local record. That record
// is freed on return, so an event handler must not keep its pointer.
bool FakeIecVisu::PrepareDownload(const std::string& application) {
    // The application manager's record when it runs; a stand-in with the name otherwise.
    using FindApp = ApplicationRecord* (*)(const char*, RTS_RESULT*);
    using CreateApp = ApplicationRecord* (*)(const char*, const char*, RTS_RESULT*);
    ApplicationRecord* pApp = nullptr;
    RTS_RESULT result = ERR_OK;
    if (auto find = Native<FindApp>("AppFindApplicationByName")) pApp = find(application.c_str(), &result);
    if (pApp == nullptr) {
        if (auto create = Native<CreateApp>("AppCreateApplication")) pApp = create(application.c_str(), nullptr, &result);
    }
    std::unique_ptr<ApplicationRecord> standIn;
    if (pApp == nullptr) {
        standIn.reset(new ApplicationRecord{});
        memcpy(standIn->szName, application.data(), std::min<size_t>(application.size(), APP_MAX_NAME_LEN));
        pApp = standIn.get();
    }
    RTS_HANDLE hEvent = EventOpen(APPEVT_PREPARE_DOWNLOAD, CMPID_CmpApp, &result);
    if (hEvent == RTS_INVALID_HANDLE) return false;
    AppEventParamApp param{pApp};
    result = EventPost2(hEvent, APPEVT_PARAMID_App, APPEVT_VERSION_App, &param);
    EventClose(hEvent);
    return result == ERR_OK;
}

namespace {
// The event callback is a plain function without a context of its own, so the application and the
// exit code are passed to it through these statics. This allows one DeleteRunning at a time.
ApplicationRecord* s_deleted = nullptr;
std::function<void(ApplicationRecord*)> s_exit;
void RunExit(EventParameter* pEventParam) {
    const auto* pParam = static_cast<const AppEventParamAppInfo*>(pEventParam->pParameter);
    // Other applications may be deleted while the callback is registered; their events are passed
    // over.
    if (pParam == nullptr || pParam->pApp == nullptr || pParam->pApp != s_deleted || !s_exit) return;
    const pal::OwnerScope owner(pParam->pApp);
    s_exit(pParam->pApp);
}
}  // namespace

// Deletes the application through its manager and runs the exit code when the prepare-delete event
// for it arrives. Without the manager's functions it returns ERR_NOT_IMPLEMENTED, for an unknown
// name ERR_NO_OBJECT.
RTS_RESULT FakeIecVisu::DeleteRunning(const std::string& application, std::function<void(ApplicationRecord*)> exit) {
    using FindApp = ApplicationRecord* (*)(const char*, RTS_RESULT*);
    using DeleteApp = RTS_RESULT (*)(ApplicationRecord*, AppStopReason);
    auto find = Native<FindApp>("AppFindApplicationByName");
    auto erase = Native<DeleteApp>("AppDeleteApplication");
    if (find == nullptr || erase == nullptr) return ERR_NOT_IMPLEMENTED;
    RTS_RESULT result = ERR_OK;
    s_deleted = find(application.c_str(), &result);
    if (s_deleted == nullptr) return ERR_NO_OBJECT;
    const RTS_HANDLE hEvent = EventOpen(APPEVT_PREPARE_DELETE, CMPID_CmpApp, &result);
    if (hEvent == RTS_INVALID_HANDLE) return ERR_FAILED;
    s_exit = std::move(exit);
    // The callback and its statics have to be in place before the deletion starts, as the event is
    // awaited during that call. If registering fails, nothing is deleted.
    result = EventRegisterCallbackFunction(hEvent, &RunExit, 0);
    if (result == ERR_OK) result = erase(s_deleted, APP_STOP_REASON_DELETE);
    EventUnregisterCallbackFunction(hEvent, &RunExit);
    EventClose(hEvent);
    s_exit = nullptr;
    s_deleted = nullptr;
    return result;
}

// With bThread false no thread is made and the caller drives the cycles. A thread from an earlier
// Start must be stopped first, because assigning over a joinable std::thread terminates the
// program.
bool FakeIecVisu::Start(bool bThread) {
    Functions& f = *functions_;
    if (!Resolve("vishhavetomanageclients", f.manage) || !Resolve("vishsetclientdata", f.setClientData) ||
        !Resolve("vishconfigureeventbuffer", f.configure) || !Resolve("vishgetcurrentevent2", f.currentEvent2) ||
        !Resolve("vishremovecurrentevent", f.removeEvent)) {
        return false;
    }
    // Reset before the thread exists; otherwise Loop would end at once after an earlier Stop.
    stop_ = false;
    if (bThread) thread_ = std::thread([this] { Loop(); });
    return true;
}

void FakeIecVisu::Stop() {
    {
        // Setting the flag under the lock keeps Loop from missing it between testing the flag and
        // going to sleep.
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    cycled_.notify_all();
    // The test for joinable lets Stop be called repeatedly, without a thread, and again from the
    // destructor.
    if (thread_.joinable()) thread_.join();
}

void FakeIecVisu::Loop() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stop_) {
        // RunCycle takes this non-recursive lock itself, so it must be released around the call.
        guard.unlock();
        RunCycle();
        guard.lock();
        // The condition variable also signals finished cycles, but the predicate looks at stop_
        // alone, so only a stop shortens the pause.
        cycled_.wait_for(guard, std::chrono::milliseconds(options_.cycleMs), [this] { return stop_; });
    }
}

void FakeIecVisu::RunCycle() {
    if (!configured_ && options_.eventEntries != 0) {
        vishconfigureeventbuffer_struct p{};
        CopyName(p.szApplication, options_.application);
        p.NumEntries = options_.eventEntries;
        p.ExtensionSize = options_.extensionSize;
        p.bCoalescing = options_.coalescing ? 1 : 0;
        // Preset to a failure value, so that a call that leaves the result unwritten is not taken
        // for 0, which FetchEvents reads as success.
        p.VishConfigureEventBuffer = 0xFFFFFFFFu;
        std::lock_guard<std::mutex> guard(lock_);
        functions_->configure(&p);
        configured_ = true;
        configureResult_ = p.VishConfigureEventBuffer;
    }
    ManageClients();
    if (options_.fetchEvents) FetchEvents();
    WriteFrames();
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++cycles_;
    }
    cycled_.notify_all();
}

void FakeIecVisu::ManageClients() {
    // A handful of answers a cycle, as a visualisation does; what is left waits for the next.
    for (int round = 0; round < 16; ++round) {
        // At least one element keeps the tag pointer usable when maxTags is 0; MaxTags still
        // reports the 0.
        std::vector<VishClientTag> tags(std::max<uint32_t>(options_.maxTags, 1));
        VishClientCreationInfo info{};
        info.Size = options_.shortCreationInfo ? VISH_CREATION_INFO_SIZE_SHORT : VISH_CREATION_INFO_SIZE_FULL;
        info.MaxTags = options_.maxTags;
        info.pTags = tags.data();
        vishhavetomanageclients_struct p{};
        p.pCreationInfo = &info;
        CopyName(p.szApplication, options_.application);
        functions_->manage(&p);
        const int16_t result = p.VishHaveToManageClients;
        if (result != VISH_MANAGE_NOTHING) {
            std::lock_guard<std::mutex> guard(lock_);
            manageResults_.push_back(result);
        }
        if (result == VISH_MANAGE_NEW_CLIENT) {
            Offer offer{info.ExternId, info.ClientType, {}, info.Size};
            if (info.Size == VISH_CREATION_INFO_SIZE_FULL) offer.tags.assign(tags.begin(), tags.begin() + info.NumTags);
            std::function<int16_t(const Offer&)> policy;
            {
                std::lock_guard<std::mutex> guard(lock_);
                offers_.push_back(offer);
                // The policy is copied under the lock and called without it, so it may itself use
                // methods that lock, such as Offers.
                policy = policy_;
            }
            // Without a policy the ids count up by one per offer. A negative id from a policy
            // refuses the client, and it then gets no paint buffer.
            int16_t iecId = policy ? policy(offer) : nextIecId_;
            if (!policy) ++nextIecId_;
            vishsetclientdata_struct data{};
            data.ExternId = offer.externId;
            data.ClientId = iecId >= 0 ? iecId : VISH_IEC_CLIENT_REFUSED;
            CopyName(data.szApplication, options_.application);
            // The answer and its record are one step for the test's thread, whichever side it
            // looks at first: what it finds in the handler is in the record, and the other way round.
            std::lock_guard<std::mutex> guard(lock_);
            if (iecId >= 0) {
                // A buffer is allocated once per id and kept, so a later client given the same id
                // gets the same memory.
                Buffer& buffer = buffers_[iecId];
                if (!buffer.memory) {
                    // Rounds up to whole 8-byte words: a head and data of 100 bytes together give
                    // 107 / 8 = 13 words, or 104 bytes.
                    const size_t words = (sizeof(VisuPaintBuffer) + options_.paintBufferSize + 7) / 8;
                    buffer.memory.reset(new uint64_t[words]());
                }
                data.pPaintBuffer = buffer.head();
            }
            clients_.push_back(Client{offer.externId, data.ClientId, offer.clientType, offer.tags});
            functions_->setClientData(&data);
        } else if (result == VISH_MANAGE_REMOVE_CLIENT) {
            // For a removal, ExternId carries the IEC client id in its low 16 bits; 0xFFFF becomes
            // -1.
            const auto iecId = static_cast<int16_t>(static_cast<uint16_t>(info.ExternId));
            vishsetclientdata_struct data{};
            data.ExternId = VISH_EXTERNID_CLOSED;
            data.ClientId = iecId;
            CopyName(data.szApplication, options_.application);
            std::lock_guard<std::mutex> guard(lock_);
            if (Client* pClient = Find(iecId)) pClient->closed = true;
            functions_->setClientData(&data);
        } else {
            // Any other result, not just VISH_MANAGE_NOTHING, ends the rounds of this cycle.
            return;
        }
    }
}

// Takes up to 64 events a cycle. Each is copied in full before it is removed, since its memory is
// not to be used after that.
void FakeIecVisu::FetchEvents() {
    for (int round = 0; round < 64; ++round) {
        vishgetcurrentevent2_struct p{options_.application.c_str(), nullptr};
        functions_->currentEvent2(&p);
        if (p.VishGetCurrentEvent2 == nullptr) return;
        Event e{};
        e.event = *p.VishGetCurrentEvent2;
        const uint8_t* pInline = VISU_EVENT2_INLINE_EXTENSION(p.VishGetCurrentEvent2);
        // The inline extension is read only if the configuration returned 0; otherwise the size
        // asked for may not be in force and the copy stays empty.
        e.inlineExtension.assign(pInline, pInline + (configureResult_ == 0 ? options_.extensionSize : 0));
        if ((e.event.EventExtensionSize & VISU_EVENT_EXTENSION_OWNED) != 0 && e.event.pEventExtension != nullptr) {
            const auto* pOwn = static_cast<const uint8_t*>(e.event.pEventExtension);
            // The size field also carries the ownership flag, so the mask must be applied to get
            // the length.
            e.ownExtension.assign(pOwn, pOwn + (e.event.EventExtensionSize & VISU_EVENT_EXTENSION_SIZE_MASK));
        }
        e.event.pEventExtension = nullptr;  // freed with the event
        vishremovecurrentevent_struct remove{};
        CopyName(remove.szApplication, options_.application);
        // Recorded and removed in one step, as the answers of ManageClients.
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(std::move(e));
        functions_->removeEvent(&remove);
    }
}

// Publishes at most one frame per client and cycle. Frames for an id without a buffer wait until a
// client is accepted under it.
void FakeIecVisu::WriteFrames() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [iecId, pending] : frames_) {
        if (pending.empty()) continue;
        auto it = buffers_.find(iecId);
        if (it == buffers_.end()) continue;
        VisuPaintBuffer* pHead = it->second.head();
        // While the reader still holds the buffer, the frame stays at the front of its queue,
        // which keeps the order.
        if (!VisuPaintBufferIsFree(pHead)) continue;
        Frame frame = std::move(pending.front());
        pending.erase(pending.begin());
        VisuPaintWriter w;
        VisuPaintWriterInit(&w, it->second.data(), options_.paintBufferSize, frame.swapped ? 1 : 0);
        // Runs with lock_ held, so the commands must not call methods of this object that lock.
        if (frame.commands) frame.commands(&w);
        pHead->abyMarker[0] = VISU_PAINTBUFFER_MARKER0;
        pHead->abyMarker[1] = VISU_PAINTBUFFER_MARKER1;
        pHead->bySwapped = w.bSwapped;
        pHead->iNumCommands = w.iNumCommands;
        // A writer whose size has run past the capacity is reported as full: size 1200 with
        // capacity 1000 gives 1000.
        pHead->ulDataSize = w.ulSize < w.ulCapacity ? w.ulSize : w.ulCapacity;
        pHead->pFirstCommand = w.pData;
        // Comes after the regular fields and before the ready mark, so that a test can alter the
        // head the reader will see.
        if (frame.patchHead) frame.patchHead(pHead);
        // Must be the last write to the buffer: a reader that sees ulReady set through an atomic
        // load then also sees the finished head and commands.
        __atomic_store_n(&pHead->ulReady, 1u, __ATOMIC_SEQ_CST);
        if (Client* pClient = Find(iecId)) pClient->framesPublished++;
    }
}

// Searches from the newest record, since an id can be given out again after its client closed. The
// caller holds lock_, and the pointer is good only until clients_ grows.
FakeIecVisu::Client* FakeIecVisu::Find(int16_t iecId) {
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
        if (it->iecId == iecId) return &*it;
    }
    return nullptr;
}

void FakeIecVisu::SetOfferPolicy(std::function<int16_t(const Offer&)> policy) {
    std::lock_guard<std::mutex> guard(lock_);
    policy_ = std::move(policy);
}

void FakeIecVisu::Publish(int16_t iecId, Frame frame) {
    std::lock_guard<std::mutex> guard(lock_);
    frames_[iecId].push_back(std::move(frame));
}

void FakeIecVisu::Publish(int16_t iecId, std::function<void(VisuPaintWriter*)> commands) {
    Frame frame;
    frame.commands = std::move(commands);
    Publish(iecId, std::move(frame));
}

// The condition is called without the lock, so it may use the locking accessors. It is tested
// after each new cycle and at least about every 20 ms, and once more after the deadline before
// giving up.
bool FakeIecVisu::WaitUntil(const std::function<bool()>& condition, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::unique_lock<std::mutex> guard(lock_);
        const uint64_t seen = cycles_;
        cycled_.wait_until(guard, std::min(deadline, now + std::chrono::milliseconds(20)),
                           [&] { return cycles_ != seen || stop_; });
    }
}

bool FakeIecVisu::WaitCycles(uint32_t n, uint32_t timeoutMs) {
    uint64_t target = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A cycle already under way counts as the first. At count 7, n = 2 waits for 9, which
        // guarantees one cycle begun after the call.
        target = cycles_ + n;
    }
    return WaitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(lock_);
            return cycles_ >= target;
        },
        timeoutMs);
}

int16_t FakeIecVisu::IecClientId(int32_t externId) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
        if (it->externId == externId) return it->iecId;
    }
    // 0 means that no offer with this external id has been answered yet; a refused client gives
    // VISH_IEC_CLIENT_REFUSED instead.
    return 0;
}

std::vector<FakeIecVisu::Offer> FakeIecVisu::Offers() {
    std::lock_guard<std::mutex> guard(lock_);
    return offers_;
}

std::vector<FakeIecVisu::Client> FakeIecVisu::Clients() {
    std::lock_guard<std::mutex> guard(lock_);
    return clients_;
}

std::vector<FakeIecVisu::Event> FakeIecVisu::Events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
}

std::vector<int16_t> FakeIecVisu::ManageResults() {
    std::lock_guard<std::mutex> guard(lock_);
    return manageResults_;
}

uint32_t FakeIecVisu::ConfigureResult() {
    std::lock_guard<std::mutex> guard(lock_);
    return configureResult_;
}

// Hands out the live buffer, not a copy: the cycle may write to it while the test looks. Null
// until a client has been accepted under the id.
VisuPaintBuffer* FakeIecVisu::PaintBuffer(int16_t iecId) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = buffers_.find(iecId);
    return it != buffers_.end() ? it->second.head() : nullptr;
}

}  // namespace velmora::test
