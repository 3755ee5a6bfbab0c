// Requests of the file service group (8) for tests, over any ServiceClient: file info, downloads
// and uploads block by block, directory listings page by page, and the file and directory
// management services. Requests and replies are built and read here on their own, from the
// format.
#pragma once

#include "ServiceClient.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

inline constexpr RTS_UI32 kFileGroup = 8;
inline constexpr RTS_UI32 kFileNoHandle = 0xFFFFFFFFu;

struct FileInfoReply {
    bool received = false;
    RTS_UI16 result = 0xFFFF;  // 0 when tag 2 came
    RTS_UI32 crc = 0;
    RTS_UI32 size = 0;
    std::string name;
};

struct StartReply {
    bool received = false;
    RTS_UI16 result = 0xFFFF;
    RTS_UI32 handle = kFileNoHandle;
    std::optional<std::pair<RTS_UI32, RTS_UI32>> info;  // Crc and Size of tag 2
    bool notificationFirst = false;                    // the reply begins with the user notification
};

struct UploadBlock {
    bool received = false;
    RTS_UI16 result = 0;  // tag 8 when present
    Bytes data;
    bool last = false;    // the data came in tag 7
    RTS_UI32 count = 0;   // tag 6
};

struct ListEntry {
    std::string name;
    RTS_UI32 size = 0;
    RTS_UI32 infoFlags = 0;  // 2: a directory
    RTS_UI32 flags = 0;      // tag 17
};

struct ListPage {
    bool received = false;
    bool accessError = false;  // the reply is the user manager's access-error block
    std::vector<ListEntry> entries;
    std::optional<RTS_UI32> handle;
    RTS_UI16 result = 0xFFFF;
};

class FileTransferClient {
public:
    explicit FileTransferClient(ServiceClient& client) : client_(client) {}

    FileInfoReply Info(const std::string& name, std::optional<RTS_UI32> crcFlag = std::nullopt);
    StartReply StartDownload(const std::string& name, RTS_UI32 crc, RTS_UI32 size, bool resume = false);
    // The u16 result of service 4.
    RTS_UI16 Data(RTS_UI32 handle, const Bytes& data, std::optional<RTS_UI32> count = std::nullopt);
    // The u16 result of service 8 (*pInfo: tag 2 of an upload's end, asked for with askInfo).
    RTS_UI16 End(RTS_UI32 handle, bool askInfo = false, std::optional<std::pair<RTS_UI32, RTS_UI32>>* pInfo = nullptr);
    RTS_UI16 Cancel(RTS_UI32 handle);
    StartReply StartUpload(const std::string& name, RTS_UI32 crc = 0, RTS_UI32 size = 0, bool resume = false);
    UploadBlock Upload(RTS_UI32 handle, RTS_UI32 status = 0);
    ListPage List(const std::string& directory, std::optional<RTS_UI32> handle = std::nullopt);
    RTS_UI16 CloseListing(RTS_UI32 handle);
    // Services 14 to 18: the u16 result of tag 8; the whole reply in *pReply.
    RTS_UI16 Delete(const std::string& name, ServiceReply* pReply = nullptr);
    RTS_UI16 Rename(const std::string& from, const std::string& to, ServiceReply* pReply = nullptr);
    RTS_UI16 MakeDirectory(const std::string& name, ServiceReply* pReply = nullptr);
    RTS_UI16 RemoveDirectory(const std::string& name, ServiceReply* pReply = nullptr);
    RTS_UI16 RenameDirectory(const std::string& from, const std::string& to, ServiceReply* pReply = nullptr);

    // Downloads the bytes in blocks: the result of the end, or the first failure.
    RTS_UI16 DownloadAll(const std::string& name, const Bytes& data, RTS_UI32 crc, RTS_UI32 blockSize,
                         std::optional<RTS_UI32> announcedSize = std::nullopt);
    // Uploads a whole file: its bytes, and *pCrc the CRC-32 the end reported.
    std::optional<Bytes> UploadAll(const std::string& name, RTS_UI32* pCrc = nullptr);

    ServiceClient& client() { return client_; }

private:
    ServiceReply Call(RTS_UI16 service, const Bytes& content) { return client_.Call(kFileGroup, service, content); }
    static RTS_UI16 ResultOf(const ServiceReply& reply, RTS_UI32 tagId);
    static StartReply ParseStart(const ServiceReply& reply);

    ServiceClient& client_;
};

// The access-error block of the user manager: its tags 0x22, 0x23, 0x82 and 0x83.
bool IsAccessError(const ServiceReply& reply);
// The object path of an access-error block (tag 0x83/0x03), empty when there is none.
std::string AccessErrorPath(const ServiceReply& reply);

}  // namespace velmora::test
