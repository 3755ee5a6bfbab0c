// The paint-command writer of the tests lays commands out byte for byte as the visualisation code
// does: the positions of aligned fields, strings, sizes, and the swapped form.
#include "VisuPaintWriter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> Frame(int swapped, VisuPaintBuffer* pHead = nullptr) {
    static const uint16_t kWide[3] = {0x41, 0x42, 0x263A};
    alignas(4) static uint8_t data[128];
    VisuPaintWriter w;
    VisuPaintWriterInit(&w, data, sizeof(data), swapped);
    VisuPaintBegin(&w, 3);
    VisuPaintRect(&w, 1, 2, 3, -4);
    VisuPaintU8(&w, 7);
    VisuPaintString(&w, "abc");  // its length at the next even position, the bytes unaligned
    VisuPaintStringWN(&w, kWide, 3);
    VisuPaintF32(&w, 1.5f);      // at the next multiple of 4
    VisuPaintColor(&w, 0xFF00FF80u);
    VisuPaintEnd(&w);
    VisuPaintCommand(&w, 41);
    VisuPaintBegin(&w, 1);
    VisuPaintEndAs(&w, 4);  // a size that lies
    EXPECT_EQ(w.bOverflow, 0);
    EXPECT_EQ(w.iNumCommands, 3);
    if (pHead != nullptr) VisuPaintBufferPublish(pHead, &w);
    return std::vector<uint8_t>(data, data + w.ulSize);
}

}  // namespace

TEST(VisuPaintWriter, LaysFieldsOutAtTheirAlignmentCountedFromTheStartOfTheData) {
    const std::vector<uint8_t> expected = {
        40, 0, 0, 0, 3, 0, 0, 0,                    // size of the whole command, id
        1, 0, 2, 0, 3, 0, 0xFC, 0xFF,               // rectangle
        7, 0,                                       // u8, padding to the u16
        3, 0, 'a', 'b', 'c', 0,                     // 8-bit string, padding to the u16
        3, 0, 0x41, 0, 0x42, 0, 0x3A, 0x26,         // UTF-16 string
        0, 0, 0xC0, 0x3F,                           // f32 1.5
        0x80, 0xFF, 0x00, 0xFF,                     // colour
        8, 0, 0, 0, 41, 0, 0, 0,                    // a command without payload
        4, 0, 0, 0, 1, 0, 0, 0,                     // its size as given
    };
    VisuPaintBuffer head{};
    EXPECT_EQ(Frame(0, &head), expected);
    EXPECT_EQ(head.abyMarker[0], 0x12);
    EXPECT_EQ(head.abyMarker[1], 0xBD);
    EXPECT_EQ(head.bySwapped, 0);
    EXPECT_EQ(head.iNumCommands, 3);
    EXPECT_EQ(head.ulDataSize, expected.size());
    EXPECT_EQ(head.ulReady, 1u);
    EXPECT_FALSE(VisuPaintBufferIsFree(&head));
}

TEST(VisuPaintWriter, TheSwappedFormReversesEveryFieldAndCharacterButNoByteOrString) {
    const std::vector<uint8_t> expected = {
        0, 0, 0, 40, 0, 0, 0, 3,
        0, 1, 0, 2, 0, 3, 0xFF, 0xFC,
        7, 0,
        0, 3, 'a', 'b', 'c', 0,
        0, 3, 0, 0x41, 0, 0x42, 0x26, 0x3A,
        0x3F, 0xC0, 0, 0,
        0xFF, 0x00, 0xFF, 0x80,
        0, 0, 0, 8, 0, 0, 0, 41,
        0, 0, 0, 4, 0, 0, 0, 1,
    };
    VisuPaintBuffer head{};
    EXPECT_EQ(Frame(1, &head), expected);
    EXPECT_EQ(head.bySwapped, 1);
    EXPECT_EQ(head.iNumCommands, 3) << "the head stays in the controller's order";
}

TEST(VisuPaintWriter, WhatDoesNotFitMarksTheWriterAndStaysInsideItsData) {
    uint8_t data[16] = {};
    VisuPaintWriter w;
    VisuPaintWriterInit(&w, data, 12, 0);
    VisuPaintBegin(&w, 5);
    VisuPaintU32(&w, 1);
    VisuPaintU32(&w, 2);
    VisuPaintEnd(&w);
    EXPECT_EQ(w.bOverflow, 1);
    EXPECT_EQ(data[12], 0) << "nothing written past the capacity";
}
