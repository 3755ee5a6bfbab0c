/*
 * Builds a shell request as tagged bytes, sends it through the service client and reads the reply
 * into a page. Page does one such round trip, and All repeats it from page 0, joining the texts,
 * until a page does not announce a further one. A malformed reply raises no error: Parse returns
 * what it had read so far, with wellFormed false.
 */
#include "PlcShellClient.h"

namespace velmora::test {

Bytes PlcShellClient::Request(const std::string& command, const std::string& arguments, RTS_UI32 page,
                              std::optional<RTS_UI32> resetParameter) {
    TagBuilder b;
    b.Text(0x10, command);
    if (resetParameter) b.U32(0x11, *resetParameter);
    b.Text(0x12, arguments);
    b.U32(0x13, page);
    return b.Build();
}

ShellPage PlcShellClient::Parse(const ServiceReply& reply) {
    ShellPage page;
    page.received = reply.received;
    page.error = reply.Error();
    if (!reply.wellFormed || reply.tags.size() != 1) return page;
    const Tag& parent = reply.tags[0];
    if (parent.id != 0x81 && parent.id != 0x82) return page;
    // Set before the text is checked, so more() and last() also answer for a page whose text is
    // malformed.
    page.parent = parent.id;
    const Tag* text = parent.Find(0x20);
    if (text == nullptr || parent.children.size() != 1 || text->content.empty()) return page;
    const Bytes& c = text->content;
    // The text ends at the first NUL. "ab" takes 6 content bytes, the NUL and three fill bytes
    // included, since 2 + 6 is a multiple of 4.
    size_t length = 0;
    while (length < c.size() && c[length] != 0) ++length;
    page.text.assign(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(length));
    // The text's content starts at offset 2 modulo 4, and the tag ends on a 4-byte boundary.
    page.wellFormed = length < c.size() && text->position % 4 == 2 && (text->position + c.size()) % 4 == 0 &&
                      c.size() - (length + 1) < 4;
    return page;
}

ShellPage PlcShellClient::Page(const std::string& command, const std::string& arguments, RTS_UI32 page,
                               std::optional<RTS_UI32> resetParameter) {
    return Parse(client_.Call(kShellGroup, 1, Request(command, arguments, page, resetParameter)));
}

std::string PlcShellClient::All(const std::string& command, const std::string& arguments, RTS_UI32* pPages,
                                bool* pComplete, RTS_UI32 maxPages) {
    std::string all;
    RTS_UI32 pages = 0;
    bool complete = false;
    for (RTS_UI32 page = 0; page < maxPages; ++page) {
        const ShellPage p = Page(command, arguments, page);
        ++pages;
        all += p.text;
        // An unreadable reply has neither parent, so it ends the loop too, with complete left
        // false, as does running into maxPages.
        if (!p.more()) {
            complete = p.last();
            break;
        }
    }
    if (pPages != nullptr) *pPages = pages;
    if (pComplete != nullptr) *pComplete = complete;
    return all;
}

}  // namespace velmora::test
