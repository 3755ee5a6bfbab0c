// The alarm bridge: the alarm service group (24) handed to the alarm logic of the applications.
//
// The component keeps no alarms. Every request of the group is offered to the subscribers of
// AlarmManagerHandleService first; one that answers it (Result 0) writes the whole reply. The
// alarm count (129) and the alarm list (130) are otherwise answered here from what the
// subscribers of AlarmManagerGetCount and AlarmManagerGetAlarms fill into their records; the
// request's tags reach them as they stand in the request. A session needs the view right on
// "Device" for any of it.
//
// A reset to origin (of an application, or of the device) also deletes the alarm storage files
// (names that contain ".alarmstorage.sqlite" or ".alarmstorage.1.sqlite") in the configured
// directories and below them.
#pragma once

#include "CmpStd.h"

#include <cstddef>

struct ServiceHeader;

inline constexpr RTS_UI32 CMPID_CmpAlarmManager = 124;
inline constexpr RTS_UI32 CMP_VERSION_CmpAlarmManager = 0x03050F00;
inline constexpr const char* CMPALARMMANAGER_NAME = "CmpAlarmManager";

// --- the service group ------------------------------------------------------------------------------
inline constexpr RTS_UI16 ALARMSVC_GET_COUNT = 129;
inline constexpr RTS_UI16 ALARMSVC_GET_ALARMS = 130;

// Request tags, taken wherever they stand (parents are looked into).
inline constexpr RTS_UI32 ALARMTAG_FILTER = 1;       // handed over by pointer to its content
inline constexpr RTS_UI32 ALARMTAG_DATA_2 = 2;       // u32 length, then the data
inline constexpr RTS_UI32 ALARMTAG_DATA_3 = 3;       // u32 length, then the data
inline constexpr RTS_UI32 ALARMTAG_BYTES_4 = 4;      // two bytes
inline constexpr RTS_UI32 ALARMTAG_RANGE = 5;        // u16 first, u16 count
inline constexpr RTS_UI32 ALARMTAG_VALUE_6 = 6;      // u32
// Reply tags.
inline constexpr RTS_UI32 ALARMTAG_RESULT = 1;       // count: u16 result, u32 count; list: u16 result
inline constexpr RTS_UI32 ALARMTAG_ALARMS = 2;       // u32 delivered, then the records
inline constexpr RTS_UI32 ALARMTAG_REPLY_6 = 3;      // u32, when the request carried tag 6
inline constexpr RTS_UI32 ALARMTAG_LIST = 0x82;      // the parent of the list's reply

// One alarm record as the alarm logic writes it; its content is the logic's.
inline constexpr RTS_UI32 ALARM_RECORD_SIZE = 72;
// Reply bytes kept free for the tags around the alarm records.
inline constexpr RTS_UI32 ALARM_REPLY_RESERVE = 30;

// Results of the services (u16 in the reply).
inline constexpr RTS_UI16 ALARM_RESULT_NO_EVENT = 1;     // the event is missing
inline constexpr RTS_UI16 ALARM_RESULT_CLIPPED = 2;      // fewer records than asked for fit the reply
inline constexpr RTS_UI16 ALARM_RESULT_UNANSWERED = 3;   // nobody answered

// The access object and the right every request needs.
inline constexpr const char* ALARM_ACCESS_OBJECT = "Device";
inline constexpr RTS_UI32 ALARM_RIGHT_VIEW = 0x1;

// --- events (provider CMPID_CmpAlarmManager, parameter version 1) -----------------------------------
// Parameter records use the host's layout (pointers where the data are referenced).
inline constexpr RTS_UI32 ALARMEVT_GET_COUNT = 0x10001;       // AlarmManagerCountParam
inline constexpr RTS_UI32 ALARMEVT_GET_ALARMS = 0x10002;      // AlarmManagerAlarmsParam
inline constexpr RTS_UI32 ALARMEVT_HANDLE_SERVICE = 0x10003;  // AlarmManagerServiceParam
inline constexpr RTS_UI16 ALARMEVT_PARAMID_COUNT = 2;
inline constexpr RTS_UI16 ALARMEVT_PARAMID_ALARMS = 2;
inline constexpr RTS_UI16 ALARMEVT_PARAMID_SERVICE = 3;
inline constexpr RTS_UI16 ALARMEVT_VERSION = 1;

// Every request of the group, before anything else. A subscriber that answers it writes the reply
// content into pReply, sets ReplySize to its size and Result to 0; ReplySize is cut to the space
// it was given.
struct AlarmManagerServiceParam {
    RTS_UI32 hChannel;
    ServiceHeader* pHeader;
    RTS_UI8* pRequest;    // the request's content
    RTS_UI32 RequestSize;
    RTS_UI8* pReply;      // the reply's content
    RTS_UI32 ReplySize;   // in: the space; out: the bytes written
    RTS_UI32 Result;      // preset ALARM_RESULT_UNANSWERED
};

// A request tag that carries a u32 length and the data: the length is at most what the tag holds.
struct AlarmManagerData {
    RTS_UI32 Length;
    RTS_UI8* pData;  // null without the tag
};

struct AlarmManagerCountParam {
    RTS_UI8* pFilter;   // the content of request tag 1, null without it
    AlarmManagerData Tag2;
    AlarmManagerData Tag3;
    RTS_UI8 Tag4[2];    // 0 and 255 without tag 4
    RTS_UI32 Count;     // out
    RTS_UI8 Handled;    // out: set by the subscriber that answered
};

struct AlarmManagerRange {
    RTS_UI16 First;
    RTS_UI16 MaxCount;  // the records the reply has room for (cut to it)
};
struct AlarmManagerAlarmsParam {
    RTS_UI8* pFilter;
    AlarmManagerRange Tag5;
    AlarmManagerData Tag2;
    AlarmManagerData Tag3;
    RTS_UI8 Tag4[2];
    RTS_UI8 Tag6Present;
    RTS_UI32 Tag6;        // in and out: sent back in reply tag 3 when the request carried tag 6
    RTS_UI8* pAlarms;     // room for MaxCount records in the reply
    RTS_UI32 AlarmsSize;  // MaxCount * ALARM_RECORD_SIZE
    RTS_UI32 Delivered;   // out: records written (cut to MaxCount)
    RTS_UI16 Result;      // out
    RTS_UI8 Handled;      // out
};

// Host layout: pointers where the records hold them, natural alignment.
static_assert(offsetof(AlarmManagerServiceParam, pHeader) == sizeof(void*) &&
              offsetof(AlarmManagerServiceParam, RequestSize) == 3 * sizeof(void*) &&
              offsetof(AlarmManagerServiceParam, Result) == 5 * sizeof(void*) + 4);
static_assert(offsetof(AlarmManagerData, pData) == sizeof(void*));
static_assert(offsetof(AlarmManagerCountParam, Tag4) == 5 * sizeof(void*) &&
              offsetof(AlarmManagerCountParam, Count) == 5 * sizeof(void*) + 4 &&
              offsetof(AlarmManagerCountParam, Handled) == 5 * sizeof(void*) + 8);
static_assert(offsetof(AlarmManagerAlarmsParam, Tag5) == sizeof(void*) &&
              offsetof(AlarmManagerAlarmsParam, Tag6) == 6 * sizeof(void*) + 4 &&
              offsetof(AlarmManagerAlarmsParam, pAlarms) ==
                  (offsetof(AlarmManagerAlarmsParam, Tag6) + 4 + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*) &&
              offsetof(AlarmManagerAlarmsParam, Result) == offsetof(AlarmManagerAlarmsParam, pAlarms) + sizeof(void*) + 8);

// The service handler of group 24.
RTS_RESULT AlarmManagerServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);

extern "C" RTS_RESULT CmpAlarmManager__Entry(ComponentEntryRecord* pRecord);
