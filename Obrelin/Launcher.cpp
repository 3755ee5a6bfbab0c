#include "Launcher.h"

#include "DevicePaths.h"
#include "DeviceSystem.h"
#include "PalDebugOut.h"
#include "PalProcess.h"
#include "PalText.h"
#include "PalTime.h"
#include "RtcClock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace obrelin {
namespace {

constexpr const char16_t* kSetupProgram = u"\\flashdisk\\setup.exe";
constexpr const char* kNetworkFile = "\\SD card\\setup.txt";
constexpr const char* kStartFile = "\\SD card\\Startup.txt";
constexpr int kCycleMs = 100;
constexpr int kAddressRetryMs = 500;
constexpr int kMaxRereads = 51;

uint32_t DeviceError(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return 2;  // file not found
    case EACCES:
    case EPERM: return 5;  // access denied
    case ENOEXEC: return 193;  // not a valid program
    case EINVAL: return kErrorInvalidParameter;
    default: return kErrorGenFailure;
    }
}

bool EndsWithExe(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".exe";
}

std::vector<std::string> SplitAtBlanks(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *bytes = all.str();
    return !in.bad();
}

int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Launcher::Launcher(ProgramSettings settings) : settings_(std::move(settings)) {}

Launcher::~Launcher() {
    for (Slot& slot : slots_) {
        if (slot.pidfd >= 0) ::close(slot.pidfd);
    }
}

uint32_t Launcher::Start(const std::u16string& program, const std::u16string& commandLine,
                         std::unique_ptr<pal::ChildProcess>* child, int* pidfd) {
    const std::string name = pal::text::Utf16ToUtf8(program);
    int error = 0;
    std::string path = ResolveDevicePath(settings_.deviceRoot, name, &error);
    // Programs keep their ".exe" in the start list, as module names keep ".dll".
    if (path.empty() && error == ENOENT && EndsWithExe(name)) {
        path = ResolveDevicePath(settings_.deviceRoot, name.substr(0, name.size() - 4), &error);
    }
    if (path.empty()) return DeviceError(error);
    if (settings_.restrictPrograms) {
        bool allowed = false;
        for (const std::string& directory : settings_.programDirectories) allowed = allowed || PathWithin(path, directory);
        if (!allowed) return 5;
    }
    const std::string line = pal::text::Utf16ToUtf8(commandLine);
    std::vector<std::string> argv{path};
    for (std::string& word : SplitAtBlanks(line.substr(std::min(name.size(), line.size())))) argv.push_back(std::move(word));
    std::unique_ptr<pal::ChildProcess> started;
    error = pal::ChildProcess::Spawn(argv, false, &started);
    if (error != 0) return DeviceError(error);
    *pidfd = OpenPidfd(started->Pid());
    *child = std::move(started);
    return 0;
}

int Launcher::Run() {
    RunSetupProgram();
    SetClock();
    network_ = ReadNetworkSettings();
    // Without the file the launcher stays until it has added the address: it says so once.
    if (!network_.addressRead) {
        Report("\nWaiting for a usable \\SD card\\setup.txt (ip_addr= and ip_mask=): the launcher stays until it "
               "has added the network address from it.");
    }
    AddressInterface adapter;
    tableRead_ = FindAddressInterface(settings_, &adapter);
    adapterName_ = adapter.name;
    adapterIndex_ = adapter.index;
    if (tableRead_ && network_.addressRead) AddAddress();

    ReadStartList();
    Pass(true);
    pal::SleepMs(kCycleMs);
    while (!waitList_.empty() || pending_ > 0) WaitCycle();

    for (Slot& slot : slots_) {
        if (slot.pidfd >= 0) ::close(slot.pidfd);
        slot.pidfd = -1;
        slot.child.reset();  // reaped in the background once it ends; it goes on running
    }
    while (!addressAdded_) {
        if (!TryAddIpAddress()) pal::SleepMs(kAddressRetryMs);
    }
    return 0;
}

void Launcher::RunSetupProgram() {
    std::unique_ptr<pal::ChildProcess> child;
    int pidfd = -1;
    if (Start(kSetupProgram, u"", &child, &pidfd) != 0) return;
    uint32_t code = pal::kProcessStillActive;
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
    }
    // Without a pidfd (an old kernel) the process is polled instead.
    while (child->ExitCode(&code) == 0 && code == pal::kProcessStillActive) pal::SleepMs(kCycleMs);
}

void Launcher::SetClock() {
    if (std::optional<pal::wallclock::SystemTime> time = ReadRtcTime()) SetDeviceTime(settings_, *time);
}

NetworkSettings Launcher::ReadNetworkSettings() {
    int error = 0;
    const std::string path = ResolveDevicePath(settings_.deviceRoot, kNetworkFile, &error);
    std::string text;
    if (path.empty() || !ReadWholeFile(path, &text)) return NetworkSettings{};
    return ParseNetworkSettings(text);
}

void Launcher::AddAddress() {
    const AddressInterface adapter{adapterName_, adapterIndex_};
    addressAdded_ = AddDeviceAddress(settings_, adapter, network_.address, network_.mask) == 0;
}

bool Launcher::TryAddIpAddress() {
    if (!network_.addressRead && rereads_ < kMaxRereads) {
        network_ = ReadNetworkSettings();
        ++rereads_;
    }
    if (tableRead_ && network_.addressRead) AddAddress();
    return addressAdded_;
}

void Launcher::ReadStartList() {
    for (bool said = false;; said = true) {
        int error = 0;
        const std::string path = ResolveDevicePath(settings_.deviceRoot, kStartFile, &error);
        std::string bytes;
        if (!path.empty() && ReadWholeFile(path, &bytes)) {
            ParseStartList(StartListText(bytes), &entries_);
            return;
        }
        if (!said) Report("\nWaiting for \\SD card\\Startup.txt: the programs it lists start once it is there.");
        pal::SleepMs(kCycleMs);
    }
}

uint32_t Launcher::StartSlot(int slot) {
    Slot& s = slots_[static_cast<size_t>(slot)];
    const StartEntry& e = entries_[static_cast<size_t>(slot)];
    const uint32_t error = Start(e.program, e.commandLine, &s.child, &s.pidfd);
    s.started = error == 0;
    return error;
}

void Launcher::Report(const std::string& text) {
    // No one answers a message box here: the text goes to the output and the debug output.
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    pal::DebugOutWrite(text + "\r\n");
}

void Launcher::QueueWaiting(int slot) {
    const int awaited = entries_[static_cast<size_t>(slot)].waitFor;
    const Slot& target = slots_[static_cast<size_t>(awaited)];
    if (target.started && target.pidfd >= 0) {
        waitList_.push_back(Waiting{target.pidfd, slot});
    } else if (!target.started) {
        ++pending_;
    }
}

void Launcher::ReportFailure(int slot, uint32_t error, bool numbered) {
    Slot& s = slots_[static_cast<size_t>(slot)];
    const StartEntry& e = entries_[static_cast<size_t>(slot)];
    if (!e.showErrors || error == s.reportedError) return;
    s.reportedError = error;
    const std::string program = pal::text::Utf16ToUtf8(e.program);
    char text[600];
    if (numbered) {
        std::snprintf(text, sizeof(text), "\nFile #%d %s start fail.\nError %d", slot, program.c_str(), static_cast<int>(error));
    } else {
        std::snprintf(text, sizeof(text), "\nFile %s start fail.\nError %d", program.c_str(), static_cast<int>(error));
    }
    Report(text);
}

void Launcher::StartOrCount(int slot, bool firstPass) {
    if (!addressAdded_) TryAddIpAddress();
    const uint32_t error = StartSlot(slot);
    if (error == 0) return;
    ++pending_;
    ReportFailure(slot, error, firstPass);
}

uint32_t Launcher::StartAfterWait(int slot) {
    const uint32_t error = StartSlot(slot);
    if (error == 0) {
        entries_[static_cast<size_t>(slot)].waitFor = kNoWait;
    } else {
        // Without a word the entry would stay unstarted for good, and the launcher with it.
        ReportFailure(slot, error, false);
    }
    return error;
}

// The first pass and the end of every cycle: entries without a wait that have not started
// are started, waiting ones go into the wait list (or count as pending).
void Launcher::Pass(bool firstPass) {
    waitList_.clear();
    pending_ = 0;
    for (int slot = 0; slot < kStartEntries; ++slot) {
        const StartEntry& e = entries_[static_cast<size_t>(slot)];
        if (!e.defined) continue;
        if (e.waitFor != kNoWait) {
            QueueWaiting(slot);
        } else if (!slots_[static_cast<size_t>(slot)].started) {
            StartOrCount(slot, firstPass);
        }
    }
}

void Launcher::WaitCycle() {
    if (!addressAdded_) TryAddIpAddress();
    int ended = -1;
    bool timedOut = false;
    if (waitList_.empty()) {
        // Only failed starts are pending: nothing to wait on, so the cycle rests instead. It
        // counts as a time-out: an entry waiting for a program that failed to start still
        // starts when its wait time runs out, as it does when that program runs too long.
        pal::SleepMs(kCycleMs);
        timedOut = true;
    } else {
        std::vector<pollfd> fds;
        for (const Waiting& w : waitList_) fds.push_back(pollfd{w.pidfd, POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), kCycleMs);
        if (ready == 0) timedOut = true;
        for (size_t i = 0; ready > 0 && i < fds.size() && ended < 0; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP)) != 0) ended = static_cast<int>(i);
        }
    }
    if (ended >= 0) {
        if (!addressAdded_) TryAddIpAddress();
        const int slot = waitList_[static_cast<size_t>(ended)].slot;
        if (slots_[static_cast<size_t>(slot)].started) {
            entries_[static_cast<size_t>(slot)].waitFor = kNoWait;
        } else if (StartAfterWait(slot) != 0) {
            // The ended program stays in the wait list and wakes the next cycle at once: the
            // retry waits a cycle, as every other failed start does, instead of spinning. That
            // cycle counts for the wait times of the others as one that timed out: else they
            // would never run out while this start keeps failing.
            pal::SleepMs(kCycleMs);
            timedOut = true;
        }
    }
    if (timedOut) {
        for (int slot = 0; slot < kStartEntries; ++slot) {
            StartEntry& e = entries_[static_cast<size_t>(slot)];
            if (!e.defined || e.waitFor < 0) continue;
            if (--e.waitTicks == 0) (void)StartAfterWait(slot);
        }
    }

    Pass(false);
}

}  // namespace obrelin
