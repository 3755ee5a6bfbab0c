/*
 * Builds paint command buffers in memory and runs them against two off-screen surfaces, so tests
 * can check the resulting pixels and log entries. Setup prepares the memory pools, log capture,
 * command table, client and instance data, in that order, and teardown undoes the per-test state.
 * A test passes a callback that writes commands; the callback's output becomes a self-contained
 * buffer that is executed on the shared client.
 */
#include "TargetVisuPaintSupport.h"

#include "CmpMemPoolItf.h"
#include "ComponentRecords.h"
#include "PalProgram.h"
#include "SysGraphicPrivate.h"

#include <cstring>

namespace targetvisutest {

namespace {

// The window the contexts are made compatible with: no window layer knows it, so they are
// plain off-screen surfaces and the window calls answer "no such window".
const RTS_HANDLE kNoWindow = reinterpret_cast<RTS_HANDLE>(1);

}  // namespace

PaintBuffer MakeBuffer(const std::function<void(VisuPaintWriter*)>& commands, bool bSwapped,
                       const std::function<void(VisuPaintBuffer*)>& patch) {
    std::vector<uint32_t> scratch(64 * 1024);
    VisuPaintWriter w;
    // The capacity is given in bytes: 64 * 1024 words of 4 bytes make 262144.
    VisuPaintWriterInit(&w, scratch.data(), static_cast<uint32_t>(scratch.size() * 4), bSwapped ? 1 : 0);
    commands(&w);
    EXPECT_FALSE(w.bOverflow);
    PaintBuffer buffer;
    buffer.data.reset(new RTS_UI8[w.ulSize == 0 ? 1 : w.ulSize]);
    memcpy(buffer.data.get(), scratch.data(), w.ulSize);
    VisuPaintBufferPublish(&buffer.head, &w);
    // The scratch memory dies on return, so the head must point at the heap copy. That block keeps
    // its address when the buffer is moved to the caller.
    buffer.head.pFirstCommand = buffer.data.get();
    // Runs last, so a test can override any header field, including the pointer just set.
    if (patch) patch(&buffer.head);
    return buffer;
}

void PaintTest::SetUp() {
    // The static makes the pool hooks run once per process; later tests only recheck the stored
    // result.
    static const bool pools = velmora::test::RunHooks(CmpMemPool__Entry, {CH_PREINIT, CH_INIT});
    ASSERT_TRUE(pools);
    pal::SetProgramDirectoryForTest(dir_.path());
    log_ = std::make_unique<cmplog::testing::EntryCapture>();
    TargetVisuPaintTablesInit();
    client_.ulClientId = kClientId;
    client_.hWindow = kNoWindow;
    client_.hEditWindow = RTS_INVALID_HANDLE;
    client_.hTargetOverride = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicCreateCompatibleDeviceContextWithCustomSize(kNoWindow, kWidth, kHeight, &client_.hWindowBuffer),
              ERR_OK);
    ASSERT_EQ(SysGraphicCreateCompatibleDeviceContextWithCustomSize(kNoWindow, kWidth, kHeight, &client_.hBackground),
              ERR_OK);
    Fill(client_.hWindowBuffer, SysGraphicRect{0, 0, kWidth, kHeight}, 0xFFFFFFFF);
    Fill(client_.hBackground, SysGraphicRect{0, 0, kWidth, kHeight}, 0xFFFFFFFF);
    client_.pInstanceData = &data_;
    ASSERT_EQ(TargetVisuInstanceDataInit(&data_, 0, 0), ERR_OK);
}

void PaintTest::TearDown() {
    // Newest first, so an id replaced twice ends with its first handler: for A, then B, then C,
    // the list holds A and B, and undoing B before A leaves A.
    for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it) TargetVisuPaintCommandTable[it->first] = it->second;
    // Needs the window buffer, so it comes before the contexts are deleted.
    TargetVisuInstanceDataRelease(&data_, client_.hWindowBuffer);
    // The pens and brushes the commands left selected go with the buffers, as in the runtime.
    TargetVisuReleaseBufferObjects(client_.hWindowBuffer);
    TargetVisuReleaseBufferObjects(client_.hBackground);
    SysGraphicDeleteDeviceContext(kNoWindow, client_.hWindowBuffer);
    SysGraphicDeleteDeviceContext(kNoWindow, client_.hBackground);
    log_.reset();
}

void PaintTest::Reset(RTS_UI32 ulOptions, RTS_UI32 ulAntiAliasingMode) {
    // Only the instance data is renewed; the surfaces keep what was already painted.
    TargetVisuInstanceDataRelease(&data_, client_.hWindowBuffer);
    ASSERT_EQ(TargetVisuInstanceDataInit(&data_, ulOptions, ulAntiAliasingMode), ERR_OK);
}

void PaintTest::Execute(const std::function<void(VisuPaintWriter*)>& commands, bool bSwapped) {
    PaintBuffer buffer = MakeBuffer(commands, bSwapped);
    EXPECT_EQ(ExecutePaintCommands(&client_, &buffer.head), ERR_OK);
}

void PaintTest::Run(const std::function<void(VisuPaintWriter*)>& commands, bool bSwapped) {
    PaintBuffer buffer = MakeBuffer(commands, bSwapped);
    // Calls the table runner directly, without the status check that Execute makes.
    TargetVisuRunPaintCommands(&buffer.head, TargetVisuPaintCommandTable, &client_);
}

void PaintTest::Replace(RTS_UI32 id, TargetVisuPaintCommandHandler handler) {
    // The current handler is saved before it is overwritten, for TearDown to restore.
    replaced_.emplace_back(id, TargetVisuPaintCommandTable[id]);
    TargetVisuPaintCommandTable[id] = handler;
}

pal::draw::Color PaintTest::Pixel(SysGraphicDeviceContext hDc, int x, int y) {
    return pal::draw::GetPixel(sysgraphic::ContextOf(hDc)->pOsDc, x, y);
}

void PaintTest::Fill(SysGraphicDeviceContext hDc, SysGraphicRect rect, RTS_UI32 argb) {
    // The context keeps this background colour after the clear.
    ASSERT_EQ(SysGraphicSetBackgroundColor(hDc, argb), ERR_OK);
    ASSERT_EQ(SysGraphicClearRectangle(hDc, rect), ERR_OK);
}

std::vector<std::string> PaintTest::LogLines(const std::string& text) const {
    std::vector<std::string> lines;
    for (const LogEntry& entry : log_->entries()) {
        std::string line(cmplog::testing::TextOf(entry));
        // Plain case-sensitive substring match in capture order; an empty text matches every
        // entry.
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

}  // namespace targetvisutest
