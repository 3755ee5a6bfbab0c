// An application's visualisation code played in the test process: it calls the visualisation
// handler's IEC functions through their parameter records, found by name among the runtime's IEC
// functions as a download links them, on a thread of its own, one cycle every few milliseconds:
//
// - the take-over: every client the handler offers is accepted with an IEC client id of its own
//   (1, 2, 3, ... unless the test decides) and a paint buffer of its own, or refused; a client the
//   handler asks to remove is closed with ExternId -2;
// - events: the current event is fetched (vishgetcurrentevent2), recorded with its inline and its
//   own extension data, and removed, one after the other;
// - paint buffers: a frame the test handed over is written with the paint-command writer into the
//   client's buffer as soon as its ready flag is 0, and the flag is set to 1.
//
// The runtime (CM with CmpVisuHandler, and CmpApp for PrepareDownload) runs in the same process;
// the application is only a name, with an application record of CmpApp when one can be had
// (DeleteRunning needs CmpApp).
//
//     FakeIecVisu visu({.application = "VisuApp"});
//     ASSERT_TRUE(FakeIecVisu::PrepareDownload("VisuApp"));
//     ASSERT_TRUE(visu.Start());
//     VishClientId id = VishRegisterClient("VisuApp", 0x40002);
//     ASSERT_TRUE(visu.WaitUntil([&] { return visu.IecClientId(id) > 0; }));
//     visu.Publish(visu.IecClientId(id), [](VisuPaintWriter* w) { VisuPaintCommand(w, 0); });
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"
#include "VisuPaintWriter.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ApplicationRecord;

namespace velmora::test {

class FakeIecVisu {
public:
    struct Options {
        std::string application = "VisuApp";
        // vishconfigureeventbuffer at the first cycle; 0 entries: the queue stays as created.
        uint16_t eventEntries = 0;
        uint16_t extensionSize = 0;
        bool coalescing = true;
        // Fetch and remove events each cycle; off, the queue fills.
        bool fetchEvents = true;
        uint32_t paintBufferSize = 64 * 1024;
        uint32_t maxTags = VISH_MAX_CLIENT_TAGS;
        // Ask with the short creation record (no tags).
        bool shortCreationInfo = false;
        uint32_t cycleMs = 2;
    };

    // What the handler offered.
    struct Offer {
        int32_t externId;
        uint32_t clientType;
        std::vector<VishClientTag> tags;
        int16_t creationInfoSize;  // as the handler left it
    };

    struct Client {
        int32_t externId;
        int16_t iecId;
        uint32_t clientType;
        std::vector<VishClientTag> tags;
        bool closed = false;       // removed on the handler's request
        uint64_t framesPublished = 0;
    };

    // An event as fetched.
    struct Event {
        VisuEvent2 event;
        std::vector<uint8_t> inlineExtension;  // the queue's configured extension bytes
        std::vector<uint8_t> ownExtension;     // the event's own extension data, when it had some
    };

    // A frame: the commands, written into the client's buffer when it is free.
    struct Frame {
        std::function<void(VisuPaintWriter*)> commands;
        bool swapped = false;
        // Changes the head after it was filled, before the ready flag is set (wrong markers...).
        std::function<void(VisuPaintBuffer*)> patchHead;
    };

    FakeIecVisu();
    explicit FakeIecVisu(Options options);
    ~FakeIecVisu();
    FakeIecVisu(const FakeIecVisu&) = delete;
    FakeIecVisu& operator=(const FakeIecVisu&) = delete;

    // Posts the application manager's prepare-download event for the application (its record
    // found or created by name), as a download does: the handler creates or empties the
    // application's record and drops its clients. False when the event could not be posted.
    static bool PrepareDownload(const std::string& application);
    // Deletes the application (its record found by name) and runs `exit` where its code's exit
    // would run: after the record left the list, on the deleting thread, with the record as the
    // thread's owner. The deletion's result; ERR_NO_OBJECT when no record has the name.
    static RTS_RESULT DeleteRunning(const std::string& application, std::function<void(ApplicationRecord*)> exit);

    // Finds the IEC functions and starts the thread (bThread false: the test calls RunCycle).
    bool Start(bool bThread = true);
    void Stop();
    // One cycle on the caller's thread.
    void RunCycle();

    // Decides on an offered client: the IEC client id to take it over with, or -1 to refuse it.
    // Called on the fake's thread; by default every client is accepted with the next id.
    void SetOfferPolicy(std::function<int16_t(const Offer&)> policy);

    // The frame is written into the client's buffer at the first cycle that finds it free.
    void Publish(int16_t iecId, Frame frame);
    void Publish(int16_t iecId, std::function<void(VisuPaintWriter*)> commands);

    // Waits on the cycles until the condition holds; false after the time-out. The default bound
    // is generous: the sanitizer build on a loaded machine may take seconds to get a thread run.
    bool WaitUntil(const std::function<bool()>& condition, uint32_t timeoutMs = 20000);
    // Waits until at least n more cycles have run.
    bool WaitCycles(uint32_t n, uint32_t timeoutMs = 20000);

    // The IEC client id of a client taken over (0 while there is none, -1 for a refused one).
    // A record, an event fetched and a client closed are made in one step with the call that
    // hands the answer to the handler: a test that sees one side sees the other.
    int16_t IecClientId(int32_t externId);
    std::vector<Offer> Offers();
    std::vector<Client> Clients();
    std::vector<Event> Events();
    // The results of vishhavetomanageclients seen so far, in order (the 0s left out).
    std::vector<int16_t> ManageResults();
    uint32_t ConfigureResult();
    // The client's paint buffer (null for none).
    VisuPaintBuffer* PaintBuffer(int16_t iecId);
    const std::string& Application() const { return options_.application; }

private:
    struct Buffer {
        std::unique_ptr<uint64_t[]> memory;  // head, then the command data
        VisuPaintBuffer* head() { return reinterpret_cast<VisuPaintBuffer*>(memory.get()); }
        uint8_t* data() { return reinterpret_cast<uint8_t*>(memory.get()) + sizeof(VisuPaintBuffer); }
    };
    struct Functions;

    void Loop();
    void ManageClients();
    void FetchEvents();
    void WriteFrames();
    Client* Find(int16_t iecId);

    Options options_;
    std::unique_ptr<Functions> functions_;
    std::mutex lock_;
    std::condition_variable cycled_;
    uint64_t cycles_ = 0;
    bool stop_ = false;
    bool configured_ = false;
    uint32_t configureResult_ = 0xFFFFFFFFu;
    int16_t nextIecId_ = 1;
    std::function<int16_t(const Offer&)> policy_;
    std::vector<Offer> offers_;
    std::vector<Client> clients_;
    std::vector<Event> events_;
    std::vector<int16_t> manageResults_;
    std::map<int16_t, Buffer> buffers_;   // kept until the fake ends: a client may still read one
    std::map<int16_t, std::vector<Frame>> frames_;
    std::thread thread_;
};

}  // namespace velmora::test
