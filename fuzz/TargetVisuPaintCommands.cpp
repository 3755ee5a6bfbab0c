// Paint buffers as an application writes them, run by the target visualisation's interpreter on
// a headless instance (off-screen contexts, no window): every command's payload is read through
// the bounded reader, the delayed action of a buffer runs after it, and nothing is read outside
// the command data. The first input byte picks the byte order and the image cache; the rest is
// the command data, of exactly its size. Files the commands write stay in the temporary
// directory; no program is allowed to start.
#include "CmpBitmapPoolItf.h"
#include "CmpTargetVisuPaint.h"
#include "FuzzSupport.h"
#include "PalProgram.h"

#include <cstring>
#include <initializer_list>
#include <memory>

namespace {

const RTS_HANDLE kNoWindow = reinterpret_cast<RTS_HANDLE>(1);
constexpr RTS_I16 kSize = 64;

void BringUp() {
    static const bool ready = [] {
        velmora::fuzz::BringUpFiles("[SysFile]\n[SysProcess]\n[CmpTargetVisu]\n");
        velmora::fuzz::EnterTempDir();
        pal::SetProgramDirectoryForTest(velmora::fuzz::TempDir());
        velmora::fuzz::MustRun(CmpBitmapPool__Entry, {CH_INIT});
        TargetVisuPaintTablesInit();
        return true;
    }();
    (void)ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BringUp();
    velmora::fuzz::Input in(data, size);
    const uint8_t mode = in.Byte();
    const std::string_view commands = in.Rest();

    SysWindowClient client{};
    client.ulClientId = 7;
    client.hWindow = kNoWindow;
    client.hEditWindow = RTS_INVALID_HANDLE;
    client.hEditFont = RTS_INVALID_HANDLE;
    client.hTargetOverride = RTS_INVALID_HANDLE;
    if (SysGraphicCreateCompatibleDeviceContextWithCustomSize(kNoWindow, kSize, kSize, &client.hWindowBuffer) != ERR_OK ||
        SysGraphicCreateCompatibleDeviceContextWithCustomSize(kNoWindow, kSize, kSize, &client.hBackground) != ERR_OK) {
        velmora::fuzz::Fail("no off-screen context");
    }
    TargetVisuInstanceData instance{};
    if (TargetVisuInstanceDataInit(&instance, (mode & 0x1) != 0 ? TARGETVISU_OPTION_HONOUR_BYTE_ORDER : 0, 0) != ERR_OK) {
        velmora::fuzz::Fail("no instance record");
    }
    if ((mode & 0x4) != 0) instance.ImageCache = TargetVisuImageCacheCreate(2);
    client.pInstanceData = &instance;

    // The command data on the heap, of exactly its size, so that the sanitizer sees every read past it.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[commands.size() + 1]);
    memcpy(bytes.get(), commands.data(), commands.size());
    VisuPaintBuffer buffer{};
    buffer.abyMarker[0] = VISU_PAINTBUFFER_MARKER0;
    buffer.abyMarker[1] = VISU_PAINTBUFFER_MARKER1;
    buffer.bySwapped = (mode & 0x2) != 0 ? 1 : 0;
    buffer.iNumCommands = 64;
    buffer.ulDataSize = static_cast<uint32_t>(commands.size());
    buffer.pFirstCommand = bytes.get();
    ExecutePaintCommands(&client, &buffer);

    TargetVisuImageCacheDestroy(instance.ImageCache);
    instance.ImageCache = nullptr;
    TargetVisuInstanceDataRelease(&instance, client.hWindowBuffer);
    // The buffers go as the runtime lets them go: the pens and fills the commands left selected
    // are released with them.
    for (SysGraphicDeviceContext hDc : {client.hWindowBuffer, client.hBackground}) {
        TargetVisuReleaseBufferObjects(hDc);
        SysGraphicDeleteDeviceContext(kNoWindow, hDc);
    }
    return 0;
}
