// The target visualisation's paint-command interpreter (ExecutePaintCommands) on a headless
// instance of 800 x 480, beside the same work done by direct SysGraphic calls in the same run:
// a buffer of 1000 commands of the families built so far (invalidated rectangles restored from
// the background, clip rectangles pushed and popped), in ms per buffer. The difference is what
// the command loop, the bounded reader and the drawing-target rule cost. The drawing commands
// (rectangles, fills, pens) join this comparison when their handlers exist.
#include "BenchMain.h"
#include "CmpMemPoolItf.h"
#include "CmpTargetVisuPaint.h"
#include "ComponentRecords.h"
#include "VisuPaintWriter.h"

#include <vector>

namespace {

constexpr RTS_I16 kWidth = 800;
constexpr RTS_I16 kHeight = 480;
constexpr int kCommands = 1000;
const RTS_HANDLE kNoWindow = reinterpret_cast<RTS_HANDLE>(1);

SysGraphicRect Cell(int n) {
    const int x = (n % 20) * 40;
    const int y = (n / 20 % 20) * 24;
    return SysGraphicRect{static_cast<RTS_I16>(x), static_cast<RTS_I16>(y), static_cast<RTS_I16>(x + 38),
                          static_cast<RTS_I16>(y + 22)};
}

struct Instance {
    SysWindowClient client{};
    TargetVisuInstanceData data{};
    Instance() {
        static const bool pools = velmora::test::RunHooks(CmpMemPool__Entry, {CH_PREINIT, CH_INIT});
        (void)pools;
        TargetVisuPaintTablesInit();
        client.ulClientId = 1;
        client.hWindow = kNoWindow;
        client.hEditWindow = RTS_INVALID_HANDLE;
        client.hTargetOverride = RTS_INVALID_HANDLE;
        SysGraphicCreateCompatibleDeviceContextWithCustomSize(kNoWindow, kWidth, kHeight, &client.hWindowBuffer);
        SysGraphicCreateCompatibleDeviceContextWithCustomSize(kNoWindow, kWidth, kHeight, &client.hBackground);
        client.pInstanceData = &data;
        TargetVisuInstanceDataInit(&data, 0, 0);
    }
    ~Instance() {
        TargetVisuInstanceDataRelease(&data, client.hWindowBuffer);
        SysGraphicDeleteDeviceContext(kNoWindow, client.hWindowBuffer);
        SysGraphicDeleteDeviceContext(kNoWindow, client.hBackground);
    }
};

// One in three commands restores a rectangle from the background; the others clip and unclip.
void WriteCommands(VisuPaintWriter* w) {
    for (int n = 0; n < kCommands; ++n) {
        const SysGraphicRect r = Cell(n);
        const RTS_UI32 id = n % 3 == 0 ? 7 : (n % 3 == 1 ? 8 : 9);
        VisuPaintBegin(w, id);
        VisuPaintRect(w, r.left, r.top, r.right, r.bottom);
        VisuPaintEnd(w);
    }
}

void BM_Interpreter(benchmark::State& state) {
    Instance instance;
    std::vector<uint32_t> data(kCommands * 8);
    VisuPaintWriter w;
    VisuPaintWriterInit(&w, data.data(), static_cast<uint32_t>(data.size() * 4), 0);
    WriteCommands(&w);
    VisuPaintBuffer buffer{};
    for (auto _ : state) {
        VisuPaintBufferPublish(&buffer, &w);
        ExecutePaintCommands(&instance.client, &buffer);
    }
}
BENCHMARK(BM_Interpreter)->Unit(benchmark::kMillisecond);

void BM_DirectSysGraphic(benchmark::State& state) {
    Instance instance;
    const SysWindowClient& c = instance.client;
    for (auto _ : state) {
        RTS_HANDLE paint = RTS_INVALID_HANDLE;
        SysGraphicBeginPaint(c.hWindowBuffer, &paint);
        for (int n = 0; n < kCommands; ++n) {
            const SysGraphicRect r = Cell(n);
            if (n % 3 == 0) {
                SysGraphicInvalidateRectangle(c.hWindowBuffer, r);
                SysGraphicBitBlt(c.hWindowBuffer, c.hBackground, r);
            } else if (n % 3 == 1) {
                const SysGraphicRect clip{r.left, r.top, static_cast<RTS_I16>(r.right + 1), static_cast<RTS_I16>(r.bottom + 1)};
                SysGraphicSetClipRectangle(c.hWindowBuffer, &clip);
            } else {
                SysGraphicSetClipRectangle(c.hWindowBuffer, nullptr);
            }
        }
        SysGraphicEndPaint(c.hWindowBuffer, paint);
        SysGraphicResetInvalidation(c.hWindowBuffer);
    }
}
BENCHMARK(BM_DirectSysGraphic)->Unit(benchmark::kMillisecond);

}  // namespace

VELMORA_BENCHMARK_MAIN();
