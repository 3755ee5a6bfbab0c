// Channel packages as the router hands them to the channel layer (protocol 64), from one
// client station: open, information and close requests, blocks, acknowledgements and
// keepalives into the channel engine of one channel and the channel server behind it, up to
// the services. The input is a run of packages, each behind its 16-bit little-endian length.
//
// So that packages get past the checks a peer passes with ease, the target fills in what a
// peer computes: the CRC of every meta package, the id of the open channel in every data
// package, and in a first block that holds its whole message the session the channel got (for
// a session id with bit 31 set, as in the service target) and the message CRC. The router
// target sends packages with what the input holds.
#include "CmpChannelMgrPackages.h"
#include "CmpChannelServerItf.h"
#include "CmpChecksumItf.h"
#include "CmpRouterItf.h"
#include "CmpSrvItf.h"
#include "FuzzSupport.h"
#include "OnlineNode.h"

namespace {

using namespace velmora::fuzz;

void FillIn(Bytes& pkg) {
    if (pkg.size() >= chpkg::kMetaHeadSize && (pkg[0] & CHPKG_META_BIT) != 0) {
        chpkg::Put32(&pkg[chpkg::kMetaCrcOffset], chpkg::MetaCrc(pkg.data(), static_cast<RTS_UI32>(pkg.size())));
        return;
    }
    if (pkg.size() < 4 || (pkg[0] & CHPKG_META_BIT) != 0) return;
    const RTS_UI16 channel = ServerChannelIdOfClient();
    if (channel != 0xFFFF) chpkg::Put16(&pkg[2], channel);
    if (pkg[0] == CHPKG_BLOCK && (pkg[1] & PTF_FIRSTPACKAGE) != 0 && pkg.size() >= chpkg::kFirstBlockHeadSize &&
        chpkg::Le32(&pkg[12]) == pkg.size() - chpkg::kFirstBlockHeadSize) {
        RTS_UI8* message = pkg.data() + chpkg::kFirstBlockHeadSize;
        const RTS_UI32 size = static_cast<RTS_UI32>(pkg.size() - chpkg::kFirstBlockHeadSize);
        RTS_UI32 session = 0;
        if (size >= 12 && (chpkg::Le32(message + 8) & SRV_SESSION_FLAG) != 0 &&
            NetServerGetSessionId(channel, &session) == ERR_OK) {
            chpkg::Put32(message + 8, session);
        }
        chpkg::Put32(&pkg[16], CRC32Finish2(CRC32Update2(CRC32Init(), message, size)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BeginInput();
    Input in(data, size);
    while (!in.empty()) {
        const size_t length = in.U16();
        const std::string_view piece = in.Take(length);
        Bytes pkg(piece.begin(), piece.end());
        FillIn(pkg);
        InjectBlock(kClientStation, RouterBlock(kOwnStation, kClientStation, RPROT_CHANNEL, pkg));
        Run(20);
    }
    // Time-outs, retransmissions and keepalives of what the packages left behind.
    Run(3000, 100);
    EndInput();
    return 0;
}
