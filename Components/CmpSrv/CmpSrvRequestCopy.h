// A request that a job serves after its handler answered ERR_PENDING. The request and the reply
// buffer a handler is given belong to the channel's slot (or to its secure record), which the
// channel's close frees for the next channel: a job that kept pointers into them would parse that
// channel's request as its own and write into its reply. So a job takes a copy of the request and
// a reply buffer of its own when it is queued, and its reply reaches the channel through
// ServerFinishRequestCopy, which touches the channel only while it is held and still waits for
// this reply.
//
// Header-only: components that find the service server by name use it as well as those that
// link it. The record is plain data, kept in the job records of the components' pools.
#pragma once

#include "CmpSrvItf.h"
#include "SysMemItf.h"

#include <cstring>

namespace srvcopy {

typedef RTS_RESULT (*PFFinishRequestCopy)(RTS_UI32 ulChannelId, const ServiceHeader* pRequestHeader, RTS_UI8* pBuffer,
                                          RTS_UI32 ulContentSize);

struct RequestCopy {
    RTS_UI8* pMemory;
    RTS_UI32 ulHeaderBytes;   // the request's header as it came (4 + HeaderSize)
    RTS_UI32 ulRequestSize;   // the request content behind it
    RTS_UI32 ulReplyOffset;   // the reply header's room, then the reply content
    RTS_UI32 ulReplySize;     // the reply content's capacity

    // Copies the request's header and content and makes a reply buffer of the reply's size: the
    // contents keep their offsets modulo 8 from where they lay, for the tags aligned in them.
    // ERR_PARAMETER for sizes that do not add up, ERR_NO_MEMORY when no memory is left.
    RTS_RESULT Take(const char* pszOwner, const ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
        *this = RequestCopy{};
        if (pHeader == nullptr || (request.pData == nullptr && request.ulCount != 0)) return ERR_PARAMETER;
        const RTS_UI64 headerBytes = 4u + static_cast<RTS_UI64>(pHeader->HeaderSize);
        const RTS_UI64 replyOffset = (headerBytes + request.ulCount + 7u) & ~static_cast<RTS_UI64>(7u);
        RTS_UI64 total = replyOffset + SERVICE_HEADER_SIZE + reply.ulCount;
        // The header is read as a whole ServiceHeader even when the request's is shorter.
        if (total < headerBytes + SERVICE_HEADER_SIZE) total = headerBytes + SERVICE_HEADER_SIZE;
        if (total > 0xFFFFFFFFu) return ERR_PARAMETER;
        RTS_RESULT result = ERR_NO_MEMORY;
        auto* memory = static_cast<RTS_UI8*>(SysMemAllocData(pszOwner, static_cast<RTS_UI32>(total), &result));
        if (memory == nullptr) return ERR_NO_MEMORY;
        memset(memory, 0, static_cast<size_t>(total));
        memcpy(memory, pHeader, static_cast<size_t>(headerBytes));
        if (request.ulCount != 0) memcpy(memory + headerBytes, request.pData, request.ulCount);
        pMemory = memory;
        ulHeaderBytes = static_cast<RTS_UI32>(headerBytes);
        ulRequestSize = request.ulCount;
        ulReplyOffset = static_cast<RTS_UI32>(replyOffset);
        ulReplySize = reply.ulCount;
        return ERR_OK;
    }

    void Free(const char* pszOwner) {
        if (pMemory != nullptr) SysMemFreeData(pszOwner, pMemory);
        *this = RequestCopy{};
    }

    ServiceHeader* Header() const { return reinterpret_cast<ServiceHeader*>(pMemory); }
    DataUnit Request() const { return DataUnit{pMemory + ulHeaderBytes, ulRequestSize}; }
    DataUnit Reply() const { return DataUnit{pMemory + ulReplyOffset + SERVICE_HEADER_SIZE, ulReplySize}; }

    // Sends the reply content (at Reply()) of ulContentSize bytes to the channel.
    RTS_RESULT Finish(PFFinishRequestCopy pfFinish, RTS_UI32 ulChannelId, RTS_UI32 ulContentSize) const {
        if (pfFinish == nullptr) return ERR_NOT_INITIALIZED;
        if (pMemory == nullptr || ulContentSize > ulReplySize) return ERR_PARAMETER;
        return pfFinish(ulChannelId, Header(), pMemory + ulReplyOffset, ulContentSize);
    }
};

}  // namespace srvcopy
