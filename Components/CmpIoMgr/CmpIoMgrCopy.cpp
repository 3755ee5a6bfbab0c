// The copy functions the drivers call in their read and write methods: one channel between the
// driver's process image and the IEC variable, little-endian as it stands or with the bytes of
// each element reversed (big-endian images).
#include "CmpIoMgrInternal.h"

#include "CmpAppItf.h"
#include "SysCpuHandlingItf.h"
#include "SysExceptItf.h"
#include "SysInternalLibItf.h"

#include <cstring>
#include <mutex>

namespace iomgr {

namespace {

enum class Direction { kInput, kOutput };

// A channel without a place to copy from or to is an error of the configuration: the
// configuration application gets exception 18.
RTS_RESULT ConfigurationError() {
    char name[IOMGR_CONFIG_APP_NAME_SIZE];
    {
        std::lock_guard<std::recursive_mutex> guard(S().configLock);
        memcpy(name, S().szConfigApplication, sizeof(name));
    }
    if (name[0] != '\0') {
        if (ApplicationRecord* pApp = AppFindApplicationByName(name, nullptr)) {
            AppGenerateException(pApp, RTSEXCPT_IO_CONFIG_ERROR);
        }
    }
    return ERR_PARAMETER;
}

bool Usable(const IoChannelMap* pChannel, const void* pBuffer) {
    return pChannel != nullptr && pChannel->pIecAddress != nullptr && pBuffer != nullptr;
}

RTS_UI8* IecBytes(const IoChannelMap* pChannel) { return pChannel->pIecAddress + pChannel->IecAddressBitOffset / 8; }

// One bit, written with an atomic operation on its byte so that neighbouring bits that other
// tasks write are kept.
void CopyBit(const RTS_UI8* pFrom, RTS_UI32 fromBit, RTS_UI8* pTo, RTS_UI32 toBit) {
    const bool set = (*pFrom >> (fromBit % 8) & 1) != 0;
    SysCpuTestAndSetBit(pTo, 1, toBit % 8, set ? 1 : 0);
}

RTS_RESULT CopyLE(IoChannelMap* pChannel, RTS_UI8* pBuffer, Direction direction) {
    if (!Usable(pChannel, pBuffer)) return ConfigurationError();
    RTS_UI8* iec = IecBytes(pChannel);
    RTS_UI8* image = pBuffer + pChannel->ParameterBitOffset / 8;
    if (pChannel->BitSize == 1) {
        if (direction == Direction::kInput) {
            CopyBit(image, pChannel->ParameterBitOffset, iec, pChannel->IecAddressBitOffset);
        } else {
            CopyBit(iec, pChannel->IecAddressBitOffset, image, pChannel->ParameterBitOffset);
        }
        return ERR_OK;
    }
    const RTS_UI32 bytes = pChannel->BitSize / 8u;
    if (direction == Direction::kInput) {
        memcpy(iec, image, bytes);
    } else {
        memcpy(image, iec, bytes);
    }
    return ERR_OK;
}

// Bytes reversed within each element of the channel's base type. The image byte of IEC byte
// u*i+j is base + u*i + u - r - j - 1, where the channel starts r bytes into an element.
RTS_RESULT CopyBE(IoChannelMap* pChannel, RTS_UI8* pBuffer, Direction direction) {
    if (!Usable(pChannel, pBuffer)) return ConfigurationError();
    const RTS_I32 unitSize = SysGetTypeSize(static_cast<TypeClass>(pChannel->BaseType & 0xFF));
    // An element type without a size cannot be reversed.
    if (unitSize <= 0) return ERR_PARAMETER;
    const auto u = static_cast<RTS_UI32>(unitSize);
    const RTS_UI32 b = pChannel->ParameterBitOffset / 8u;
    const RTS_UI32 base = b / u * u;
    const RTS_UI32 r = b % u;
    RTS_UI8* iec = IecBytes(pChannel);
    if (pChannel->BitSize == 1) {
        RTS_UI8* image = pBuffer + base + u - r - 1;
        if (direction == Direction::kInput) {
            CopyBit(image, pChannel->ParameterBitOffset, iec, pChannel->IecAddressBitOffset);
        } else {
            CopyBit(iec, pChannel->IecAddressBitOffset, image, pChannel->ParameterBitOffset);
        }
        return ERR_OK;
    }
    const RTS_UI32 n = pChannel->BitSize / 8u;
    if (n == 0) return ERR_OK;
    const RTS_UI32 perUnit = u < n ? u : n;
    for (RTS_UI32 i = 0; i <= (pChannel->BitSize - 7u) / (8u * u); ++i) {
        for (RTS_UI32 j = 0; j < perUnit; ++j) {
            const RTS_UI32 iecIndex = u * i + j;
            // Neither side is written past the channel or before the image.
            if (iecIndex >= n || base + u * i + u < r + j + 1) continue;
            const RTS_UI32 imageIndex = base + u * i + u - r - j - 1;
            if (direction == Direction::kInput) {
                iec[iecIndex] = pBuffer[imageIndex];
            } else {
                pBuffer[imageIndex] = iec[iecIndex];
            }
        }
    }
    return ERR_OK;
}

}  // namespace

}  // namespace iomgr

using namespace iomgr;

RTS_RESULT IoMgrCopyInputLE(IoChannelMap* pChannel, void* pSrc) {
    return CopyLE(pChannel, static_cast<RTS_UI8*>(pSrc), Direction::kInput);
}

RTS_RESULT IoMgrCopyInputBE(IoChannelMap* pChannel, void* pSrc) {
    return CopyBE(pChannel, static_cast<RTS_UI8*>(pSrc), Direction::kInput);
}

RTS_RESULT IoMgrCopyOutputLE(IoChannelMap* pChannel, void* pDest) {
    return CopyLE(pChannel, static_cast<RTS_UI8*>(pDest), Direction::kOutput);
}

RTS_RESULT IoMgrCopyOutputBE(IoChannelMap* pChannel, void* pDest) {
    return CopyBE(pChannel, static_cast<RTS_UI8*>(pDest), Direction::kOutput);
}
