#include "NetworkSettings.h"

#include <optional>
#include <string>

namespace obrelin {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The full stops become blanks, and blanks of any kind (also line ends) part the numbers.
bool IsSeparator(char c) { return c == '.' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the value of a key starts ("key=" or "key ="), npos when neither occurs.
size_t FindKey(std::string_view text, std::string_view key) {
    const std::string tight = std::string(key) + "=";
    const std::string spaced = std::string(key) + " =";
    size_t at = text.find(tight);
    if (at != std::string_view::npos) return at + tight.size();
    at = text.find(spaced);
    return at == std::string_view::npos ? at : at + spaced.size();
}

// Four decimal numbers from the first digit on, each 0-255.
std::optional<uint32_t> ReadQuad(std::string_view text, size_t from) {
    size_t at = from;
    while (at < text.size() && !IsDigit(text[at])) ++at;
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        while (at < text.size() && IsSeparator(text[at])) ++at;
        if (at >= text.size() || !IsDigit(text[at])) return std::nullopt;
        uint32_t n = 0;
        for (; at < text.size() && IsDigit(text[at]); ++at) {
            n = n * 10 + static_cast<uint32_t>(text[at] - '0');
            if (n > 255) return std::nullopt;
        }
        value |= n << (8 * part);
    }
    return value;
}

}  // namespace

NetworkSettings ParseNetworkSettings(std::string_view text) {
    NetworkSettings settings;
    const size_t end = text.find('\0');
    if (end != std::string_view::npos) text = text.substr(0, end);
    const size_t address = FindKey(text, "ip_addr");
    if (address == std::string_view::npos) return settings;
    if (std::optional<uint32_t> value = ReadQuad(text, address)) {
        settings.address = *value;
        settings.addressRead = true;
    }
    const size_t mask = FindKey(text, "ip_mask");
    if (mask == std::string_view::npos) {
        settings.addressRead = false;  // an address without its mask is never added
        return settings;
    }
    if (std::optional<uint32_t> value = ReadQuad(text, mask)) settings.mask = *value;
    return settings;
}

}  // namespace obrelin
