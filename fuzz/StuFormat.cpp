// A format text from IEC code as the string formatter takes it (stusprintf, stusprintfw), with
// one value of the type class the input names. Nothing may be read beyond the one value or
// written beyond the buffer (the sanitizer build sees both): the value lies at the end of an
// allocation of its own size, the buffer too, and both calls end with a terminated text.
#include "CmpIecStringUtilsItf.h"
#include "FuzzSupport.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::BringUpBase();
    if (size < 2) return 0;
    const RTS_I32 typeClass = data[0] % 24;
    const RTS_UI32 bufferSize = 1 + data[1] % 64;
    const std::string format(reinterpret_cast<const char*>(data + 2), size - 2);

    // The value: 8 bytes for the numbers, a terminated text for the text classes.
    std::vector<RTS_UI8> value;
    if (typeClass == 17) value = {'a', 0, 'b', 0, 0, 0};
    else if (typeClass == 16 || typeClass == 1 || typeClass >= 22) value = {'t', 'e', 'x', 't', 0};
    else value = {1, 2, 3, 4, 5, 6, 7, 0x80};

    std::vector<char> buffer(bufferSize);
    STU_PrintfParams p{format.c_str(), value.data(), typeClass, buffer.data(), bufferSize, -1};
    stusprintf(&p);
    if (p.Result != 0 || memchr(buffer.data(), 0, buffer.size()) == nullptr) velmora::fuzz::Fail("stusprintf");

    // The wide form, with room for what fits the formatter's placement rules.
    std::u16string wideFormat(format.begin(), format.end());
    std::vector<RTS_WCHAR> wide(bufferSize + 1);
    STU_PrintfParams w{wideFormat.c_str(), value.data(), typeClass, wide.data(), static_cast<RTS_UI32>(wide.size() * 2), -1};
    stusprintfw(&w);
    if (w.Result == 0 && std::char_traits<char16_t>::find(wide.data(), wide.size(), 0) == nullptr) {
        velmora::fuzz::Fail("stusprintfw without its terminator");
    }
    return 0;
}
