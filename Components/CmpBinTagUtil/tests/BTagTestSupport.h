// Helpers shared by the binary tag tests: aligned buffers and byte vectors.
#pragma once

#include "CmpBinTagUtilItf.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace btagtest {

using Bytes = std::vector<RTS_UI8>;

// A 4-aligned writable buffer of n bytes.
class Buffer {
public:
    explicit Buffer(size_t n, RTS_UI8 fill = 0xEE) : words_((n + 3) / 4 + 1), size_(n) {
        memset(words_.data(), fill, words_.size() * 4);
    }
    RTS_UI8* data() { return reinterpret_cast<RTS_UI8*>(words_.data()); }
    RTS_UI32 size() const { return static_cast<RTS_UI32>(size_); }

private:
    std::vector<uint32_t> words_;
    size_t size_;
};

// Writes into a large memory writer and returns the finished payload.
inline Bytes Write(const std::function<void(BTagWriter*)>& body, RTS_RESULT* pFinish = nullptr) {
    Buffer buffer(1 << 16);
    BTagWriter writer;
    BTagWriterInit(&writer, buffer.data(), buffer.size());
    body(&writer);
    RTS_UI8* out = nullptr;
    RTS_UI32 size = 0;
    RTS_RESULT result = BTagWriterFinish(&writer, &out, &size);
    if (pFinish != nullptr) *pFinish = result;
    return result == ERR_OK ? Bytes(out, out + size) : Bytes{};
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline std::string Hex(const Bytes& bytes) {
    std::string text;
    char piece[4];
    for (RTS_UI8 b : bytes) {
        snprintf(piece, sizeof(piece), "%02X ", b);
        text += piece;
    }
    return text;
}

// A padded variable-length integer in exactly n bytes.
inline Bytes VarInt(RTS_UI32 value, RTS_UI32 n) {
    Bytes out(n);
    for (RTS_UI32 i = 0; i < n; ++i) {
        out[i] = static_cast<RTS_UI8>((value & 0x7F) | (i + 1 < n ? 0x80 : 0));
        value >>= 7;
    }
    return out;
}

}  // namespace btagtest
