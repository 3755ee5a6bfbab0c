// The output of a shell request: the page the client asks for, the whole stream while it can be
// kept, the output functions that handlers call, and the command line kept per channel so that
// later pages do not run the command again.
#include "VarOvaVazavInternal.h"

#include "CmpChannelServerItf.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace plcshell {
namespace {

// Builds the text that answers a shell request and keeps it per channel. An OutputScope makes one
// Output current on the request's thread, where the free functions at the end find it; without one
// they fail. Append fills the requested page and, while it can, the whole stream. Once the
// handlers have run, the service moves a complete stream into a map that all channels share under
// one lock, and PageFromKept cuts later pages from it.
thread_local Output* t_current = nullptr;

// Positions beyond 32 bits stay at the last one; no output of a request comes near it.
RTS_UI32 Clamp(RTS_UI64 value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<RTS_UI32>(value); }

std::mutex s_keptLock;
std::map<RTS_UI32, KeptOutput> s_kept;

}  // namespace

// A page size of 0 becomes 1, since Append divides by it; the extra byte keeps a NUL behind a full
// page for PageText.
Output::Output(RTS_UI32 page, RTS_UI32 pageSize)
    : page_(page), pageSize_(pageSize == 0 ? 1 : pageSize), pageBuffer_(pageSize_ + 1, '\0') {}

void Output::Append(const char* pszText, RTS_UI32 ulPage) {
    if (pszText == nullptr) return;
    const RTS_UI64 n = strlen(pszText);
    const RTS_UI64 from = pos_;
    // The text and its NUL cover positions from .. from + n.
    if (ulPage >= from / pageSize_ && ulPage <= (from + n) / pageSize_) {
        const RTS_UI64 pageStart = static_cast<RTS_UI64>(ulPage) * pageSize_;
        // With 100 characters per page, 20 characters from position 90 put their last 10 and the
        // NUL at offsets 0 to 10 of page 1.
        const RTS_UI64 first = std::max(from, pageStart);
        const RTS_UI64 last = std::min(from + n, pageStart + pageSize_ - 1);
        for (RTS_UI64 p = first; p <= last; ++p) pageBuffer_[p - pageStart] = pszText[p - from];
    }
    if (keeping_) {
        // A gap before the text or too long a stream ends the keeping for good; the page itself is
        // still filled.
        if (from > stream_.size() || from + n + 1 > PLCSHELL_MAX_KEPT_OUTPUT) {
            keeping_ = false;
            std::string().swap(stream_);
        } else {
            // The stream ends with a NUL that the next text overwrites, because pos_ moves on by n
            // only: 250 characters leave 251 bytes.
            if (stream_.size() < from + n + 1) stream_.resize(from + n + 1, '\0');
            memcpy(&stream_[from], pszText, n + 1);
        }
    }
    pos_ = Clamp(from + n);
}

void Output::Skip(RTS_UI32 ulPages) {
    // Counts from the start of the output, not from the current position: with 100 per page,
    // Skip(2) gives 200 whatever was written before.
    pos_ = Clamp(static_cast<RTS_UI64>(ulPages) * pageSize_);
    // A jump over positions nobody wrote: the stream is this page's only and cannot be kept.
    if (keeping_ && pos_ > stream_.size()) {
        keeping_ = false;
        std::string().swap(stream_);
    }
}

void Output::SetEof(RTS_UI32 ulEnd) {
    // The first end other than 0 stays, so the SetEof that follows the handlers does not replace
    // one a handler set.
    if (eof_ == 0) eof_ = ulEnd != 0 ? ulEnd : pos_;
}

RTS_UI32 Output::Eof(RTS_UI32 ulPage) const { return EofOf(pos_, eof_, ulPage, pageSize_); }

bool Output::Saturated() const {
    const RTS_UI64 pageEnd = (static_cast<RTS_UI64>(page_) + 1) * pageSize_;
    return pos_ >= pageEnd && (!keeping_ || pos_ >= PLCSHELL_MAX_KEPT_OUTPUT);
}

std::string Output::PageText() const { return std::string(pageBuffer_.c_str()); }

// An end set behind the written text, say 500 after 250 characters, promises pages the stream
// lacks, so it is not kept.
bool Output::Complete() const { return keeping_ && (eof_ <= stream_.size() || (eof_ == 0 && stream_.empty())); }

std::string Output::TakeStream() {
    std::string stream;
    if (Complete()) stream.swap(stream_);
    return stream;
}

Output* CurrentOutput() { return t_current; }

OutputScope::OutputScope(Output* output) : previous_(t_current) { t_current = output; }
OutputScope::~OutputScope() { t_current = previous_; }

std::string PageOfStream(const std::string& stream, RTS_UI32 page, RTS_UI32 pageSize) {
    if (pageSize == 0) return std::string();
    const RTS_UI64 start = static_cast<RTS_UI64>(page) * pageSize;
    if (start >= stream.size()) return std::string();
    const RTS_UI64 length = std::min<RTS_UI64>(pageSize, stream.size() - start);
    const char* text = stream.data() + start;
    return std::string(text, strnlen(text, length));
}

RTS_UI32 EofOf(RTS_UI32 position, RTS_UI32 end, RTS_UI32 page, RTS_UI32 pageSize) {
    if (pageSize == 0) return 0;
    // With 100 per page, an end of 250 makes page 2 the last, and page 3 gives 1 again; an end of
    // 100 makes the empty page 1 the last.
    const RTS_UI32 last = end / pageSize;
    return position < end || page != last ? 1 : 0;
}

// --- kept command lines --------------------------------------------------------------------------

void KeepOutput(RTS_UI32 ulChannelId, KeptOutput kept) {
    std::lock_guard<std::mutex> guard(s_keptLock);
    s_kept[ulChannelId] = std::move(kept);
}

void ForgetOutput(RTS_UI32 ulChannelId) {
    std::lock_guard<std::mutex> guard(s_keptLock);
    s_kept.erase(ulChannelId);
}

void ForgetAllOutputs() {
    std::lock_guard<std::mutex> guard(s_keptLock);
    s_kept.clear();
}

bool PageFromKept(RTS_UI32 ulChannelId, const std::string& command, const std::string& arguments,
                  RTS_UI32 resetParameter, RTS_UI32 page, RTS_UI32 pageSize, std::string* pText, RTS_UI32* pMore) {
    // Held until the page is cut, because kept refers into the map.
    std::lock_guard<std::mutex> guard(s_keptLock);
    auto it = s_kept.find(ulChannelId);
    if (it == s_kept.end()) return false;
    const KeptOutput& kept = it->second;
    if (kept.command != command || kept.arguments != arguments || kept.resetParameter != resetParameter) return false;
    *pText = PageOfStream(kept.stream, page, pageSize);
    *pMore = EofOf(kept.position, kept.end, page, pageSize);
    return true;
}

void ChannelClosedCallback(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    const auto* closed = static_cast<const EVTPARAM_ChannelClosed*>(pEventParam->pParameter);
    ForgetOutput(closed->ulChannel & ~EVT_CHANNEL_HIGH_WORD);
}

}  // namespace plcshell

using namespace plcshell;

RTS_RESULT PlcShellAppend(const char* pszText, RTS_UI32 ulPage) {
    Output* output = CurrentOutput();
    if (output == nullptr) return ERR_FAILED;
    output->Append(pszText, ulPage);
    return ERR_OK;
}

RTS_RESULT PlcShellSkip(RTS_UI32 ulPages) {
    Output* output = CurrentOutput();
    if (output == nullptr) return ERR_FAILED;
    output->Skip(ulPages);
    return ERR_OK;
}

RTS_UI32 PlcShellEof(RTS_UI32 ulPage) {
    Output* output = CurrentOutput();
    // The 0 outside a request is also the answer for a last page.
    return output != nullptr ? output->Eof(ulPage) : 0;
}

RTS_RESULT PlcShellSetEof(RTS_UI32 ulEnd) {
    Output* output = CurrentOutput();
    if (output == nullptr) return ERR_FAILED;
    output->SetEof(ulEnd);
    return ERR_OK;
}

extern "C" {

void plcshellappend(plcshellappend_struct* p) {
    if (p != nullptr) p->PlcShellAppend = PlcShellAppend(p->pszText, p->ulPage);
}

void plcshellskip(plcshellskip_struct* p) {
    if (p != nullptr) p->PlcShellSkip = PlcShellSkip(p->ulPages);
}

void plcshellseteof(plcshellseteof_struct* p) {
    if (p == nullptr) return;
    Output* output = CurrentOutput();
    // The record carries no end, so the output ends at the current position.
    p->PlcShellSetEof = PlcShellSetEof(output != nullptr ? output->position() : 0);
}

}  // extern "C"
