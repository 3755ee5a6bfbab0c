/*
 * Starts and stops a component manager inside the test process and gives tests a client for each
 * channel. Start writes the configuration, builds the component table and runs the initialisation;
 * Client and Shell then open channels on demand and keep them in channels_ until Stop. Requests go
 * straight into the service server's handlers through a DirectTransport, with no network between.
 */
#include "ShellTestRuntime.h"

#include "CMItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSettingsTestConfig.h"
#include "CmpSrvItf.h"
#include "FakeChannelServer.h"
#include "VarOvaVazavItf.h"

namespace shelltest {

// Each member is built on the one before it; destruction runs in reverse, so none outlives what it
// refers to.
struct ShellRuntime::Channel {
    std::unique_ptr<velmora::test::DirectTransport> transport;
    std::unique_ptr<velmora::test::ServiceClient> client;
    std::unique_ptr<PlcShellClient> shell;
};

ShellRuntime::ShellRuntime() = default;

// Defined here, where Channel is complete, as destroying the unique_ptr values in channels_
// requires.
ShellRuntime::~ShellRuntime() {
    if (running_) Stop();
}

bool ShellRuntime::Start(const Options& options) {
    options_ = options;
    dir_.write("shell.cfg", options.config);
    fakechannel::Reset();
    // Static, so the rows handed to CMInit3 remain in memory after Start returns; each Start fills
    // it anew.
    static std::vector<StaticComponentTable> table;
    table = {
        {"CmpMemPool", CmpMemPool__Entry, 1},
        {"CmpLog", CmpLog__Entry, 1},
        {"CmpSettings", CmpSettings__Entry, 1},
        {"CmpEventMgr", CmpEventMgr__Entry, 0},
        {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
        {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
        {"CmpSrv", CmpSrv__Entry, 0},
        {"VarOvaVazav", VarOvaVazav__Entry, 0},
    };
    table.insert(table.end(), options.components.begin(), options.components.end());
    table.push_back({nullptr, nullptr, 0});
    // Set before the initialisation, so the destructor still calls CMExit when Start returns
    // false.
    running_ = true;
    // By the name the runtime reaches it by: below the file layer's root when a test set one.
    CMInit3(cmpsettings::testing::DeviceNameOf(dir_.file("shell.cfg")).c_str(), table.data(), 0);
    RTS_RESULT result = ERR_FAILED;
    auto* shell = static_cast<ComponentDescriptor*>(CMGetComponentByName("VarOvaVazav", &result));
    return result == ERR_OK && shell != nullptr && shell->State == CM_STATE_READY;
}

void ShellRuntime::Stop() {
    // The clients go first, while the components their transports call into are still up.
    channels_.clear();
    CMExit();
    running_ = false;
}

velmora::test::ServiceClient& ShellRuntime::Client(RTS_UI32 channel) {
    auto it = channels_.find(channel);
    if (it == channels_.end()) {
        fakechannel::Open(channel, options_.replySize);
        auto c = std::make_unique<Channel>();
        c->transport = std::make_unique<velmora::test::DirectTransport>(channel, &fakechannel::Receive,
                                                                          &SecChServerHandleRequest, &fakechannel::Sent);
        c->client = std::make_unique<velmora::test::ServiceClient>(*c->transport);
        c->shell = std::make_unique<PlcShellClient>(*c->client);
        // The session a login would have bound to the channel.
        const RTS_UI32 session = 0x80000000u | (0x5E110000u + channel);
        fakechannel::SetSession(channel, session);
        c->client->setSession(session);
        it = channels_.emplace(channel, std::move(c)).first;
    }
    return *it->second->client;
}

PlcShellClient& ShellRuntime::Shell(RTS_UI32 channel) {
    // Called for its effect of opening the channel, so the lookup below always finds an entry.
    Client(channel);
    return *channels_.at(channel)->shell;
}

}  // namespace shelltest
