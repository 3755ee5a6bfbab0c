// The byte format of parameter trees: written depth-first into a stream of fixed capacity, read
// back from bytes that another process wrote. The reader trusts nothing: every length is checked
// against the capacity before the bytes behind it are touched, markers must be the format's own,
// a struct ends with its end marker before the stream does, and trees nest no deeper than
// IPC_MAX_DEPTH.
#include "CmpIpcInternal.h"

#include "SysMemItf.h"

#include <cstring>

namespace ipc {

namespace {

// --- writing -----------------------------------------------------------------------------------

bool Fits(const Stream* s, RTS_UI64 bytes) { return static_cast<RTS_UI64>(s->writePos) + bytes <= s->capacity; }

RTS_RESULT PutBytes(Stream* s, const void* p, RTS_UI32 n) {
    if (!Fits(s, n)) return ERR_NO_MEMORY;
    if (n != 0) memcpy(s->pData + s->writePos, p, n);
    s->writePos += n;
    return ERR_OK;
}

RTS_RESULT PutByte(Stream* s, RTS_UI8 value) { return PutBytes(s, &value, 1); }

RTS_RESULT PutU32(Stream* s, RTS_UI32 value) {
    const RTS_UI8 bytes[4] = {static_cast<RTS_UI8>(value), static_cast<RTS_UI8>(value >> 8),
                              static_cast<RTS_UI8>(value >> 16), static_cast<RTS_UI8>(value >> 24)};
    return PutBytes(s, bytes, 4);
}

RTS_RESULT PutName(Stream* s, const char* pszName) {
    const RTS_UI32 length = static_cast<RTS_UI32>(strlen(pszName)) + 1;
    RTS_RESULT result = PutU32(s, length);
    if (result == ERR_OK) result = PutBytes(s, pszName, length);
    return result;
}

RTS_RESULT WriteRecord(Stream* s, const ParamRecord* p) {
    if (p->type == IPC_TYPE_STRUCT) {
        RTS_RESULT result = PutByte(s, IPC_MARK_STRUCT);
        if (result == ERR_OK) result = PutName(s, p->szName);
        for (const MemberNode* pNode = p->pFirst; pNode != nullptr && result == ERR_OK; pNode = pNode->pNext) {
            result = WriteRecord(s, pNode->pMember);
        }
        if (result == ERR_OK) result = PutByte(s, IPC_MARK_STRUCT_END);
        return result != ERR_OK ? ERR_NO_MEMORY : ERR_OK;
    }
    RTS_RESULT result = PutByte(s, IPC_MARK_VALUE);
    if (result == ERR_OK) result = PutName(s, p->szName);
    if (result == ERR_OK) result = PutU32(s, p->type);
    if (result == ERR_OK) {
        switch (p->type) {
            case IPC_TYPE_NONE:
                result = PutU32(s, 0);
                break;
            case IPC_TYPE_UINT32:
                result = PutU32(s, 4);
                if (result == ERR_OK) result = PutU32(s, p->value);
                break;
            case IPC_TYPE_BYTE:
                result = PutU32(s, 1);
                if (result == ERR_OK) result = PutByte(s, static_cast<RTS_UI8>(p->value));
                break;
            case IPC_TYPE_STRING:
                // The stored text and its NUL.
                result = PutU32(s, p->length + 1);
                if (result == ERR_OK) result = PutBytes(s, ValueBytes(p), p->length + 1);
                break;
            case IPC_TYPE_BYTEARRAY:
                result = PutU32(s, p->length);
                if (result == ERR_OK) result = PutBytes(s, ValueBytes(p), p->length);
                break;
            default:
                break;  // other codes carry no payload
        }
    }
    if (result == ERR_OK) result = PutByte(s, IPC_MARK_VALUE_END);
    return result;
}

// --- reading -------------------------------------------------------------------------------------

bool Available(const Stream* s, RTS_UI64 bytes) { return static_cast<RTS_UI64>(s->readPos) + bytes <= s->capacity; }

RTS_RESULT TakeByte(Stream* s, RTS_UI8* pValue) {
    if (!Available(s, 1)) return ERR_NO_BUFFER;
    *pValue = s->pData[s->readPos++];
    return ERR_OK;
}

RTS_RESULT TakeU32(Stream* s, RTS_UI32* pValue) {
    if (!Available(s, 4)) return ERR_NO_BUFFER;
    const RTS_UI8* p = s->pData + s->readPos;
    *pValue = static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
              static_cast<RTS_UI32>(p[3]) << 24;
    s->readPos += 4;
    return ERR_OK;
}

// A copy of n bytes of the stream (the other process may change them meanwhile: each is read once).
RTS_RESULT TakeBytes(Stream* s, RTS_UI32 n, RTS_UI8* pTarget) {
    if (!Available(s, n)) return ERR_NO_BUFFER;
    if (n != 0) memcpy(pTarget, s->pData + s->readPos, n);
    s->readPos += n;
    return ERR_OK;
}

// Reads the name field: the text up to its first NUL inside the field. A name that no record can
// hold (40 characters or more) is refused as the creation refuses it.
RTS_RESULT TakeName(Stream* s, char (&name)[IPC_MAX_NAME]) {
    RTS_UI32 length = 0;
    RTS_RESULT result = TakeU32(s, &length);
    if (result != ERR_OK) return result;
    if (!Available(s, length)) return ERR_NO_BUFFER;
    const char* field = reinterpret_cast<const char*>(s->pData + s->readPos);
    const size_t text = strnlen(field, length < IPC_MAX_NAME ? length : IPC_MAX_NAME);
    if (text >= IPC_MAX_NAME) return ERR_BUFFERSIZE;
    memcpy(name, field, text);
    name[text] = '\0';
    s->readPos += length;
    return ERR_OK;
}

RTS_RESULT ReadValuePayload(Stream* s, IpcParam hParam, RTS_UI32 type) {
    RTS_UI32 size = 0;
    RTS_RESULT result = ERR_OK;
    switch (type) {
        case IPC_TYPE_NONE:
            return TakeU32(s, &size);
        case IPC_TYPE_UINT32: {
            RTS_UI32 value = 0;
            result = TakeU32(s, &size);
            if (result == ERR_OK) result = TakeU32(s, &value);
            if (result == ERR_OK) result = IpcParamSetValue(hParam, IPC_TYPE_UINT32, 4, &value);
            return result;
        }
        case IPC_TYPE_BYTE: {
            RTS_UI8 value = 0;
            result = TakeU32(s, &size);
            if (result == ERR_OK) result = TakeByte(s, &value);
            if (result == ERR_OK) result = IpcParamSetValue(hParam, IPC_TYPE_BYTE, 1, &value);
            return result;
        }
        case IPC_TYPE_STRING:
        case IPC_TYPE_BYTEARRAY: {
            result = TakeU32(s, &size);
            if (result != ERR_OK) return result;
            if (!Available(s, size)) return ERR_NO_BUFFER;
            // One copy of the bytes, taken once; a string is its text up to the first NUL.
            RTS_UI8 local[IPC_INLINE_SIZE + 1];
            RTS_UI8* pCopy = size + 1 <= sizeof(local)
                                 ? local
                                 : static_cast<RTS_UI8*>(SysMemAllocData(kOwner, size + 1, nullptr));
            if (pCopy == nullptr) return ERR_NO_MEMORY;
            result = TakeBytes(s, size, pCopy);
            pCopy[size] = 0;
            if (result == ERR_OK) {
                const RTS_UI32 length =
                    type == IPC_TYPE_STRING ? static_cast<RTS_UI32>(strnlen(reinterpret_cast<char*>(pCopy), size)) : size;
                result = IpcParamSetValue(hParam, type, length, pCopy);
            }
            if (pCopy != local) SysMemFreeData(kOwner, pCopy);
            return result;
        }
        case IPC_TYPE_STRUCT:
            // No writer marks a struct as a value: the record would be written back as a struct
            // without members, which reads as a record of no type.
            return ERR_PARAMETER;
        default:
            // Other codes carry no payload; the record keeps the code and no value.
            static_cast<ParamRecord*>(hParam)->type = type;
            return ERR_OK;
    }
}

RTS_RESULT ReadParam(Stream* s, IpcParam* phParam, RTS_UI32 depth) {
    *phParam = RTS_INVALID_HANDLE;
    if (depth > IPC_MAX_DEPTH) return ERR_OVERFLOW;
    RTS_UI8 marker = 0;
    RTS_RESULT result = TakeByte(s, &marker);
    if (result != ERR_OK) return result;
    if (marker != IPC_MARK_VALUE && marker != IPC_MARK_STRUCT) return ERR_PARAMETER;
    char name[IPC_MAX_NAME];
    result = TakeName(s, name);
    if (result != ERR_OK) return result;
    IpcParam hParam = RTS_INVALID_HANDLE;
    result = IpcCreateParam(name, &hParam);
    if (result != ERR_OK) return result;

    RTS_UI8 expectedEnd = IPC_MARK_VALUE_END;
    if (marker == IPC_MARK_VALUE) {
        RTS_UI32 type = 0;
        result = TakeU32(s, &type);
        if (result == ERR_OK) result = ReadValuePayload(s, hParam, type);
    } else {
        expectedEnd = IPC_MARK_STRUCT_END;
        // Members up to the end marker; a struct that the stream ends before it is refused.
        while (result == ERR_OK) {
            if (!Available(s, 1)) {
                result = ERR_NO_BUFFER;
                break;
            }
            if (s->pData[s->readPos] == IPC_MARK_STRUCT_END) break;
            IpcParam hMember = RTS_INVALID_HANDLE;
            result = ReadParam(s, &hMember, depth + 1);
            if (result == ERR_OK) {
                result = IpcParamAddMember(hParam, hMember);
                if (result != ERR_OK) IpcFreeParam(hMember);
            }
        }
    }
    RTS_UI8 end = 0;
    if (result == ERR_OK) result = TakeByte(s, &end);
    if (result == ERR_OK && end != expectedEnd) result = ERR_PARAMETER;
    if (result != ERR_OK) {
        IpcFreeParam(hParam);
        return result;
    }
    *phParam = hParam;
    return ERR_OK;
}

}  // namespace

RTS_RESULT ParamWrite(Stream* pStream, IpcParam hParam) {
    const ParamRecord* pRecord = RecordOf(hParam);
    if (pStream == nullptr || pRecord == nullptr) return ERR_PARAMETER;
    return WriteRecord(pStream, pRecord);
}

RTS_RESULT ParamWriteEmpty(Stream* pStream) {
    if (pStream == nullptr) return ERR_PARAMETER;
    const RTS_UI8 empty[IPC_EMPTY_PARAM_SIZE] = {IPC_MARK_VALUE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 IPC_MARK_VALUE_END};
    return PutBytes(pStream, empty, sizeof(empty));
}

RTS_RESULT ParamRead(Stream* pStream, IpcParam* phParam) {
    if (phParam == nullptr) return ERR_PARAMETER;
    *phParam = RTS_INVALID_HANDLE;
    if (pStream == nullptr || pStream->pData == nullptr) return ERR_PARAMETER;
    return ReadParam(pStream, phParam, 0);
}

}  // namespace ipc
