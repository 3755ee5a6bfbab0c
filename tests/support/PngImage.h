// A PNG file read whole as RGBA pixels (libpng's simplified API), for the tests that look at a
// picture a browser or a window took. Link PNG::PNG.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::test {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    // The pixel as 0xRRGGBB.
    uint32_t At(int x, int y) const {
        const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
        return static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
    }
};

inline bool ReadPng(const std::string& path, Image* pImage) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
    image.format = PNG_FORMAT_RGBA;
    pImage->width = static_cast<int>(image.width);
    pImage->height = static_cast<int>(image.height);
    pImage->rgba.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, pImage->rgba.data(), 0, nullptr) != 0;
}

// Each channel within the tolerance.
inline bool Near(uint32_t got, uint32_t want, int tolerance = 12) {
    for (int shift : {16, 8, 0}) {
        const int a = static_cast<int>((got >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
        if (std::abs(a - b) > tolerance) return false;
    }
    return true;
}

}  // namespace velmora::test
