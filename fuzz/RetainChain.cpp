// The segment chain of the retain memory under a run of operations. The input is a stored
// retain memory (the simulation image the retain component reads when it opens the memory),
// then operations: allocate (in the retain memory or on the heap, with sizes at and past the
// edges of the memory and of 32 bits), free in every mode, the update, free all, the shell's
// clear followed by the restart it asks for, a restart with another configured size, and a raw
// image restored into the running memory.
//
// After every step: every segment the chain reaches ends inside the memory (an unsized first
// segment excepted) and the chain reaches the end of the memory; every area handed out lies
// inside the memory with its header, apart from the others, and still holds what was written
// into it. After a raw image was restored the memory may hold anything until the next restart:
// only the areas handed out are checked then. A restart gives the image back as it was written,
// its segments in use now reserved, when the configured size is not below the image's.
#include "RetainSupport.h"

#include "CmpRetainChain.h"
#include "CmpRetainInternal.h"
#include "CmpSettingsItf.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using velmora::fuzz::Fail;
using velmora::fuzz::Input;

constexpr RTS_UI32 kHeader = RETAIN_HEADER_SIZE;
const char* const kNames[] = {"A", "B", "C", "D"};
const RTS_GUID kGuids[] = {{0x11111111, 1, 1, {1}}, {0x22222222, 2, 2, {2}}, {0x33333333, 3, 3, {3}}};
// Configured sizes a restart may switch to.
constexpr RTS_UI32 kSizes[] = {velmora::fuzz::kRetainMemorySize, 2048, 8192, 1002};

// An area handed out and not yet freed, and the byte it was filled with.
struct Area {
    const char* name;
    RTS_UI8* data;
    RTS_UI32 size;
    bool inMemory;
    RTS_UI8 fill;
};

class Run {
public:
    explicit Run(Input& in) : in_(in) {}

    void Step() {
        const RTS_UI8 op = in_.Byte();
        switch (op % 8) {
            case 0: Allocate(RETAIN_TYPE_IN_SRAM); break;
            case 1: Allocate(in_.Byte() % 2 == 0 ? RETAIN_TYPE_NONE : RETAIN_TYPE_ON_POWERFAIL); break;
            case 2: Free(); break;
            case 3: RetainUpdate(); break;
            case 4: FreeAll(); break;
            case 5: Clear(); break;
            case 6: Restart(kSizes[in_.Byte() % 4]); break;
            default: RestoreRaw(); break;
        }
        Check();
    }

    // Leaves nothing behind for the next input: the areas, the retain files, the size.
    void End() {
        RetainFreeAll();
        areas_.clear();
        for (const char* name : kNames) retain::DeleteRetainFile(name);
        SettgSetIntValue(CMPRETAIN_SETTINGS_SECTION, CMPRETAIN_KEY_SIZE, velmora::fuzz::kRetainMemorySize, 10);
    }

private:
    RTS_UI32 Size() {
        const RTS_UI32 memory = configured_;
        const RTS_UI32 edges[] = {0,           1,           3,           4,           kHeader,     100,
                                  memory - 48, memory - 47, memory - 24, memory - 23, memory,      memory + 1,
                                  0x7FFFFFFFu, 0xFFFFFFE4u, 0xFFFFFFE5u, 0xFFFFFFF0u, 0xFFFFFFFFu, RETAIN_UNSIZED_MARKER};
        const RTS_UI8 pick = in_.Byte();
        if (pick < sizeof(edges) / sizeof(edges[0])) return edges[pick];
        return in_.U16() % (memory + 64);
    }

    void Allocate(RTS_UI32 type) {
        const RTS_UI8 how = in_.Byte();
        const char* name = kNames[how % 4];
        const RTS_GUID* guid = (how >> 2) % 4 == 3 ? nullptr : &kGuids[(how >> 2) % 4];
        const RTS_UI16 areaType = (how & 0x10) != 0 ? 0x120 : 0x20;
        const RTS_UI32 reportNew = (how >> 5) & 1;
        const RTS_UI32 size = Size();
        // A heap area of hundreds of megabytes is the heap's affair, not the chain's.
        if (type != RETAIN_TYPE_IN_SRAM && size > 0x100000 && size < 0x7FFFFFFFu) return;
        void* data = nullptr;
        const RTS_RESULT result = RetainAlloc(name, guid, type, areaType, size, reportNew, &data);
        if (result != ERR_OK && result != ERR_NOT_INITIALIZED) return;
        if (data == nullptr) Fail("an allocation answered success without an area");
        for (const Area& a : areas_) {
            if (a.data == data) return;  // the same area asked for again
        }
        const Area area{name, static_cast<RTS_UI8*>(data), size, type == RETAIN_TYPE_IN_SRAM,
                        static_cast<RTS_UI8>(0x40 + areas_.size())};
        if (area.inMemory) Inside(area);
        memset(area.data, area.fill, area.size);
        areas_.push_back(area);
    }

    void Free() {
        const RTS_UI8 which = in_.Byte();
        const RTS_UI32 mode = in_.Byte() % 5;
        if (areas_.empty()) return;
        const size_t index = which % areas_.size();
        const Area area = areas_[index];
        if (RetainFree(area.name, area.data, mode) == ERR_OK) areas_.erase(areas_.begin() + static_cast<long>(index));
    }

    void FreeAll() {
        RetainFreeAll();
        areas_.clear();
    }

    // The shell's clearsram (a segment number, or every segment), then the restart it asks for.
    void Clear() {
        const RTS_UI8 target = in_.Byte();
        {
            std::lock_guard guard(retain::S().lock);
            if (!retain::HasMemory()) return;
            retain::Chain chain = retain::TheChain();
            long index = 0;
            bool cleared = false;
            chain.Walk([&](RTS_UI32 offset, const retain::Header&) {
                if (target == 0xFF || index == target) {
                    chain.FreeSegment(offset);
                    cleared = true;
                }
                ++index;
                return true;
            });
            if (cleared) RetainUpdate();
        }
        Restart(configured_);
    }

    // The applications release their areas (Mode 0), the component lets go of the memory and
    // writes its image, and starts again, with the configured size given.
    void Restart(RTS_UI32 size) {
        for (const Area& a : areas_) RetainFree(a.name, a.data, RETAIN_FREE_KEEP);
        areas_.clear();
        velmora::fuzz::Hook(CmpRetain__Entry, CH_EXIT2);
        configured_ = size;
        SettgSetIntValue(CMPRETAIN_SETTINGS_SECTION, CMPRETAIN_KEY_SIZE, static_cast<RTS_I32>(size), 10);
        const std::string image = velmora::fuzz::ReadPlcLogicFile("SRAMSimulation.ret");
        velmora::fuzz::MustRun(CmpRetain__Entry, {CH_INIT, CH_INIT2});
        raw_ = false;
        std::lock_guard guard(retain::S().lock);
        retain::OpenMemory();
        ComesBack(image);
    }

    // A raw image restored into the running memory at the raw-restore offset.
    void RestoreRaw() {
        const size_t length = in_.U16() % (configured_ + 64);
        velmora::fuzz::WritePlcLogicFile("A/Raw.ret", in_.Take(length));
        if (RetainRestoreFromFile("Raw", "A", nullptr, 0, nullptr, 0) != ERR_RETAIN_FILE) raw_ = true;
    }

    // The image written at the last stop: kept whole when the memory may hold it.
    void ComesBack(const std::string& image) {
        if (image.empty() || image.size() > configured_) return;
        std::vector<RTS_UI8> expected(image.begin(), image.end());
        retain::Chain stored(expected.data(), static_cast<RTS_UI32>(expected.size()));
        RTS_UI64 walked = 0;
        if (!stored.HasUnsizedFirst() && !stored.Valid(&walked)) return;
        stored.Reserve();
        const retain::Memory& m = retain::S().memory;
        if (m.size != expected.size() || memcmp(m.base, expected.data(), expected.size()) != 0) {
            Fail("a restart did not give the stored memory back");
        }
    }

    static void Inside(const Area& a) {
        const retain::Memory& m = retain::S().memory;
        if (m.base == nullptr || a.data - kHeader < m.base ||
            static_cast<RTS_UI64>(a.data - m.base) + a.size > m.size) {
            Fail("an area was handed out that does not lie inside the retain memory");
        }
    }

    void Check() {
        std::lock_guard guard(retain::S().lock);
        for (const Area& a : areas_) {
            if (!a.inMemory) continue;
            Inside(a);
            if (!raw_ && !retain::IsUsed(retain::ReadHeader(a.data - kHeader).tag)) Fail("an area's segment is not in use");
        }
        if (raw_) return;
        for (size_t i = 0; i < areas_.size(); ++i) {
            const Area& a = areas_[i];
            if (std::any_of(a.data, a.data + a.size, [&a](RTS_UI8 b) { return b != a.fill; })) {
                Fail("an area lost what was written into it");
            }
            for (size_t j = i + 1; j < areas_.size(); ++j) {
                const Area& b = areas_[j];
                if (a.inMemory && b.inMemory && a.data < b.data + b.size && b.data < a.data + a.size) {
                    Fail("two areas overlap");
                }
            }
        }
        if (!retain::HasMemory()) return;
        const retain::Chain chain = retain::TheChain();
        chain.Walk([&chain](RTS_UI32 offset, const retain::Header& header) {
            if (!chain.Fits(offset, header) && !retain::Chain::IsUnsized(offset, header)) {
                Fail("a segment ends beyond the retain memory");
            }
            return true;
        });
        RTS_UI64 walked = 0;
        if (!chain.HasUnsizedFirst() && !chain.Valid(&walked)) Fail("the chain does not reach the end of the memory");
    }

    Input& in_;
    std::vector<Area> areas_;
    RTS_UI32 configured_ = velmora::fuzz::kRetainMemorySize;
    bool raw_ = false;
};

}  // namespace

// Input: u16 length of the stored memory, its bytes, then the operations.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::BringUpRetain();
    Input in(data, size);
    const size_t imageSize = in.U16() % (2 * velmora::fuzz::kRetainMemorySize + 1);
    velmora::fuzz::WritePlcLogicFile("SRAMSimulation.ret", in.Take(imageSize));

    velmora::fuzz::RetainRun component;
    Run run(in);
    for (int steps = 0; steps < 64 && !in.empty(); ++steps) run.Step();
    run.End();
    return 0;
}
