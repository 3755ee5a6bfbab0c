// Requests of the alarm service group as a channel delivers them: the input's first byte sets
// what the subscribers do, the second chooses the service (0: the count, 1: the list, others a
// service of the subscribers' own), the next two the reply space, and the rest is the request's
// content. Native subscribers stand in for the alarm logic: they read every byte of the data the
// bridge hands them and write all the room they are given, and may claim more than that. A reply
// that is sent fits the reply space, and a count or list the bridge built reads as tags.
#include "FuzzRequest.h"

#include "CmpAlarmManagerItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSrvItf.h"

#include <cstring>

namespace {

using velmora::fuzz::Fail;
using velmora::fuzz::MustRun;

constexpr RTS_UI32 kChannel = 2;
constexpr RTS_UI32 kSession = 0x80002424u;

// What the subscribers do with the current input.
constexpr uint8_t kCountAnswers = 0x01;
constexpr uint8_t kListAnswers = 0x02;
constexpr uint8_t kClaimTooMuch = 0x04;
constexpr uint8_t kServiceAnswers = 0x08;
uint8_t s_mode = 0;
volatile RTS_UI32 s_sum = 0;

void Touch(const AlarmManagerData& data) {
    if (data.Length > 0 && data.pData == nullptr) Fail("data without a pointer");
    for (RTS_UI32 i = 0; i < data.Length; ++i) s_sum = s_sum + data.pData[i];
}

void OnCount(EventParameter* p) {
    auto* param = static_cast<AlarmManagerCountParam*>(p->pParameter);
    Touch(param->Tag2);
    Touch(param->Tag3);
    param->Count = 0xFFFFFFF0u + s_mode;
    param->Handled = (s_mode & kCountAnswers) != 0 ? 1 : 0;
}

void OnAlarms(EventParameter* p) {
    auto* param = static_cast<AlarmManagerAlarmsParam*>(p->pParameter);
    Touch(param->Tag2);
    Touch(param->Tag3);
    if (param->AlarmsSize != param->Tag5.MaxCount * ALARM_RECORD_SIZE) Fail("the room is not MaxCount records");
    if (param->AlarmsSize > 0) memset(param->pAlarms, 0xA5, param->AlarmsSize);
    param->Delivered = (s_mode & kClaimTooMuch) != 0 ? 0xFFFFFFFFu : param->Tag5.MaxCount;
    param->Result = static_cast<RTS_UI16>(s_mode >> 4);
    param->Handled = (s_mode & kListAnswers) != 0 ? 1 : 0;
}

void OnService(EventParameter* p) {
    auto* param = static_cast<AlarmManagerServiceParam*>(p->pParameter);
    for (RTS_UI32 i = 0; i < param->RequestSize; ++i) s_sum = s_sum + param->pRequest[i];
    if ((s_mode & kServiceAnswers) == 0) return;
    memset(param->pReply, 0x5A, param->ReplySize);
    if ((s_mode & kClaimTooMuch) != 0) param->ReplySize = 0xFFFFFFFFu;
    param->Result = ERR_OK;
}

void Subscribe(RTS_UI32 eventId, PFEVENTCALLBACKFUNCTION callback) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hEvent = EventOpen(eventId, CMPID_CmpAlarmManager, &result);
    if (hEvent == RTS_INVALID_HANDLE || EventRegisterCallbackFunction(hEvent, callback, 0) != ERR_OK) {
        Fail("cannot subscribe to the alarm bridge's events");
    }
}

void BringUp() {
    static bool up = false;
    if (up) return;
    up = true;
    velmora::fuzz::BringUpBase();
    MustRun(CmpEventMgr__Entry, {CH_INIT});
    MustRun(CmpBinTagUtil__Entry, {CH_INIT});
    MustRun(CmpSecureChannel__Entry, {CH_INIT});
    MustRun(CmpSrv__Entry, {CH_INIT});
    MustRun(CmpAlarmManager__Entry, {CH_INIT, CH_INIT2, CH_INIT3});
    Subscribe(ALARMEVT_GET_COUNT, &OnCount);
    Subscribe(ALARMEVT_GET_ALARMS, &OnAlarms);
    Subscribe(ALARMEVT_HANDLE_SERVICE, &OnService);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BringUp();
    velmora::fuzz::Input input(data, size);
    s_mode = input.Byte();
    const uint8_t selector = input.Byte();
    const RTS_UI16 service = selector == 0 ? ALARMSVC_GET_COUNT : selector == 1 ? ALARMSVC_GET_ALARMS
                                                                                : static_cast<RTS_UI16>(128 + selector);
    const RTS_UI32 replySize = SERVICE_HEADER_SIZE + input.U16() % 8192;
    const std::string_view content = input.Rest();
    if (content.size() > 60000) return 0;  // the channel's request buffer

    const fakechannel::Bytes reply =
        velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_ALARM, service, content, replySize);
    const bool built = (s_mode & kServiceAnswers) == 0 && (service == ALARMSVC_GET_COUNT || service == ALARMSVC_GET_ALARMS);
    if (built && !reply.empty() && reply.size() > SERVICE_HEADER_SIZE && !velmora::fuzz::ReplyReadsAsTags(reply)) {
        Fail("a reply of the bridge does not read as tags");
    }
    return 0;
}
