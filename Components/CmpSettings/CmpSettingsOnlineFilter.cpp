// Every key the runtime reads, classified in one table: set in the configuration file only, or
// writable online; a key of the runtime's own sections that no row names counts as the former. A
// section and key pattern in which '*' stands for any run of characters (a number, an instance,
// namespace or application name); the patterns of a row are separated by blanks. A check
// (tests/CmpSettingsKeyTableTest.cpp) lists the keys the sources read and fails on one that no
// row classifies: a new setting gets its decision here.
#include "CmpSettingsOnlineFilter.h"

#include <vector>

namespace settingsservice {

namespace {

enum class Online { kRefused, kWritable };

struct KeyRow {
    std::string_view section;
    Online online;
    std::string_view patterns;
};

// Rule: a key is set in the configuration file only when the runtime takes from it a folder, a
// file, a module, a device, or memory, or a certificate, key or credential, that it later
// serves, loads, runs, writes into or trusts, or when it decides how far online file access
// reaches; when it names what the runtime acts on outside itself or restricts: the host's
// network interfaces (addresses, adapters, masks, gateways, the interface a socket is bound to),
// the ports and servers it offers on them, the host's clock, the peers it talks to or takes
// connections from, and the sizes of the memory it takes; and when it weakens a protection (the
// components' refusals, TLS and its certificate checks, the exception handler, the shares and
// deadlines that keep one peer from holding everything) or can switch the audit trail off (the
// log's loggers, filters, backends and files). Every key is asked one question: can a write make
// the device unreachable, lift a limit, redirect a service or silence a log line? A key for which
// the answer is yes is set in the file only. Selections, time-outs and limits of another kind are
// writable online, and so are the security settings (SECURITY.*): they are the administrator's
// online configuration of the device's protection, which their owners guard with MODIFY on
// "Device.Settings" (without an enforced user management every client has that right). A key of
// one of the runtime's own sections that no row names is refused online too (IsOnlineWriteRefused).
constexpr KeyRow kRows[] = {
    // --- set in the configuration file only ---------------------------------------------------
    // The file component: the force flags that confine online names, the anchor of relative
    // names at the root, the configured directories (absolute names inside them are allowed
    // online, placeholders name them) and where application files lie.
    {"SysFile", Online::kRefused,
     "ForceFilePath ForceIecFilePath ForceOnlineFilePath DenyOnlineAccessCfgFile WinCE.AllowRootAccess "
     "WinCE.VisuFilePath FilePath* IecFilePath* PlaceholderFilePath* PlcLogicPrefix"},
    // The check sums the loader trusts, by file name.
    {"SysFileMap", Online::kRefused, "*"},
    // Which files the configuration itself is read from.
    {"CmpSettings", Online::kRefused, "FileReference* SplitDatabases"},
    {"ComponentManager", Online::kRefused, "CmpSettings.SplitDatabases"},
    // Modules loaded at start.
    {"ComponentManager", Online::kRefused, "Component.*"},
    // Boot projects and persistent trace packets loaded at start, core dumps written.
    {"CmpApp", Online::kRefused, "Application.* *.Bootproject"},
    {"CmpTraceMgr", Online::kRefused, "Packet.*"},
    {"CmpCoreDump", Online::kRefused, "StoragePath"},
    // Folders the web server serves, and whether the web visualisation lets file services through.
    {"CmpWebServer", Online::kRefused, "FileUploadDirectory"},
    {"CmpBitmapPool", Online::kRefused, "BitmapPath"},
    {"CmpWebServerHandlerV3", Online::kRefused, "AllowFileTransferServices"},
    // Certificates, keys and parameters of TLS contexts, by namespace, and the own certificate of
    // encrypted channels.
    {"CmpOpenSSL", Online::kRefused, "CertStoreBase *.Cert *.PrivateKey *.DHParams"},
    {"CmpSecureChannel", Online::kRefused, "CertificateHash"},
    // Credentials: the initial passwords of a new user database, the key of the password transport.
    {"CmpUserDB", Online::kRefused, "DefaultDatabase.AdministratorPasswordMD5 DefaultDatabase.AnonymousPasswordMD5"},
    {"CmpUserMgr", Online::kRefused, "PasswordTransportKey"},
    // Log files (named after their logger), fonts, text lists, the visualisation's file dialogs.
    {"CmpLog", Online::kRefused, "Logger.*.Name"},
    {"SysGraphic", Online::kRefused, "Graphics.Font.*"},
    {"VurOvaduzeVari", Online::kRefused, "TextListPath TextListFile.*"},
    {"CmpTargetVisu", Online::kRefused, "FileOpenSavePath*"},
    {"SysWindowFileDialog", Online::kRefused, "Headless.Answer"},
    // Programs that application code may start.
    {"SysProcess", Online::kRefused, "Command*"},
    // Devices and shared memory opened.
    {"SysCom", Online::kRefused, "Linux.COM*"},
    {"CmpCanDrvSlcan", Online::kRefused, "Net.*.Device"},
    {"CmpCanDrvSocket", Online::kRefused, "Net.*.Interface"},
    {"CmpIpc", Online::kRefused, "SharedMemBaseName"},
    {"CmpVisuClientControllerHost", Online::kRefused, "IpcBasename"},
    // Memory the runtime maps and writes into: the retain memory (an address, mapped or used as a
    // pointer into the process), the marker memory, physical mappings of shared memory; and the
    // interrupts it connects.
    {"CmpRetain", Online::kRefused, "Retain.SRAM.AddressMapped Retain.SRAM.Address Retain.SRAM.Size SimulateSRAM"},
    {"SysMem", Online::kRefused, "WinCE.MemoryAddress"},
    {"SysShm", Online::kRefused,
     "WinCE.MapPhysical WinCE.DividePhysicalAddressBy WinCE.DisableMapPhysicalInVirtualAllocCopyEx "
     "WinCE.CachedMemMapping WinCE.DirectKernelMemAccess"},
    {"SysInt", Online::kRefused, "WinCE.UseIRQSysIntrMapping"},
    {"SysTimer", Online::kRefused, "WinCE.IRQNumber"},
    // The host's network interfaces: the addresses set on its adapters, the interfaces the
    // drivers and servers bind to and route over.
    {"SysSocket", Online::kRefused,
     "Adapter.*.Name Adapter.*.NameUnicode Adapter.*.ipaddress Adapter.*.subnetmask Adapter.*.gateway "
     "Adapter.*.EnableSetIpAndMask"},
    {"CmpBlkDrvTcp", Online::kRefused, "LocalAccessOnly LocalAddress ipaddress"},
    {"CmpBlkDrvUdp", Online::kRefused,
     "itf.*.AdapterName itf.*.AdapterNameUnicode itf.*.ipaddress itf.*.networkmask itf.*.DoNotUse itf.*.name"},
    {"CmpGwCommDrvTcp", Online::kRefused, "LocalAddress"},
    {"CmpWebServer", Online::kRefused, "LocalAddress LocalAdapterName LocalAdapterNameUnicode"},
    {"CmpRouter", Online::kRefused, "*.MainNet *.Subnet.*.Interface"},
    // The host's clock.
    {"SysTimeRtc", Online::kRefused, "Linux.SetHostClock"},
    // Peers: the only ones taken or talked to, where the log goes, which node the web
    // visualisation's channels lead to, and whether they stay inside the process.
    {"CmpBlkDrvTcp", Online::kRefused, "PeerAddress"},
    {"CmpBlkDrvUdp", Online::kRefused, "itf.*.PPPRemoteAddress"},
    {"CmpGwCommDrvTcp", Online::kRefused, "PeerAddress"},
    {"SysSocket", Online::kRefused, "sysLog.IPAddress sysLog.Port"},
    {"CmpWebServerHandlerV3", Online::kRefused,
     "CallVisuServicesDirectly ForceLocalhostConnection ForceAddressConnection AllowClientAddress"},
    // Sizes of the memory taken: shared memory, the channels' buffer, heaps, caches, pools, stacks
    // and log rings.
    {"CmpIpc", Online::kRefused, "SharedMemSize"},
    {"CmpChannelServer", Online::kRefused, "BufferSize"},
    {"CmpQRVStorage", Online::kRefused,
     "Memsys5SizeInMB MaxPageSize PageCacheAllocationSize PageCacheAllocationCount DisableDynamicMemoryAllocation"},
    {"CmpTargetVisu", Online::kRefused, "BitmapbufferSize"},
    {"SysGraphic", Online::kRefused, "Win32.MaxJpegByteArraySize MaxImagePixels"},
    {"SysTask", Online::kRefused, "StackSize"},
    {"CmpCanDrvSim", Online::kRefused, "Net.*.PoolSize"},
    {"CmpLog", Online::kRefused, "Logger.*.MaxEntries"},
    // Protections: the components' refusals of writes, forces and file transfers and the
    // functions application code may replace; how TLS speaks and what it verifies; the exception
    // handler; services run by a worker task instead of their communication task.
    {"ComponentManager", Online::kRefused, "DisablingOperations OverloadableFunctions"},
    {"CmpOpenSSL", Online::kRefused, "*.Method *.CipherList *.VerifyMode MinAsymmetricKeySize VerifyUseCRL CertJobsKeptForNewHosts"},
    {"CmpWebServer", Online::kRefused, "ConnectionType"},
    {"SysTask", Online::kRefused, "Win32.DebuggingOnlyDisableExceptionHandler"},
    {"CmpApp", Online::kRefused, "AsyncServices"},
    {"RarUvezIzezoruz", Online::kRefused, "AsyncServices"},
    // The shares, limits and deadlines that keep one peer from holding every channel, connection,
    // client record, page or variable list, and the time-outs that reclaim what a vanished peer held;
    // the bounds of how long one request may hold the communication task while it waits for the
    // IEC tasks; and the clock every time-out runs on.
    {"CmpChannelServer", Online::kRefused, "MaxChannels MaxChannelsPerHost MaxInProcessChannels ReclaimIdleChannelsAfterMs"},
    {"CmpChannelMgr", Online::kRefused, "ChannelTimeoutMs"},
    {"CmpBlkDrvTcp", Online::kRefused, "MaxServerConnections InactivityTimeout"},
    {"CmpWebServer", Online::kRefused, "RequestHeaderTimeoutMs KeepAliveTimeoutMs MaxConnectionsPerPeer SendStallTimeoutMs"},
    {"CmpWebServerHandlerV3", Online::kRefused,
     "MaxPagesPerAddress PageTimeoutMs CloseChannelTimeMs ReplyTimeoutMs ReconnectTimeMs"},
    {"RarUvezIzezoruz", Online::kRefused, "MaxTransfersPerChannel"},
    {"CmpTraceMgr", Online::kRefused, "MaxOnlinePackets"},
    {"CmpApp", Online::kRefused, "MaxOnlineApplications MaxSessionsPerChannel"},
    {"CmpAppBP", Online::kRefused, "MaxRecordsPerApplication"},
    {"CmpAppForce", Online::kRefused, "MaxEntriesPerApplication MaxValueBytesPerApplication"},
    {"CmpVisuHandler", Online::kRefused, "ClientTimeoutMs PollingClientTimeoutMs"},
    {"CmpGateway", Online::kRefused, "MaxClients MaxClientsPerAddress ClientsKeptForNewAddresses InactivityTimeoutMs "
                                       "SearchesPerAddress SearchesKeptForNewAddresses"},
    {"RazAraZodAvivar", Online::kRefused, "MaxListsPerChannel MaxVariablesPerChannel MaxValueBytesPerChannel"},
    {"RazAraZodAvivar", Online::kRefused, "ConsistencyMonitoring.Timeout"},
    {"DovUruvuvi2", Online::kRefused, "ConsistencyMonitoring.Timeout"},
    {"CmpApp", Online::kRefused, "WaitForTaskGapTimeout"},
    {"CmpIecTask", Online::kRefused, "WaitForStopTimeoutMs WaitForStop.TimeoutMs_2"},
    {"SysTime", Online::kRefused, "WinCE.GetMsTimeFromSchedulerTicks"},
    // What keeps the device reachable and where requests go: the comm cycle's interval (the
    // channels' retransmissions and time-outs run in it), the router's instances, subnets, names
    // and address updates, the names the router binds drivers by, the UDP driver's interfaces,
    // their order and refresh, the service server's redirection of services, the identity a
    // programming system checks before it connects, and the operation mode, whose service makes
    // its own checks.
    {"ComponentManager", Online::kRefused, "WinCE.CommCycleInterval"},
    {"CmpRouter", Online::kRefused,
     "MaxRouters EnableLoopDetection EnableParallelRouting *.Name *.NumSubnets *.MainNet.AddressUpdateInterval "
     "*.Subnet.*.AddressUpdateInterval"},
    {"CmpBlkDrvTcp", Online::kRefused, "Name"},
    {"CmpBlkDrvUdp", Online::kRefused, "MaxInterfaces UdpSysSocketUpdateCycleTime SortAdaptersAtStartup SortOption"},
    {"CmpSrv", Online::kRefused, "Service.*.ServiceGroup Service.*.Service"},
    {"SysTarget", Online::kRefused, "TargetVersion TargetVersionMask TargetVersionCompatibilityMask"},
    {"CmpDevice", Online::kRefused, "OperationMode OperationModeCheck TargetVersionMask TargetVersionCompatibilityMask"},
    // The state an application keeps in the LOCKED operation mode.
    {"CmpApp", Online::kRefused, "*.LockedState"},
    // What the host offers: the online drivers' and the web server's servers and ports.
    {"CmpBlkDrvTcp", Online::kRefused, "EnableServer EnableClient ListenPort"},
    {"CmpBlkDrvUdp", Online::kRefused, "BindOption DefaultPortIndex itf.*.portindex"},
    {"CmpGwCommDrvTcp", Online::kRefused, "ListenPort"},
    {"CmpWebServer", Online::kRefused, "WebServerPortNr WebServerSecurePortNr StartupType"},
    // The audit trail: every logger's switch, filter, type, files and backends, the components'
    // filters and how often repeating causes are summarised; the components' own loggers and log
    // filters, and a trace line per acknowledged block that would push other lines out.
    {"CmpLog", Online::kRefused,
     "Logger.*.Enable Logger.*.Filter Logger.*.Type Logger.*.MaxFileSize Logger.*.MaxFiles "
     "Logger.*.Backend.*.ClassId *.Filter *.Mask RepeatSummaryIntervalMs"},
    {"CmpSchedule", Online::kRefused, "EnableLogger"},
    {"CmpChannelServer", Online::kRefused, "EnableLogger"},
    {"CmpChannelMgr", Online::kRefused, "PackageLogFilter RtoPrintInterval"},
    {"CmpWebServer", Online::kRefused, "EnableLogger LogFilter"},
    {"CmpWebServerHandlerV3", Online::kRefused, "EnableLogger LogFilter"},

    // --- writable online --------------------------------------------------------------------------
    // The security settings of every owner.
    {"*", Online::kWritable, "SECURITY.*"},
    // Selections, numbers and flags of the application manager, per application ("<app>.Load").
    {"CmpApp", Online::kWritable,
     "*.Load *.Start *.FirstLoadInitRetains Bootproject.CreateOnDownload "
     "Bootproject.StoreOnlyOnDownload CreateBootprojectOnDownload StoreBootprojectOnlyOnDownload "
     "Bootproject.InvalidateByRename Bootproject.InvalidateBySetting Bootproject.InvalidateNever "
     "Bootproject.LoadWithRetainMismatch Bootproject.RetainMismatch.Exception Bootproject.RetainMismatch.Init "
     "Bootproject.RunInFlash Exception.Hardware.GlobalStop PersistentForce RetainType.Applications"},
    {"CmpIecTask", Online::kWritable,
     "EnableWatchdogDuringIOUpdate Simple_Cycle VisuTask WaitForStop.SkipTasksWithoutOutputs"},
    {"CmpSchedule", Online::kWritable,
     "SchedulerInterval SchedulerPriority Task.Freewheeling.Cycletime DontUseMicrosecondTiming Scheduling.Mode "
     "Scheduling.TaskSupervisor ProcessorLoad.Maximum MaxProcessorLoad ProcessorLoad.Interval ProcessorLoad.Enable "
     "Timeslicing.Mode Timeslicing.PlcSlicePercent Timeslicing.PlcSliceUs Timeslicing.StartOnProcessorLoad "
     "DisableOmittedCycleWatchdog OmittedCycleWatchdog.OnlineChangeUs"},
    {"CmpIoMgr", Online::kWritable, "DisableTaskMapListSorting EnableFullConsistency StoreChangedParameters"},
    {"CmpAsyncMgr", Online::kWritable, "DefaultTaskPriorityIEC"},
    {"CmpCoreDump", Online::kWritable, "AddTimestampToFilename"},
    {"SysTarget", Online::kWritable,
     "DeviceName DeviceNameUnicode NodeName NodeNameUnicode VendorName VendorNameUnicode SerialNumber"},
    {"ComponentManager", Online::kWritable, "MinimalCommCycleHookInterval WinCE.CommCycleThreadPriority WindowHided"},
    {"CmpSecurityManager", Online::kWritable, "CreateAllOnStartup"},
    // The communication stack: the UDP driver's broadcasts, the channels' retransmission time
    // (400 to 4000 ms) and window (its blocks in flight stay within the channel's own slots), the
    // default time of a search (at most a few minutes).
    {"CmpBlkDrvUdp", Online::kWritable, "SendGlobalBroadcast"},
    {"CmpChannelMgr", Online::kWritable, "RetransmissionTimeout WindowSize"},
    {"CmpNameServiceClient", Online::kWritable, "ScanTimeSeconds"},
    // The web server: types, tasks (a task waits 100 ms at most, whatever its interval), the name of
    // a self-signed certificate. (How soon a page asks again after a failed channel is no time-out
    // of this kind: a day written there keeps every page whose channel failed, and every page after
    // a failed creation, off the visualisation for that day.)
    {"CmpWebServer", Online::kWritable,
     "URL TaskInterval TaskPriority WebServerMemoryType AdditionalFileExtension.* AdditionalMimeType.*"},
    // Visualisation: windows, input, caches and fonts by face name.
    {"CmpVisuHandler", Online::kWritable, "ExecuteScannerTest"},
    {"CmpTargetVisu", Online::kWritable,
     "Touchsupport Updaterate_ms HideCursorCompletely SimulateSingletasking AsyncInitialization "
     "GesturesPanClickThresholdDistSquare GesturesPanFlickThresholdWaitTime GesturesFlickPanThresholdVelocity "
     "TooltipFont TooltipFontSize AdditionalKeyCodeRangeMin.* AdditionalKeyCodeRangeMax.* AdditionalKeyCodeOffset.* "
     "*WindowPositionX *WindowPositionY *WindowSizeHeight *WindowSizeWidth *WindowType"},
    {"CmpIpc", Online::kWritable, "IpcTaskInterval IpcOneTaskForAll IpcPollingWaittime IpcStartupWaittime EventSync"},
    {"SysGraphic", Online::kWritable,
     "Win32.LoadPNGImagesPalette WinCE.UseOldDrawRectMethod WinCE.UseOldDrawRectMethodCE5"},
    {"SysWindow", Online::kWritable,
     "Windows.SingleTaskingWindows WinCE.SetCaretBlinkTime Windows.CloseOnAltF4 Windows.CloseOnWM_CLOSE"},
    {"VurOvaduzeVari", Online::kWritable, "MaxTextListLine StartupLanguage"},
    // Symbolic and address-based variable access.
    {"RazAraZodAvivar", Online::kWritable, "ConsistencyMonitoring.Enable"},
    {"DovUruvuvi2", Online::kWritable, "ConsistencyMonitoring.Enable"},
    // The IEC libraries: CAN baud rates and pools, SDO segments, the storage engine's own heap.
    {"CmpQRVCanL2", Online::kWritable, "PersistentBaudrate Net.*.DefaultBaudrate"},
    {"CmpQRVSdoClient", Online::kWritable, "MaxSegmentsPerCycle"},
    {"CmpQRVSdoServer", Online::kWritable, "MaxSegmentsPerCycle"},
    {"CmpQRVStorage", Online::kWritable, "MaxNumThreads"},
    // System components: priorities, stack sizes, clocks and timer choices, directory listings.
    {"SysTask", Online::kWritable, "OSPriority.*"},
    {"SysTimer", Online::kWritable, "WinCE.Priority WinCE.TimerSource WinCE.IgnoreFailureOfIoCtrlHalTimingEnable"},
    {"SysDir", Online::kWritable, "WinCE.DummyTxtInDirs"},
    {"SysProcess", Online::kWritable, "BasePriority"},
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The store finds a key with blanks around it as the key itself.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Calls visit(pattern) for each pattern of a row until it answers true; true then.
template <typename Visit>
bool AnyPattern(std::string_view patterns, Visit visit) {
    while (!patterns.empty()) {
        const size_t blank = patterns.find(' ');
        const std::string_view pattern = patterns.substr(0, blank);
        if (!pattern.empty() && visit(pattern)) return true;
        if (blank == std::string_view::npos) break;
        patterns.remove_prefix(blank + 1);
    }
    return false;
}

bool RowMatches(const KeyRow& row, std::string_view section, std::string_view key) {
    return PatternMatches(row.section, section) &&
           AnyPattern(row.patterns, [key](std::string_view pattern) { return PatternMatches(pattern, key); });
}

}  // namespace

bool PatternMatches(std::string_view pattern, std::string_view text) {
    constexpr size_t kNone = std::string_view::npos;
    size_t p = 0, t = 0;
    size_t star = kNone, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && Lower(pattern[p]) == Lower(text[t])) {
            ++p;
            ++t;
        } else if (star != kNone) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

OnlineWrite ClassifyOnlineWrite(std::string_view section, std::string_view key) {
    section = Trimmed(section);
    key = Trimmed(key);
    bool writable = false;
    for (const KeyRow& row : kRows) {
        if (!RowMatches(row, section, key)) continue;
        if (row.online == Online::kRefused) return OnlineWrite::kRefused;
        writable = true;
    }
    return writable ? OnlineWrite::kWritable : OnlineWrite::kUnclassified;
}

bool IsSectionOfTable(std::string_view section) {
    section = Trimmed(section);
    for (const KeyRow& row : kRows) {
        if (row.section.find('*') == std::string_view::npos && PatternMatches(row.section, section)) return true;
    }
    return false;
}

std::vector<KeyRule> KeyRules() {
    std::vector<KeyRule> rules;
    for (const KeyRow& row : kRows) {
        AnyPattern(row.patterns, [&](std::string_view pattern) {
            rules.push_back({row.section, pattern, row.online == Online::kWritable});
            return false;
        });
    }
    return rules;
}

bool IsUnreadableText(std::string_view text) {
    return text.size() > kMaxOnlineText || text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace settingsservice
