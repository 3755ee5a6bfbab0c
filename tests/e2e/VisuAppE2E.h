// The test application's visualisation in the runtime program, for the end-to-end tests of the
// visualisation services: the application (or its large-frame variant) is downloaded over TCP and
// started (E2EVisuApp.h), and a ServiceClient (over any transport) registers a client, follows its
// state and fetches its frames.
#pragma once

#include "E2EVisuApp.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"
#include "TestAppVisu.h"
#include "VisuFrames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test::visuapp {

inline constexpr RTS_UI32 kGroupVisu = 4;
inline constexpr RTS_UI16 kRegister = 1, kState = 3, kPaintData = 4, kPostEvent = 6, kImagePool = 7, kClientRequest = 16;
inline constexpr RTS_UI32 kPaintContainer = 132, kPostContainer = 134;
inline constexpr const char* kApp = kVisuApp;
inline constexpr uint32_t kAppStartMs = 30000;

class VisuAppE2E : public E2EVisuAppTest {
protected:
    // A hang guard: the application's task draws a frame every few cycles, but on a busy
    // machine the task and the server's worker may wait seconds for a processor.
    static constexpr uint32_t kFrameGuardMs = 60000;

    static std::optional<Tag> Find(const ServiceReply& reply, RTS_UI32 id) {
        const Tag* tag = reply.Find(id);
        return tag != nullptr ? std::optional<Tag>(*tag) : std::nullopt;
    }
    static RTS_UI32 State(ServiceClient& c, RTS_I32 client) {
        const auto tag = Find(c.Call(kGroupVisu, kState, TagBuilder().U32(3, static_cast<RTS_UI32>(client)).Build()), 3);
        return tag ? tag->U32() : 99;
    }
    // The application's answer to a registration: the first state that is neither waiting (1)
    // nor no reply (99), else the last one seen when the guard ran out; `seen` lists each state
    // with the milliseconds since the wait began. A hang guard, as for the frames: the answer
    // comes from the application's "VisuTask", the lowest of its tasks, which a busy machine
    // (a sanitizer build among other tests) may keep from a processor for seconds.
    struct Answer {
        RTS_UI32 state = 99;
        std::string seen;
    };
    static Answer AnswerTo(ServiceClient& c, RTS_I32 client) {
        Answer a;
        const auto begin = std::chrono::steady_clock::now();
        RTS_UI32 last = 100;
        Eventually(
            [&] {
                a.state = State(c, client);
                if (a.state != last) {
                    const auto ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
                    a.seen += std::to_string(a.state) + " at " + std::to_string(ms.count()) + " ms; ";
                    last = a.state;
                }
                return a.state != 1 && a.state != 99;
            },
            kFrameGuardMs);
        return a;
    }
    static RTS_I32 Register(ServiceClient& c, const std::string& application) {
        Bytes record(application.begin(), application.end());
        record.push_back(0);
        while (record.size() % 4 != 0) record.push_back(0);
        const Bytes type = Words({0x10002});
        record.insert(record.end(), type.begin(), type.end());
        const auto tag = Find(c.Call(kGroupVisu, kRegister, TagBuilder().Data(1, record).Build()), 1);
        return tag ? static_cast<RTS_I32>(tag->U32()) : -100;
    }
    // A request of service 6: a mouse-down just inside the rectangle's top left corner.
    static Bytes MouseDownInRectangle(RTS_I32 client) {
        const RTS_UI32 inside = (TESTAPP_VISU_RECT_X1 + 5) << 16 | (TESTAPP_VISU_RECT_Y1 + 5);
        return TagBuilder()
            .Begin(kPostContainer)
            .Data(1, Words({VISU_EVENT_MOUSE_DOWN, inside, 0, static_cast<RTS_UI32>(client)}))
            .End()
            .Build();
    }
    static Bytes PaintRequest(RTS_I32 client, RTS_UI32 continuation = 0) {
        TagBuilder b;
        b.Begin(kPaintContainer).Data(1, Words({1, 0, 0, static_cast<RTS_UI32>(client)}));
        if (continuation != 0) b.U32(4, continuation);
        return b.End().Build();
    }
    // The next frame: its bytes, the replies it took and their continuation ids. What did not
    // arrive is reported as a failure, and the frame comes back incomplete (empty when not even
    // its first part came): callers judge what it holds, never more.
    struct Frame {
        Bytes data;
        int replies = 0;
        std::vector<RTS_UI32> ids;
        bool complete = false;
    };
    static Frame NextFrame(ServiceClient& c, RTS_I32 client) {
        Frame f;
        RTS_UI32 size = 0;
        bool end = false;
        int asked = 0, answered = 0;
        const bool first = Eventually(
            [&] {
                ++asked;
                const ServiceReply reply = c.Call(kGroupVisu, kPaintData, PaintRequest(client));
                if (reply.received) ++answered;
                const auto part = Find(reply, kPaintContainer);
                const Tag* transfer = part ? part->Find(2) : nullptr;
                if (transfer == nullptr || transfer->U32(8) == 0 || part->Find(3) == nullptr) return false;
                size = transfer->U32(8);
                f.ids.push_back(transfer->U32(12));
                f.data = part->Find(3)->content;
                end = part->Find(4) != nullptr;
                return true;
            },
            kFrameGuardMs);
        if (!first) {
            ADD_FAILURE() << "no frame for client " << client << " within " << kFrameGuardMs << " ms: " << asked
                          << " paint-data requests, " << answered << " answered, none with a frame";
            return f;
        }
        f.replies = 1;
        while (!end && f.replies < 1000) {
            const auto part = Find(c.Call(kGroupVisu, kPaintData, PaintRequest(client, f.ids[0])), kPaintContainer);
            if (!part || part->Find(3) == nullptr) break;
            f.data.insert(f.data.end(), part->Find(3)->content.begin(), part->Find(3)->content.end());
            end = part->Find(4) != nullptr;
            ++f.replies;
        }
        if (!end) {
            ADD_FAILURE() << "frame " << f.ids[0] << " of client " << client << " ended early: " << f.data.size()
                          << " of " << size << " bytes in " << f.replies << " replies, no last part";
        }
        f.complete = end;
        f.data.resize(std::min<size_t>(f.data.size(), size));
        return f;
    }
    // Waits for a frame whose last fill (what a click into the rectangle changes) is `colour`;
    // false when a frame did not arrive or none had that colour within the guard.
    static bool FrameEndsWithFill(ServiceClient& c, RTS_I32 client, RTS_UI32 colour) {
        std::vector<RTS_UI32> last;
        bool arrived = true;
        const bool found = Eventually(
            [&] {
                const Frame f = NextFrame(c, client);
                arrived = f.complete;
                last = DecodeFrame(f.data).fills;
                return !arrived || (!last.empty() && last.back() == colour);
            },
            kFrameGuardMs);
        if (!arrived) return false;
        if (!found) ADD_FAILURE() << "no frame ended with fill 0x" << std::hex << colour << "; the last had " << last.size() << " fills";
        return found;
    }

};

}  // namespace velmora::test::visuapp
