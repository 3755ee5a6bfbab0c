// The IEC support libraries' bindings with a signature id, downloaded over TCP into the runtime
// program: the libraries' test application with one more external reference, to file_close,
// links when the reference offers the library's id and is refused at link time when it offers
// another (the application is not started; the reply and the log name both ids).
#include "E2ERuntime.h"
#include "IecPack.h"
#include "OnlineClient.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using velmora::test::AppSession;
using velmora::test::Bytes;
using velmora::test::DeviceLoginResult;
using velmora::test::IecDownloadRequests;
using velmora::test::IecExternalRef;
using velmora::test::IecPackedApp;
using velmora::test::IecPackedArea;
using velmora::test::IecPackObjectFile;
using velmora::test::IecTestAppObject;
using velmora::test::OnlineClient;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;
namespace dl = velmora::test::download;

namespace {

constexpr RTS_UI32 kGroupApp = 2;
constexpr RTS_UI16 kLogin = 1, kCreate = 3, kDownload = 5;
constexpr RTS_UI32 kFileCloseSignature = 0xF6BFBE32;
constexpr RTS_UI32 kSignatureMismatch = 0x507;  // ERR_APP_SIGNATURE_MISMATCH

class QrvLinkE2E : public velmora::test::OperatorAndViewerRuntimeTest {};

// The libraries' test application, with a reference to file_close in a slot of its own behind
// its data.
IecPackedApp PackWithFileClose(const std::string& name, RTS_UI32 signatureId, RTS_UI32 refId, std::string* pError) {
    std::string object = IecTestAppObject();
    object.replace(object.rfind("TestApp.o"), 9, "TestAppQrv.o");
    IecPackedApp packed;
    if (!IecPackObjectFile(object, {.name = name}, &packed, pError)) return packed;
    auto data = std::find_if(packed.areas.begin(), packed.areas.end(),
                             [](const IecPackedArea& a) { return a.index == velmora::test::kIecDataArea; });
    if (data == packed.areas.end()) {
        *pError = "no data area";
        return packed;
    }
    const RTS_UI32 slot = static_cast<RTS_UI32>(data->image.size());
    data->image.resize(data->image.size() + 8, 0);
    packed.externals.push_back(IecExternalRef{"file_close", {velmora::test::kIecDataArea, slot}, refId, signatureId, 0});
    return packed;
}

TEST_F(QrvLinkE2E, AFileCloseBindingWithAnotherSignatureIdIsRefusedAtLinkTime) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();

    struct Case {
        const char* name;
        RTS_UI32 signatureId;
        bool links;
    };
    const Case cases[] = {
        {"LibraryId", kFileCloseSignature, true},
        {"OtherId", 0x12345678, false},
    };
    RTS_UI32 refId = 0x7001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(op.Call(kGroupApp, kCreate, dl::CreateContent(c.name)).content, TagBuilder().U16(1, 0).Build());
        const RTS_UI32 session = AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, c.name).Build()));
        ASSERT_NE(session, 0u) << runtime_->Output();
        std::string error;
        const IecPackedApp packed = PackWithFileClose(c.name, c.signatureId, ++refId, &error);
        ASSERT_TRUE(error.empty()) << error;

        const Tag* failed = nullptr;
        std::vector<ServiceReply> replies;
        for (const Bytes& request : IecDownloadRequests(packed, {.sessionId = session})) {
            replies.push_back(op.Call(kGroupApp, kDownload, request));
            ASSERT_TRUE(replies.back().received && replies.back().wellFormed) << runtime_->Output();
        }
        for (const ServiceReply& r : replies) {
            if (const Tag* externals = r.Find(0x85); externals != nullptr && externals->Find(1) != nullptr) {
                failed = externals->Find(1);
            }
        }
        const Tag* codeInit = replies.back().Find(6);
        ASSERT_NE(codeInit, nullptr) << "the code initialisation answers last";
        if (c.links) {
            EXPECT_EQ(failed, nullptr) << runtime_->Output();
            EXPECT_EQ(codeInit->U16(), 0) << runtime_->Output();
            continue;
        }
        // The reference is refused: its id, the result and both signature ids.
        ASSERT_NE(failed, nullptr) << runtime_->Output();
        ASSERT_GE(failed->content.size(), 16u);
        EXPECT_EQ(failed->U32(0), refId);
        EXPECT_EQ(failed->U32(4), kSignatureMismatch);
        EXPECT_EQ(failed->U32(8), c.signatureId);
        EXPECT_EQ(failed->U32(12), kFileCloseSignature);
        EXPECT_NE(codeInit->U16(), 0) << "the application is not started";
        char line[128];
        snprintf(line, sizeof(line), "Signature mismatch: <sign_req>0x%x</sign_req> != <sign_impl>0x%x</sign_impl>",
                 c.signatureId, kFileCloseSignature);
        EXPECT_TRUE(runtime_->WaitForOutput(line, 60000)) << runtime_->Output();
    }
}

}  // namespace
