// The password transport: challenges remembered per channel and used once, the XOR scramble with
// the transport key, and the access-error block of refused replies.
#include "CmpUserMgrInternal.h"

#include "CmpChannelServerItf.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"

#include <array>
#include <cstring>

namespace usermgr {

namespace {

// The built-in transport key (what clients use unless they were given another).
constexpr const char* kBuiltInKey = "Vc7*qLx2$Rm9@Tz4&Kp1!Wd8+Hn5^Bf3";
static_assert(std::char_traits<char>::length("Vc7*qLx2$Rm9@Tz4&Kp1!Wd8+Hn5^Bf3") == USERMGR_TRANSPORT_KEY_LEN);

// Written at CH_INIT2, before any online request; read-only afterwards.
std::array<RTS_UI8, USERMGR_TRANSPORT_KEY_LEN> s_key{};

// --- challenges ----------------------------------------------------------------------------------------
// Each challenge handed out while a request of a channel was served, until a login of that channel
// uses it. A channel keeps its newest few. The table is every channel's: when it is full, the new
// challenge takes the place of the oldest one of the address that holds the most (its own first
// among equals), so that a host with many channels or many refusals pushes out only its own and
// never the challenge another host's login is about to use.
constexpr size_t kChallengeSlots = 32;
constexpr RTS_UI32 kChallengesPerChannel = 4;

struct Issued {
    bool used = false;
    RTS_UI32 channel = 0;
    RTS_UI32 address = 0;  // of the channel's host; 0: none known
    RTS_UI32 challenge = 0;
    RTS_UI64 serial = 0;  // age: smaller is older
};

std::mutex s_challengeLock;
std::array<Issued, kChallengeSlots> s_issued;
RTS_UI64 s_serial = 0;

RTS_UI32 HeldBy(RTS_UI32 address) {
    RTS_UI32 n = 0;
    for (const Issued& slot : s_issued) n += slot.used && slot.address == address ? 1u : 0u;
    return n;
}

// The place a full table gives up: the oldest challenge of the address that holds the most.
Issued* GivenUp(RTS_UI32 address) {
    RTS_UI32 most = HeldBy(address);
    RTS_UI32 mostAddress = address;
    for (const Issued& slot : s_issued) {
        const RTS_UI32 held = HeldBy(slot.address);
        if (held > most) {
            most = held;
            mostAddress = slot.address;
        }
    }
    Issued* oldest = nullptr;
    for (Issued& slot : s_issued) {
        if (slot.address != mostAddress) continue;
        if (oldest == nullptr || slot.serial < oldest->serial) oldest = &slot;
    }
    return oldest;
}

void Remember(RTS_UI32 ulChannelId, RTS_UI32 ulChallenge) {
    RTS_UI32 address = 0;
    if (NetServerGetChannelAddress(ulChannelId, &address) != ERR_OK) address = 0;
    std::lock_guard<std::mutex> guard(s_challengeLock);
    Issued* free = nullptr;
    Issued* oldestOfChannel = nullptr;
    RTS_UI32 ofChannel = 0;
    for (Issued& slot : s_issued) {
        if (!slot.used) {
            if (free == nullptr) free = &slot;
            continue;
        }
        if (slot.channel != ulChannelId) continue;
        ++ofChannel;
        if (oldestOfChannel == nullptr || slot.serial < oldestOfChannel->serial) oldestOfChannel = &slot;
    }
    Issued* target = ofChannel >= kChallengesPerChannel ? oldestOfChannel : (free != nullptr ? free : GivenUp(address));
    *target = Issued{true, ulChannelId, address, ulChallenge, ++s_serial};
}

// The key stream: the key's characters, the lowest challenge byte added at every fourth position.
void Scramble(const RTS_UI8* in, RTS_UI8* out, RTS_UI32 length, RTS_UI32 ulChallenge) {
    const RTS_UI8 challenge[4] = {static_cast<RTS_UI8>(ulChallenge & 0xFF), 0, 0, 0};
    for (RTS_UI32 i = 0; i < length; ++i) {
        const auto s = static_cast<RTS_UI8>(s_key[i % USERMGR_TRANSPORT_KEY_LEN] + challenge[i % 4]);
        out[i] = static_cast<RTS_UI8>(in[i] ^ s);
    }
}

bool ValidKey(const char* pszKey, size_t length) {
    if (length != USERMGR_TRANSPORT_KEY_LEN) return false;
    for (size_t i = 0; i < length; ++i) {
        if (pszKey[i] < 0x20 || pszKey[i] > 0x7E) return false;
    }
    return true;
}

RTS_RESULT WriteU32(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 value) {
    const RTS_UI8 bytes[4] = {static_cast<RTS_UI8>(value), static_cast<RTS_UI8>(value >> 8),
                              static_cast<RTS_UI8>(value >> 16), static_cast<RTS_UI8>(value >> 24)};
    return BTagWriteSingleTag(pWriter, ulTagId, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
}

// The channel a refused request came on. Inside a request that the service server is serving it
// is that request's channel. A refusal answered elsewhere (a worker's job, as the application
// group's asynchronous services run) names the session: the channel that carries it.
bool ChannelOfRefusal(RTS_UI32 ulSessionId, RTS_UI32* pChannel) {
    if (ServerGetCurrentChannel(pChannel) == ERR_OK) return true;
    if (ulSessionId == 0) return false;
    RTS_UI16 channels = 0;
    if (ServerGetMaxChannels(&channels) != ERR_OK) return false;
    for (RTS_UI32 i = 0; i < channels; ++i) {
        RTS_UI32 state = 0;
        ChannelInfo info{};
        RTS_UI32 size = sizeof(info);
        if (ServerGetChannelInfoByIndex(i, &state, &info, &size) != ERR_OK || state != NETSERVER_SLOT_OPEN ||
            size < sizeof(info)) {
            continue;
        }
        RTS_UI32 session = 0;
        if (ServerGetSessionId(info.ChannelId, &session) == ERR_OK && session == ulSessionId) {
            *pChannel = info.ChannelId;
            return true;
        }
    }
    return false;
}

}  // namespace

void ReadTransportKey() {
    char key[64] = {};
    RTS_I32 length = static_cast<RTS_I32>(sizeof(key) - 1);
    const bool set = SettgGetStringValue(USERMGR_COMPONENT_NAME, USERMGR_KEY_TRANSPORT_KEY, key, &length, kBuiltInKey,
                                         0) == ERR_OK;
    if (set && !ValidKey(key, strnlen(key, sizeof(key)))) {
        LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_WARNING, ERR_PARAMETER, 0,
               "[%s] %s is not 32 printable characters: the built-in key is used", USERMGR_COMPONENT_NAME,
               USERMGR_KEY_TRANSPORT_KEY);
    }
    const char* chosen = set && ValidKey(key, strnlen(key, sizeof(key))) ? key : kBuiltInKey;
    std::memcpy(s_key.data(), chosen, USERMGR_TRANSPORT_KEY_LEN);
}

void ForgetChallenges(RTS_UI32 ulChannelId) {
    std::lock_guard<std::mutex> guard(s_challengeLock);
    for (Issued& slot : s_issued) {
        if (slot.used && slot.channel == ulChannelId) slot = Issued{};
    }
}

void ForgetAllChallenges() {
    std::lock_guard<std::mutex> guard(s_challengeLock);
    s_issued.fill(Issued{});
}

}  // namespace usermgr

using namespace usermgr;

RTS_RESULT UserMgrGetChallenge(RTS_UI32* pulChallenge) {
    if (pulChallenge == nullptr) return ERR_PARAMETER;
    const RTS_RESULT result = ServerGenerateSessionId(pulChallenge);
    RTS_UI32 channel = 0;
    if (result == ERR_OK && ServerGetCurrentChannel(&channel) == ERR_OK) Remember(channel, *pulChallenge);
    return result;
}

RTS_RESULT UserMgrCheckChallenge(RTS_UI32 ulChannelId, RTS_UI32 ulChallenge) {
    std::lock_guard<std::mutex> guard(s_challengeLock);
    for (Issued& slot : s_issued) {
        if (slot.used && slot.channel == ulChannelId && slot.challenge == ulChallenge) {
            slot = Issued{};
            return ERR_OK;
        }
    }
    return ERR_NO_OBJECT;
}

RTS_RESULT UserMgrCryptPassword(const char* pszPassword, RTS_UI8* pOut, RTS_UI32* pulLength, RTS_UI32 ulCryptType,
                                RTS_UI32 ulChallenge) {
    if (pszPassword == nullptr || pOut == nullptr || pulLength == nullptr) return ERR_PARAMETER;
    if (ulCryptType != USERMGR_CRYPT_XOR) return ERR_NOT_SUPPORTED;
    const size_t length = strlen(pszPassword) + 1;
    if (length > 0xFFFFFFF0u) return ERR_PARAMETER;
    RTS_UI32 n = length > USERMGR_TRANSPORT_KEY_LEN ? static_cast<RTS_UI32>(length) : USERMGR_TRANSPORT_KEY_LEN;
    n = (n + 3u) & ~3u;
    if (*pulLength < n) {
        *pulLength = n;
        return ERR_BUFFERSIZE;
    }
    // The password, its terminator and zero filler, scrambled in place; nothing beyond the text is read.
    std::memset(pOut, 0, *pulLength);
    std::memcpy(pOut, pszPassword, length);
    Scramble(pOut, pOut, n, ulChallenge);
    *pulLength = n;
    return ERR_OK;
}

RTS_RESULT UserMgrDecryptPassword(const RTS_UI8* pData, RTS_UI32 ulLength, RTS_UI32 ulCryptType, RTS_UI32 ulChallenge,
                                  char* pszPassword, RTS_UI32* pulPasswordLength) {
    if (pData == nullptr || pulPasswordLength == nullptr) return ERR_PARAMETER;
    if (ulCryptType != USERMGR_CRYPT_XOR) return ERR_NOT_SUPPORTED;
    if (pszPassword == nullptr) {
        *pulPasswordLength = ulLength;
        return ERR_OK;
    }
    if (*pulPasswordLength < ulLength) {
        *pulPasswordLength = ulLength;
        return ERR_BUFFERSIZE;
    }
    std::memset(pszPassword, 0, *pulPasswordLength);
    Scramble(pData, reinterpret_cast<RTS_UI8*>(pszPassword), ulLength, ulChallenge);
    return ERR_OK;
}

RTS_RESULT UserMgrAddOnlineAccessError(BTagWriter* pWriter, RTS_RESULT result, const char* pszObject,
                                       RTS_UI32 ulRequiredRights, RTS_UI32 ulSessionId) {
    usermgr::LogRefusedAccess(result, pszObject, ulRequiredRights, ulSessionId);
    if (pWriter == nullptr) return ERR_OK;
    // The challenge counts for the channel the refused request came on, wherever it is answered.
    RTS_UI32 challenge = 0;
    RTS_UI32 channel = 0;
    if (ServerGenerateSessionId(&challenge) == ERR_OK && ChannelOfRefusal(ulSessionId, &channel)) {
        Remember(channel, challenge);
    }
    // The writer's overflow, if any, shows when the caller finishes it.
    WriteU32(pWriter, USERMGR_TAG_CRYPT_TYPE, USERMGR_CRYPT_XOR);
    WriteU32(pWriter, USERMGR_TAG_CHALLENGE, challenge);
    BTagWriterStartTag(pWriter, USERMGR_TAG_RESULT, BTAG_ALIGN_4_0, 0);
    const RTS_UI8 code[2] = {static_cast<RTS_UI8>(result), static_cast<RTS_UI8>(result >> 8)};
    BTagWriteSingleTag(pWriter, USERMGR_TAG_RESULT_CODE, BTAG_ALIGN_4_2, 0, code, sizeof(code));
    BTagWriterEndTag(pWriter, USERMGR_TAG_RESULT);
    BTagWriterStartTag(pWriter, USERMGR_TAG_OBJECT, BTAG_ALIGN_4_0, 0);
    const char* path = pszObject != nullptr ? pszObject : "";
    static const RTS_UI8 kNul = 0;
    BTagWriterStartTag(pWriter, USERMGR_TAG_OBJECT_PATH, BTAG_ALIGN_4_2, 0);
    BTagWriterAppendBlob(pWriter, path, static_cast<RTS_UI32>(strlen(path)));
    BTagWriterAppendBlob(pWriter, &kNul, 1);
    BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(pWriter, USERMGR_TAG_OBJECT_PATH);
    WriteU32(pWriter, USERMGR_TAG_OBJECT_RIGHTS, ulRequiredRights);
    BTagWriterEndTag(pWriter, USERMGR_TAG_OBJECT);
    return ERR_OK;
}
