// A paint buffer as downloaded visualisation code writes it, executed by the target
// visualisation's interpreter (ExecutePaintCommands) on a headless instance of 64 x 48: the
// first byte holds the instance options (bit 0 honours the buffer's byte-order flag) and, in
// its high nibble, the anti-aliasing mode; the second the buffer's byte-order flag (bit 0), a
// suppression level of 1 (bit 1) and painting while suppressed (bit 2); then the u16 number of
// commands; the rest is the command data, in memory of exactly its size, so that a read past
// it is seen. Every input starts on a fresh instance record; the clipping the last input left
// in the two buffers is removed. Layers are refused above 4096 x 4096 pixels; inputs that make
// many of the largest need memory in proportion (libFuzzer's -rss_limit_mb sees them).
#include "FuzzSupport.h"

#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"
#include "SysGraphicItf.h"

#include <cstring>
#include <memory>

namespace {

const RTS_HANDLE kNoWindow = reinterpret_cast<RTS_HANDLE>(1);

struct Instance {
    SysWindowClient client{};
    TargetVisuInstanceData data{};
};

Instance& Bring() {
    static Instance* instance = [] {
        velmora::fuzz::BringUpFiles("[SysFile]\n[SysGraphic]\n");
        velmora::fuzz::MustRun(SysGraphic__Entry, {CH_INIT, CH_INIT2});
        velmora::fuzz::MustRun(CmpTargetVisu__Entry, {CH_INIT, CH_INIT2});
        auto* in = new Instance();
        in->client.ulClientId = 1;
        in->client.hWindow = kNoWindow;
        in->client.hEditWindow = RTS_INVALID_HANDLE;
        in->client.hTargetOverride = RTS_INVALID_HANDLE;
        in->client.pInstanceData = &in->data;
        if (SysGraphicCreateCompatibleDeviceContextWithCustomSize(kNoWindow, 64, 48, &in->client.hWindowBuffer) != ERR_OK ||
            SysGraphicCreateCompatibleDeviceContextWithCustomSize(kNoWindow, 64, 48, &in->client.hBackground) != ERR_OK) {
            velmora::fuzz::Fail("no buffers to draw into");
        }
        return in;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Instance& in = Bring();
    velmora::fuzz::Input input(data, size);
    const uint8_t options = input.Byte();
    const uint8_t flags = input.Byte();
    const uint16_t count = input.U16();
    const std::string_view commands = input.Rest();

    if (TargetVisuInstanceDataInit(&in.data, options & 0x1u, options >> 4) != ERR_OK) {
        velmora::fuzz::Fail("no instance record");
    }
    in.data.PaintSuppression = (flags & 0x2) != 0 ? 1 : 0;
    in.data.PaintWhileSuppressed = (flags & 0x4) != 0 ? 1 : 0;
    SysGraphicSetClipRectangle(in.client.hWindowBuffer, nullptr);
    SysGraphicSetClipRectangle(in.client.hBackground, nullptr);

    std::unique_ptr<uint8_t[]> bytes(new uint8_t[commands.empty() ? 1 : commands.size()]);
    memcpy(bytes.get(), commands.data(), commands.size());
    VisuPaintBuffer buffer{};
    buffer.abyMarker[0] = VISU_PAINTBUFFER_MARKER0;
    buffer.abyMarker[1] = VISU_PAINTBUFFER_MARKER1;
    buffer.bySwapped = flags & 0x1;
    buffer.ulReady = 1;
    buffer.iNumCommands = count;
    buffer.ulDataSize = static_cast<uint32_t>(commands.size());
    buffer.pFirstCommand = commands.empty() ? nullptr : bytes.get();
    if (ExecutePaintCommands(&in.client, &buffer) != ERR_OK) velmora::fuzz::Fail("an execution answers an error");
    if (in.data.InvalidRectCount != 0) velmora::fuzz::Fail("invalid rectangles left after an execution");
    if (in.data.ClipStack.Depth < -1 || in.data.ClipStack.Depth >= TARGETVISU_CLIP_STACK_SIZE) {
        velmora::fuzz::Fail("the clip stack outside its entries");
    }
    if (in.data.LayerStackTop < -1 || in.data.LayerStackTop >= TARGETVISU_LAYER_STACK_SIZE) {
        velmora::fuzz::Fail("the layer stack outside its entries");
    }
    TargetVisuInstanceDataRelease(&in.data, in.client.hWindowBuffer);
    return 0;
}
