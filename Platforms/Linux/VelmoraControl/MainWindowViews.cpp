/*
 * Builds the plain text of the information views from what WindowServices answers at the moment of
 * the call; nothing is kept between calls. Each builder fills a ViewText of fixed size with a
 * heading, a rule and then its items, and hands the finished string over with Take as the last
 * step. Limits work on two levels: item counts and name widths per view, and the byte room of
 * ViewText, which cuts whatever is still too long. Lines end in CR LF throughout, and items that
 * the services cannot deliver are skipped without a gap.
 */
#include "MainWindowViews.h"

#include <cstdarg>
#include <cstdio>
#include <map>

namespace velmora::shell {
namespace {

constexpr std::string_view kRule = "====================================================\r\n";

// A view's text in its fixed room: what does not fit is cut at the end (never inside a
// UTF-8 sequence).
class ViewText {
public:
    // One byte of the size is set aside for a terminator, so a size of 2000 holds 1999 bytes of
    // text. The test keeps a size of 0 from wrapping round to a huge room.
    explicit ViewText(size_t size) : room_(size > 0 ? size - 1 : 0) {}

    void Add(std::string_view text) {
        if (text_.size() >= room_) return;
        size_t take = std::min(text.size(), room_ - text_.size());
        // When text is cut, text[take] is the first byte left out. While that is a continuation
        // byte (10xxxxxx), the cut moves back to the start of the character. With one byte of room
        // and a two-byte character, take goes from 1 to 0 and nothing is added.
        if (take < text.size()) {
            while (take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
        }
        text_.append(text.substr(0, take));
    }

    void Addf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char line[512];
        va_list args;
        va_start(args, format);
        int n = vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        // vsnprintf returns the length the full line would have had, so it is limited to the 511
        // bytes really written. A negative result, an encoding error, adds nothing.
        if (n > 0) Add(std::string_view(line, std::min(static_cast<size_t>(n), sizeof(line) - 1)));
    }

    size_t size() const { return text_.size(); }
    // Moves the text out, so it must be the last use of the object.
    std::string Take() { return std::move(text_); }

private:
    size_t room_;
    std::string text_;
};

std::vector<ComponentInfo> ComponentList(WindowServices& services) {
    std::vector<ComponentInfo> list;
    const RTS_UI32 count = services.NumComponents();
    for (RTS_UI32 i = 0; i < count; ++i) {
        // An index without a component is passed over, so positions in the list need not match the
        // manager's indexes.
        if (auto component = services.ComponentAt(static_cast<RTS_I32>(i))) list.push_back(std::move(*component));
    }
    return list;
}

bool HasComponent(const std::vector<ComponentInfo>& list, RTS_UI32 cmpId) {
    for (const ComponentInfo& c : list) {
        if (c.cmpId == cmpId) return true;
    }
    return false;
}

std::string Dotted(const RTS_UI8 (&bytes)[4]) {
    // Sixteen bytes fit the longest result exactly: four numbers of three digits, three dots and
    // the terminator.
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

}  // namespace

// Each text brings its own leading blanks and line end, so it completes the row begun by the name.
// The views point to string literals and stay valid.
std::string_view ApplicationStateText(RTS_I32 state) {
    switch (state) {
        case 0: return "    None\r\n";
        case 1: return "    Run\r\n";
        case 2: return "    Stop\r\n";
        case 3: return "    Halt on Breakpoint\r\n";
        case 4: return "    Debug Step\r\n";
        case 5: return "    Single Cycle\r\n";
        case kAppStateSystem: return "    System Application\r\n";
        default: return "    Unknown\r\n";
    }
}

std::string ApplicationsView(WindowServices& services) {
    ViewText text(kApplicationsViewSize);
    text.Add("\r\n\r\n\r\nApplication name                  State\r\n");
    text.Add(kRule);
    // Tries the indexes 0 to 19 without asking for the count first; those beyond the last
    // application give nullopt and are skipped.
    for (RTS_I32 i = 0; i < kMaxApplicationsShown; ++i) {
        auto app = services.ApplicationAt(i);
        if (!app) continue;
        std::string name = app->name.substr(0, kApplicationNameWidth);
        // Pads short names with blanks to 30 bytes, so that the states line up below each other.
        name.resize(kApplicationNameWidth, ' ');
        text.Add(name);
        text.Add(ApplicationStateText(app->state));
    }
    if (services.NumApplications() > kMaxApplicationsShown) {
        text.Add("More applications exist which are not displayed\r\n");
    }
    return text.Take();
}

std::string ComponentsView(WindowServices& services) {
    ViewText text(kComponentsViewSize);
    const RTS_UI32 count = services.NumComponents();
    // The heading gives the full count, even when the list below stops at 150 names.
    text.Addf("\r\n\r\n\r\n%d components are loaded\r\n", static_cast<int>(count));
    text.Add(kRule);
    for (RTS_I32 i = 0; i < kMaxComponentsShown && static_cast<RTS_UI32>(i) < count; ++i) {
        auto component = services.ComponentAt(i);
        if (!component) continue;
        text.Add(std::string_view(component->name).substr(0, kComponentNameMax));
        text.Add("\r\n");
    }
    if (count > static_cast<RTS_UI32>(kMaxComponentsShown)) {
        text.Add("More components are loaded which are not displayed\r\n");
    }
    return text.Take();
}

// Distinguishes no logger (nullopt) from a disabled one, which gets a text saying so, and from an
// enabled one without errors, which gets just the heading.
std::optional<std::string> ErrorsView(WindowServices& services) {
    auto logger = services.FirstLogger();
    if (!logger) return std::nullopt;
    ViewText text(kErrorsViewSize);
    if (!logger->enabled) {
        text.Add("\r\n\r\n\r\nLogging is disabled. No error messages available!\r\n");
        return text.Take();
    }
    text.Add("\r\n\r\n\r\nErrors\r\n");
    text.Add(kRule);

    std::map<RTS_UI32, std::string> names;
    // Maps ids to names once instead of searching the component list for every entry. If two
    // components share an id, emplace keeps the first name.
    for (ComponentInfo& c : ComponentList(services)) names.emplace(c.cmpId, std::move(c.name));
    bool first = true;
    for (const LogEntryInfo& entry : logger->entries) {
        // The user-notify flag is masked out, so an error that also carries it still equals
        // LOG_ERROR. Entries of other classes are left out.
        const RTS_UI32 cls = entry.classId & ~static_cast<RTS_UI32>(LOG_USER_NOTIFY);
        if (cls != static_cast<RTS_UI32>(LOG_ERROR) && cls != static_cast<RTS_UI32>(LOG_EXCEPTION)) continue;
        auto name = names.find(entry.cmpId);
        // An entry whose component is not in the list has no name to show and is skipped.
        if (name == names.end()) continue;
        // The length is checked before an entry is added: at 3900 bytes one more still goes in, at
        // 3901 the notice follows instead. Entries that are filtered out above never cause the
        // notice.
        if (!first && text.size() > kErrorsTextLimit) {
            text.Add("More errors exist which are not displayed\r\n");
            break;
        }
        first = false;
        text.Add(name->second);
        text.Add(" :\r\n   ");
        text.Add(entry.text);
        text.Addf("\r\n   iErrorID %d, iInfoID %d\r\n", static_cast<int>(entry.errorId), static_cast<int>(entry.infoId));
    }
    return text.Take();
}

std::string CommunicationView(WindowServices& services) {
    ViewText text(kCommunicationViewSize);
    std::string node = services.NodeName();
    if (!node.empty()) {
        text.Add("\r\n\r\n\r\nNode name ");
        text.Add(std::string_view(node).substr(0, kNodeNameMax));
        text.Add("\r\n");
    }
    text.Add("\r\n\r\nCommunication Servers \r\n");
    text.Add(kRule);

    const std::vector<ComponentInfo> components = ComponentList(services);
    // Either of these two drivers brings up the adapter list, but only UDP adds the logical
    // address line.
    const bool udp = HasComponent(components, kCmpIdBlkDrvUdp);
    const bool tcp = HasComponent(components, kCmpIdBlkDrvTcp);
    if (udp) text.Add("\r\nBlkDrvUdp");
    if (tcp) text.Add("\r\nBlkDrvTcp");
    if (udp || tcp) {
        text.Add("\r\n\r\n\tIP adapters with current IPv4 addresses:\r\n");
        for (const Ipv4Adapter& adapter : services.Adapters()) {
            // The strings returned by Dotted are temporaries that live until the end of this
            // statement, long enough for Addf to format them.
            text.Addf("\r\n\t%10s %s with mask %s\r\n", adapter.name.c_str(), Dotted(adapter.address).c_str(),
                      Dotted(adapter.mask).c_str());
            if (udp) {
                // The host part of the address: the router derives the node's logical address from it.
                const unsigned third = adapter.address[2] & static_cast<RTS_UI8>(~adapter.mask[2]);
                // Inverting the mask keeps the host bits. If the last two address bytes are 5 and
                // 20, a mask ending in 255.0 gives 0 and 20, printed as 0014; a mask ending in 0.0
                // gives 5 and 20, printed as 0514.
                const unsigned fourth = adapter.address[3] & static_cast<RTS_UI8>(~adapter.mask[3]);
                text.Addf("\ttypical logical address ends with %02X%02X\r\n", third, fourth);
            }
        }
    }
    text.Add("\r\n");
    // These drivers are listed by name alone, whether or not an IP driver is present.
    if (HasComponent(components, kCmpIdBlkDrvShm)) text.Add("\r\nBlkDrvShm (shared memory)");
    if (HasComponent(components, kCmpIdBlkDrvCanServer)) text.Add("\r\nBlkDrvCanServer");
    if (HasComponent(components, kCmpIdBlkDrvCom)) text.Add("\r\nBlkDrvCom");
    if (HasComponent(components, kCmpIdBlkDrvUsb)) text.Add("\r\nBlkDrvUsb");
    return text.Take();
}

}  // namespace velmora::shell
