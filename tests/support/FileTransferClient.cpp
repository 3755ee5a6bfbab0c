/*
 * Each request is built as a list of tags, sent through Call with a service number, and its reply
 * is picked apart by tag id into a small result struct or a 16-bit code, where 0 means success. A
 * transfer runs in order: a start call yields a handle, the block calls carry that handle, and End
 * or Cancel finishes it. DownloadAll and UploadAll run that whole sequence over the single-step
 * methods. Reply content is checked for length before a number is read from it, so a short or
 * absent tag leaves the field at its default.
 */
#include "FileTransferClient.h"

#include <algorithm>
#include <cstring>

namespace velmora::test {

namespace {

// Least significant byte first, whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
Bytes Le32Bytes(RTS_UI32 v) {
    return Bytes{static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16),
                 static_cast<RTS_UI8>(v >> 24)};
}

// Eight bytes, CRC first and then size. The parsers read the same layout back with U32(0) and
// U32(4), so both sides must change together.
Bytes InfoBytes(RTS_UI32 crc, RTS_UI32 size) {
    Bytes b = Le32Bytes(crc);
    const Bytes s = Le32Bytes(size);
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// Stops at the first NUL or at the end of the content, so a text sent without a terminator is not
// read past its tag.
std::string TextOf(const Tag& tag) {
    const auto* p = reinterpret_cast<const char*>(tag.content.data());
    return std::string(p, strnlen(p, tag.content.size()));
}

}  // namespace

// Answers 0xFFFF when the tag is absent or shorter than two bytes, so that a lost or malformed
// reply cannot pass for the success code 0.
RTS_UI16 FileTransferClient::ResultOf(const ServiceReply& reply, RTS_UI32 tagId) {
    const Tag* tag = reply.Find(tagId);
    return tag != nullptr && tag->content.size() >= 2 ? tag->U16() : 0xFFFF;
}

StartReply FileTransferClient::ParseStart(const ServiceReply& reply) {
    StartReply r;
    r.received = reply.received;
    // Taken before the search for 0x84, so it is reported even when the reply has no such
    // container.
    r.notificationFirst = !reply.tags.empty() && reply.tags.front().id == 0xFF7D;
    const Tag* outer = reply.Find(0x84);
    if (outer == nullptr) return r;
    if (const Tag* info = outer->Find(2); info != nullptr && info->content.size() >= 8) {
        r.info = std::make_pair(info->U32(0), info->U32(4));
    }
    if (const Tag* handle = outer->Find(3); handle != nullptr && handle->content.size() >= 4) r.handle = handle->U32();
    if (const Tag* result = outer->Find(8); result != nullptr && result->content.size() >= 2) r.result = result->U16();
    return r;
}

FileInfoReply FileTransferClient::Info(const std::string& name, std::optional<RTS_UI32> crcFlag) {
    TagBuilder b;
    b.Text(1, name);
    if (crcFlag) b.U32(0x10, *crcFlag);
    const ServiceReply reply = Call(1, b.Build());
    FileInfoReply r;
    r.received = reply.received;
    const Tag* outer = reply.Find(0x81);
    if (outer == nullptr) return r;
    // An info tag alone counts as success. The result tag is read after it, so an explicit code
    // overrides this 0 when a reply holds both.
    if (const Tag* info = outer->Find(2); info != nullptr && info->content.size() >= 8) {
        r.result = 0;
        r.crc = info->U32(0);
        r.size = info->U32(4);
    }
    if (const Tag* n = outer->Find(1)) r.name = TextOf(*n);
    if (const Tag* result = outer->Find(8); result != nullptr && result->content.size() >= 2) r.result = result->U16();
    return r;
}

StartReply FileTransferClient::StartDownload(const std::string& name, RTS_UI32 crc, RTS_UI32 size, bool resume) {
    // The service number alone tells a resumed download (3) from a new one (2); the tags are the
    // same.
    return ParseStart(Call(resume ? 3 : 2, TagBuilder().Text(1, name).Data(2, InfoBytes(crc, size)).Build()));
}

// The block is the handle's four bytes followed by the data. The count goes in a tag of its own
// and defaults to the data's size; passing another value announces a length that differs from the
// bytes sent. The result comes back under tag 5, the id the block was sent with.
RTS_UI16 FileTransferClient::Data(RTS_UI32 handle, const Bytes& data, std::optional<RTS_UI32> count) {
    Bytes content = Le32Bytes(handle);
    content.insert(content.end(), data.begin(), data.end());
    TagBuilder b;
    b.Data(5, content, 0, false);
    b.U32(6, count.value_or(static_cast<RTS_UI32>(data.size())));
    return ResultOf(Call(4, b.Build()), 5);
}

RTS_UI16 FileTransferClient::End(RTS_UI32 handle, bool askInfo, std::optional<std::pair<RTS_UI32, RTS_UI32>>* pInfo) {
    TagBuilder b;
    b.U32(7, handle);
    // A zeroed info tag in the request asks for the CRC and size.
    if (askInfo) b.Data(2, InfoBytes(0, 0));
    const ServiceReply reply = Call(8, b.Build());
    if (pInfo != nullptr) {
        const Tag* info = reply.Find(2);
        // Without usable info the caller's optional is emptied, so a value from an earlier call
        // cannot be taken for this one.
        if (info != nullptr && info->content.size() >= 8) *pInfo = std::make_pair(info->U32(0), info->U32(4));
        else pInfo->reset();
    }
    return ResultOf(reply, 7);
}

RTS_UI16 FileTransferClient::Cancel(RTS_UI32 handle) { return ResultOf(Call(9, TagBuilder().U32(7, handle).Build()), 7); }

StartReply FileTransferClient::StartUpload(const std::string& name, RTS_UI32 crc, RTS_UI32 size, bool resume) {
    return ParseStart(Call(resume ? 6 : 5, TagBuilder().Text(1, name).Data(2, InfoBytes(crc, size)).Build()));
}

UploadBlock FileTransferClient::Upload(RTS_UI32 handle, RTS_UI32 status) {
    Bytes content = Le32Bytes(handle);
    const Bytes s = Le32Bytes(status);
    content.insert(content.end(), s.begin(), s.end());
    const ServiceReply reply = Call(7, TagBuilder().Data(5, content).Build());
    UploadBlock r;
    r.received = reply.received;
    if (const Tag* result = reply.Find(8); result != nullptr && result->content.size() >= 2) r.result = result->U16();
    if (const Tag* count = reply.Find(6); count != nullptr && count->content.size() >= 4) r.count = count->U32();
    // The final block arrives under tag 7 instead of tag 5, so the tag id both carries the data
    // and marks the end.
    const Tag* data = reply.Find(7);
    r.last = data != nullptr;
    if (data == nullptr) data = reply.Find(5);
    if (data != nullptr) {
        // The shorter of the announced count and the bytes present wins: a count of 100 with 128
        // bytes keeps 100, a count of 200 with 128 keeps 128.
        const size_t n = std::min<size_t>(r.count, data->content.size());
        r.data.assign(data->content.begin(), data->content.begin() + static_cast<long>(n));
    }
    return r;
}

// One call fetches one page. The handle tag is sent only when a handle is given, and a handle
// found in the reply is returned in the page.
ListPage FileTransferClient::List(const std::string& directory, std::optional<RTS_UI32> handle) {
    TagBuilder b;
    b.Text(11, directory);
    if (handle) b.U32(12, *handle);
    const ServiceReply reply = Call(12, b.Build());
    ListPage page;
    page.received = reply.received;
    page.accessError = IsAccessError(reply);
    const Tag* outer = reply.Find(0x8D);
    if (outer == nullptr) return page;
    for (const Tag& child : outer->children) {
        // Each 0x90 child is read as one thing only, tested in this order: a result, a handle, or
        // a directory entry.
        if (child.id != 0x90) continue;
        if (const Tag* result = child.Find(8); result != nullptr && result->content.size() >= 2) {
            page.result = result->U16();
        } else if (const Tag* h = child.Find(0x1F); h != nullptr && h->content.size() >= 4) {
            page.handle = h->U32();
        } else if (const Tag* name = child.Find(14)) {
            ListEntry e;
            e.name = TextOf(*name);
            // The last field read starts at offset 16 and takes four bytes, hence the minimum of
            // 20. An entry without this tag is still listed, by name.
            if (const Tag* info = child.Find(15); info != nullptr && info->content.size() >= 20) {
                e.size = info->U32(12);
                e.infoFlags = info->U32(16);
            }
            if (const Tag* flags = child.Find(17); flags != nullptr && flags->content.size() >= 4) e.flags = flags->U32();
            page.entries.push_back(e);
        }
    }
    return page;
}

RTS_UI16 FileTransferClient::CloseListing(RTS_UI32 handle) {
    return ResultOf(Call(13, TagBuilder().U32(12, handle).Build()), 8);
}

namespace {

// Copies the reply out whatever the result, so a caller can also examine a refusal, for example
// with IsAccessError.
RTS_UI16 Keep(const ServiceReply& reply, ServiceReply* pReply, RTS_UI16 result) {
    if (pReply != nullptr) *pReply = reply;
    return result;
}

}  // namespace

RTS_UI16 FileTransferClient::Delete(const std::string& name, ServiceReply* pReply) {
    const ServiceReply reply = Call(14, TagBuilder().Text(1, name).Build());
    return Keep(reply, pReply, ResultOf(reply, 8));
}

RTS_UI16 FileTransferClient::Rename(const std::string& from, const std::string& to, ServiceReply* pReply) {
    // Both names use the same tag id, so only their order tells the old name from the new one.
    const ServiceReply reply = Call(15, TagBuilder().Text(1, from).Text(1, to).Build());
    return Keep(reply, pReply, ResultOf(reply, 8));
}

RTS_UI16 FileTransferClient::MakeDirectory(const std::string& name, ServiceReply* pReply) {
    const ServiceReply reply = Call(16, TagBuilder().Text(11, name).Build());
    return Keep(reply, pReply, ResultOf(reply, 8));
}

RTS_UI16 FileTransferClient::RemoveDirectory(const std::string& name, ServiceReply* pReply) {
    const ServiceReply reply = Call(17, TagBuilder().Text(11, name).Build());
    return Keep(reply, pReply, ResultOf(reply, 8));
}

RTS_UI16 FileTransferClient::RenameDirectory(const std::string& from, const std::string& to, ServiceReply* pReply) {
    const ServiceReply reply = Call(18, TagBuilder().Text(11, from).Text(11, to).Build());
    return Keep(reply, pReply, ResultOf(reply, 8));
}

// Sends the data in blocks of blockSize, which must not be 0 because the loop advances by it: 2500
// bytes with a blockSize of 1000 go as 1000, 1000 and 500. Empty data sends no block and goes
// straight to End. The first non-zero result stops the sequence and is returned. announcedSize
// replaces the real size in the start request only.
RTS_UI16 FileTransferClient::DownloadAll(const std::string& name, const Bytes& data, RTS_UI32 crc, RTS_UI32 blockSize,
                                         std::optional<RTS_UI32> announcedSize) {
    const StartReply start =
        StartDownload(name, crc, announcedSize.value_or(static_cast<RTS_UI32>(data.size())));
    if (start.result != 0) return start.result;
    for (size_t at = 0; at < data.size(); at += blockSize) {
        const size_t n = std::min<size_t>(blockSize, data.size() - at);
        const RTS_UI16 result = Data(start.handle, Bytes(data.begin() + static_cast<long>(at),
                                                         data.begin() + static_cast<long>(at + n)));
        if (result != 0) return result;
    }
    return End(start.handle);
}

// Gives the bytes only if the start, every block and the End succeed and End also returns the
// info; otherwise nullopt. pCrc is written only on success, with the CRC the server reported,
// which is not compared with the data here.
std::optional<Bytes> FileTransferClient::UploadAll(const std::string& name, RTS_UI32* pCrc) {
    const StartReply start = StartUpload(name);
    if (start.result != 0) return std::nullopt;
    Bytes all;
    // The bound ends the loop even if no block is ever marked as the last.
    for (int block = 0; block < 100000; ++block) {
        const UploadBlock b = Upload(start.handle);
        if (!b.received || b.result != 0) return std::nullopt;
        all.insert(all.end(), b.data.begin(), b.data.end());
        if (b.last) break;
    }
    std::optional<std::pair<RTS_UI32, RTS_UI32>> info;
    if (End(start.handle, true, &info) != 0 || !info) return std::nullopt;
    if (pCrc != nullptr) *pCrc = info->first;
    return all;
}

// All four tags must be present at the top level of the reply; a subset does not count.
bool IsAccessError(const ServiceReply& reply) {
    return reply.Find(0x22) != nullptr && reply.Find(0x23) != nullptr && reply.Find(0x82) != nullptr &&
           reply.Find(0x83) != nullptr;
}

// The path lies inside the 0x83 container; the answer is empty when either tag is missing.
std::string AccessErrorPath(const ServiceReply& reply) {
    const Tag* object = reply.Find(0x83);
    const Tag* path = object != nullptr ? object->Find(0x03) : nullptr;
    return path != nullptr ? TextOf(*path) : std::string();
}

}  // namespace velmora::test
