/*
 * Starts and stops a runtime around a test and builds the parameter trees that tests send. Start
 * writes a configuration file into the test's temporary directory and initialises the component
 * manager from it; TearDown stops what is still running and resets the device root. The tree
 * builders report failures as test expectations and still return the handle.
 */
#include "IpcTestSupport.h"

#include "IpcComponents.h"
#include "PalFs.h"
#include "PalProgram.h"

#include <unistd.h>

namespace ipctest {

std::string BaseName() { return "T" + std::to_string(::getpid()) + "_"; }

void IpcTest::TearDown() {
    if (running_) Stop();
    pal::fs::SetDeviceRoot("");
}

void IpcTest::Start(const std::string& ipcSettings) {
    pal::SetProgramDirectoryForTest(dir_.path());
    pal::fs::SetDeviceRoot(dir_.path());
    std::string settings = ipcSettings;
    // For EventSync=0 in process 123 the section becomes EventSync=0 followed by
    // SharedMemBaseName=T123_, the same prefix ProtocolPeer puts before its channel name.
    if (settings.find("SharedMemBaseName") == std::string::npos) settings += "\nSharedMemBaseName=" + BaseName();
    dir_.write("VelmoraControl.cfg", "[SysFile]\n[CmpIpc]\n" + settings + "\n");
    ASSERT_EQ(CMInit3(dir_.file("VelmoraControl.cfg").c_str(), velmora::test::kIpcComponents, 0), ERR_OK);
    // Set before the checks below, so that TearDown shuts the runtime down even when one of them
    // ends Start early.
    running_ = true;
    RTS_RESULT result = ERR_FAILED;
    auto* ipc = static_cast<ComponentDescriptor*>(CMGetComponentByName("CmpIpc", &result));
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(ipc->State, CM_STATE_READY);
}

void IpcTest::Stop() {
    CMExit();
    running_ = false;
}

std::vector<LogEntry> IpcTest::Logged(const std::string& text) const {
    std::vector<LogEntry> found;
    for (const LogEntry& e : cmplog::testing::EntriesWith(text)) {
        if (e.CmpId == CMPID_CmpIpc) found.push_back(e);
    }
    return found;
}

IpcParam U32(const char* name, RTS_UI32 value) {
    IpcParam h = RTS_INVALID_HANDLE;
    EXPECT_EQ(IpcCreateParam(name, &h), ERR_OK);
    EXPECT_EQ(IpcParamSetValue(h, IPC_TYPE_UINT32, 4, &value), ERR_OK);
    return h;
}

IpcParam Text(const char* name, const std::string& text) {
    IpcParam h = RTS_INVALID_HANDLE;
    EXPECT_EQ(IpcCreateParam(name, &h), ERR_OK);
    EXPECT_EQ(IpcParamSetValue(h, IPC_TYPE_STRING, static_cast<RTS_UI32>(text.size()), text.c_str()), ERR_OK);
    return h;
}

IpcParam Bytes(const char* name, const std::vector<RTS_UI8>& bytes) {
    IpcParam h = RTS_INVALID_HANDLE;
    EXPECT_EQ(IpcCreateParam(name, &h), ERR_OK);
    // data() of an empty vector may be null, so a zero length is passed with the address of a real
    // byte.
    const RTS_UI8 none = 0;
    EXPECT_EQ(IpcParamSetValue(h, IPC_TYPE_BYTEARRAY, static_cast<RTS_UI32>(bytes.size()),
                               bytes.empty() ? &none : bytes.data()),
              ERR_OK);
    return h;
}

// The members become part of the tree, and users of it free just the outer handle.
IpcParam Struct(const char* name, std::initializer_list<IpcParam> members) {
    IpcParam h = RTS_INVALID_HANDLE;
    EXPECT_EQ(IpcCreateParam(name, &h), ERR_OK);
    for (IpcParam m : members) EXPECT_EQ(IpcParamAddMember(h, m), ERR_OK);
    return h;
}

std::vector<RTS_UI8> Serialise(IpcParam hParam, RTS_UI32 capacity) {
    std::vector<RTS_UI8> buffer(capacity);
    ipc::Stream s{buffer.data(), capacity, 0, 0};
    const RTS_RESULT result = hParam != RTS_INVALID_HANDLE ? ipc::ParamWrite(&s, hParam) : ipc::ParamWriteEmpty(&s);
    if (result != ERR_OK) return {};
    // Cuts the buffer from its capacity down to the bytes the stream really wrote.
    buffer.resize(s.writePos);
    return buffer;
}

}  // namespace ipctest
