// MD5 digests as lower-case hexadecimal text, for session ids and password hashes.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpCryptMD5 = 106;
inline constexpr RTS_UI32 CMP_VERSION_CmpCryptMD5 = 0x03050500;

// 32 hexadecimal digits and the terminator.
inline constexpr RTS_UI32 CRYPT_MD5_HEX_SIZE = 33;

// Digest of the ulSize bytes at pData as text in pszHex. ERR_BUFFERSIZE when ulHexSize is
// below 33 (the text is cut and still terminated); ERR_PARAMETER for a null pszHex, or a
// null pData with a size.
RTS_RESULT CryptMD5Calculate(const RTS_UI8* pData, RTS_UI32 ulSize, char* pszHex, RTS_UI32 ulHexSize);

extern "C" RTS_RESULT CmpCryptMD5__Entry(ComponentEntryRecord* pRecord);
