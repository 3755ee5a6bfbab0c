// The file of changed I/O parameters ("IoConfig.par") as the I/O manager reads it when the
// configuration application registers.
//
// The input is the file. What the reader keeps is written back and read again: the second
// reading keeps the same records (the written file reads back into itself). Every input ends
// with the list of changed parameters cleared and the file gone.
#include "FuzzRequest.h"

#include "CmpIoMgrInternal.h"
#include "CmpIoMgrItf.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" {
RTS_RESULT CmpMemPool__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSettings__Entry(ComponentEntryRecord*);
RTS_RESULT CmpLog__Entry(ComponentEntryRecord*);
RTS_RESULT SysFile__Entry(ComponentEntryRecord*);
RTS_RESULT SysMem__Entry(ComponentEntryRecord*);
RTS_RESULT CmpEventMgr__Entry(ComponentEntryRecord*);
RTS_RESULT CmpApp__Entry(ComponentEntryRecord*);
RTS_RESULT CmpIoDrvIec__Entry(ComponentEntryRecord*);
RTS_RESULT CmpIoMgr__Entry(ComponentEntryRecord*);
}

namespace {

using velmora::fuzz::Fail;

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpApp", CmpApp__Entry, 0},
    {"CmpIoDrvIec", CmpIoDrvIec__Entry, 0},
    {"CmpIoMgr", CmpIoMgr__Entry, 0},
    {nullptr, nullptr, 0},
};

constexpr const char* kFile = "PlcLogic/IoConfig.par";

// What the reader kept, written back as the file.
std::string WrittenBack() {
    iomgr::WriteParameterFile();
    std::ifstream in(velmora::fuzz::TempFile(kFile), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the file as the registration of the configuration application does.
void Register() {
    IoMgrUnregisterConfigApplication("FuzzApp");
    if (IoMgrRegisterConfigApplication("FuzzApp") != ERR_OK) Fail("the configuration application is refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::StartComponents(kTable, "[SysFile]\nPlcLogicPrefix=1\n[CmpIoMgr]\nStoreChangedParameters=1\n");
    std::filesystem::create_directories(velmora::fuzz::TempFile("PlcLogic"));
    velmora::fuzz::WriteTempFile(kFile, std::string_view(reinterpret_cast<const char*>(data), size));
    Register();
    const std::string first = WrittenBack();
    Register();
    const std::string second = WrittenBack();
    if (first != second) Fail("the written file does not read back into itself");
    IoMgrUnregisterConfigApplication("FuzzApp");
    iomgr::ClearChangedParametersAndFile(true);
    return 0;
}
