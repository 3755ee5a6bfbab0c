// Packet files as a device may find them (".trace.csv" in the PlcLogic directory): the reader of
// configurations with and without a record array and the restore of a packet with its samples.
// Every read ends; what it allocated goes with its release (the sanitizer build's leak check); a
// restored packet can be read back and stored again.
#include "TraceSupport.h"

#include <vector>

namespace {

using velmora::fuzz::Fail;

constexpr const char* kPath = "$PlcLogic$/Fuzz.trace.csv";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::BringUpTrace();
    velmora::fuzz::WriteTraceFile(kPath, std::string_view(reinterpret_cast<const char*>(data), size));
    TracePacketFileConfig config{};
    RTS_UI32 count = 0;
    const RTS_RESULT counted = TraceMgrGetConfigFromFile(kPath, &config, nullptr, 100, &count);
    TraceMgrGetConfigFromFileRelease(&config, nullptr, 0);
    if (counted == 22 && count > 0 && count <= 100) {
        std::vector<TraceRecordConfig> records(count);
        RTS_UI32 read = 0;
        TraceMgrGetConfigFromFile(kPath, &config, records.data(), count, &read);
        if (read > count) Fail("more records read than the array holds");
        TraceMgrGetConfigFromFileRelease(&config, records.data(), read);
    }

    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketRestore(kPath, &result);
    if (result == ERR_OK) {
        RTS_RESULT walk = ERR_FAILED;
        for (RTS_HANDLE r = TraceMgrRecordGetFirst(p, &walk); walk == ERR_OK; r = TraceMgrRecordGetNext(p, r, &walk)) {
            RTS_UI32 bytes = 0;
            TraceMgrPacketRead(p, r, nullptr, &bytes);
        }
        TraceMgrPacketStore(p, "$PlcLogic$/Again.trace.csv");
    }
    velmora::fuzz::ResetTrace();
    return 0;
}
