// Session ids: 32 random bits with bit 31 set. Should the random source fail, a digest over
// time stamps, the device's identity, a counter and the previous id stands in for it.
#include "CmpSrvInternal.h"

#include "CmpChecksumItf.h"
#include "CmpCryptMD5Itf.h"
#include "CmpLogItf.h"
#include "CmpSrvTestHooks.h"
#include "PalRandom.h"
#include "PalTime.h"
#include "SysTargetItf.h"
#include "SysTimeRtcItf.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace srv {

namespace {

std::atomic<RTS_UI32> s_counter{0};
std::atomic<RTS_UI32> s_lastId{0};  // the previous id without bit 31

bool SystemRandom(void* pBuffer, size_t size) { return pal::RandomBytes(pBuffer, size); }

std::atomic<testing::RandomSource> s_randomSource{&SystemRandom};

void XorLe32(RTS_UI8* p, RTS_UI32 v) {
    for (int i = 0; i < 4; ++i) p[i] ^= static_cast<RTS_UI8>(v >> (8 * i));
}
void PutLe64(RTS_UI8* p, RTS_UI64 v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<RTS_UI8>(v >> (8 * i));
}

// The fallback: predictable by design of its inputs, so it is only used when the random
// source fails, and it says so in the log.
RTS_UI32 DigestId(RTS_UI32 counter) {
    RTS_UI8 block[256] = {};
    XorLe32(block + 0, pal::TickMs());
    PutLe64(block + 8, pal::ClockNs() / 1000);
    RTS_UI64 nowMs = 0;
    SysTimeRtcHighResGet(&nowMs);
    XorLe32(block + 16, static_cast<RTS_UI32>(nowMs / 1000));
    PutLe64(block + 24, nowMs);
    // The device's serial number (at most 224 bytes with its terminator) and node name (at
    // most 64 characters), each copied into the block by the target identity itself.
    char* serial = reinterpret_cast<char*>(block + 32);
    RTS_I32 serialLength = 224;
    SysTargetGetSerialNumber(&serial, &serialLength);
    block[32 + 223] = 0;
    RTS_WCHAR name[64] = {};
    RTS_I32 nameLength = 64;
    SysTargetGetNodeName(name, &nameLength, 0, 0);
    memcpy(block + 128, name, sizeof(name));
    XorLe32(block + 240, counter);
    XorLe32(block + 248, s_lastId.load());

    char hex[CRYPT_MD5_HEX_SIZE];
    if (CryptMD5Calculate(block, sizeof(block), hex, sizeof(hex)) == ERR_OK) {
        hex[8] = '\0';
        return static_cast<RTS_UI32>(strtoul(hex, nullptr, 16));
    }
    return CRC32Finish2(CRC32Update2(CRC32Init(), block, sizeof(block)));
}

}  // namespace

void SessionSeed(RTS_UI32 ulSeed) { s_counter.store(ulSeed); }

void SessionTick() { s_counter.fetch_add(1); }

namespace testing {

void SetRandomSource(RandomSource source) { s_randomSource.store(source != nullptr ? source : &SystemRandom); }

}  // namespace testing

}  // namespace srv

RTS_RESULT ServerGenerateSessionId(RTS_UI32* pulSessionId) {
    using namespace srv;
    const RTS_UI32 counter = s_counter.fetch_add(1) + 1;
    RTS_UI32 id = 0;
    if (!s_randomSource.load()(&id, sizeof(id))) {
        LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_ERROR, ERR_FAILED, 0,
               "Random source failed: session id derived from time and device identity");
        id = DigestId(counter);
    }
    s_lastId.store(id & ~SRV_SESSION_FLAG);
    if (pulSessionId != nullptr) *pulSessionId = id | SRV_SESSION_FLAG;
    return ERR_OK;
}
