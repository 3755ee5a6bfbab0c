// Binary-tag buffers as services and files bring them: the reader walks every tag of the
// bytes in memory and again over the same bytes in a file; both walks must see the same tags
// with the same contents. The flat iteration over the tags follows.
#include "CmpBinTagUtilItf.h"
#include "FuzzSupport.h"
#include "SysFileItf.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using velmora::fuzz::Fail;

struct Seen {
    RTS_I32 outcome;
    RTS_UI32 id;
    RTS_UI32 length;
    std::string content;  // data tags
};

// Steps through every tag; a bounded number of steps, since each entered tag consumes header
// bytes and each one left was entered.
// In memory mode the contents must lie within [begin, begin + size).
RTS_RESULT Walk(BTagReader* r, size_t size, const RTS_UI8* begin, std::vector<Seen>* seen) {
    const size_t limit = 4 * size + 8;
    for (size_t step = 0; step < limit; ++step) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        const RTS_RESULT result = BTagReaderMoveNext(r, &outcome);
        if (result != ERR_OK) return result;
        if (outcome == BTAG_READ_END) return ERR_OK;
        Seen s{outcome, 0, 0, {}};
        if (outcome == BTAG_READ_ENTERED) {
            RTS_UI32 isData = 0;
            if (BTagReaderGetTagId(r, &s.id) != ERR_OK || BTagReaderGetTagLen(r, &s.length) != ERR_OK ||
                BTagReaderIsDataTag(r, &isData) != ERR_OK) {
                Fail("an entered tag has no id, length or kind");
            }
            if (isData) {
                RTS_UI8* content = nullptr;
                RTS_UI32 length = 0;
                if (BTagReaderGetContent(r, &content, &length) != ERR_OK || length != s.length) {
                    Fail("a data tag's content cannot be taken");
                }
                if (begin != nullptr && (content < begin || content + length > begin + size)) {
                    Fail("content outside the data");
                }
                s.content.assign(reinterpret_cast<const char*>(content), length);
            }
        }
        seen->push_back(std::move(s));
    }
    Fail("the walk does not end");
}

// The flat iteration as services use it for simple requests.
void WalkFlat(RTS_UI8* data, RTS_UI32 size) {
    BTagReader r;
    BTagReaderInit(&r, data, size);
    RTS_UI32 parent = 0, id = 0, length = 0;
    RTS_RESULT result = ERR_FAILED;
    RTS_UI8* content = BTagReaderGetFirstTag(&r, &parent, &id, &length, &result);
    for (size_t step = 0; result == ERR_OK; ++step) {
        if (step > size) Fail("the flat iteration does not end");
        if (content == nullptr || content < data || content + length > data + size) Fail("flat content outside the data");
        content = BTagReaderGetNextTag(&r, &parent, &id, &length, &result);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::BringUpFiles();
    // The reader terminates strings in place: it gets a copy, as a service gets its buffer.
    std::vector<RTS_UI8> bytes(data, data + size);
    const RTS_UI32 count = static_cast<RTS_UI32>(size);

    BTagReader memory;
    BTagReaderInit(&memory, bytes.data(), count);
    std::vector<Seen> inMemory;
    const RTS_RESULT memoryResult = Walk(&memory, size, bytes.data(), &inMemory);

    velmora::fuzz::WriteTempFile("tags.bin", std::string_view(reinterpret_cast<const char*>(data), size));
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE file = SysFileOpen("tags.bin", AM_READ, &result);
    if (file == RTS_INVALID_HANDLE) Fail("cannot open the tag file");
    std::vector<RTS_UI8> room(size + 1);  // every content fits once
    BTagReader fromFile;
    BTagReaderFileInit(&fromFile, room.data(), static_cast<RTS_UI32>(room.size()), file);
    std::vector<Seen> inFile;
    const RTS_RESULT fileResult = Walk(&fromFile, size, nullptr, &inFile);
    SysFileClose(file);
    if (fileResult != memoryResult || inFile.size() != inMemory.size()) Fail("file and memory walks differ");
    for (size_t i = 0; i < inFile.size(); ++i) {
        const Seen& a = inMemory[i];
        const Seen& b = inFile[i];
        if (a.outcome != b.outcome || a.id != b.id || a.length != b.length || a.content != b.content) {
            Fail("file and memory walks see different tags");
        }
    }

    WalkFlat(bytes.data(), count);
    return 0;
}
