// The launcher's start list "\SD card\Startup.txt" as it reads the file (UTF-16), and its network
// settings "\SD card\setup.txt" for the same input as 8-bit text. Every entry the list defines
// has a number in range, waits only for an earlier defined entry, and its program is the head of
// its command line; an address is only read together with its mask.
#include "FuzzSupport.h"
#include "NetworkSettings.h"
#include "StartList.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    obrelin::StartList entries{};
    obrelin::ParseStartList(obrelin::StartListText(bytes), &entries);
    for (size_t slot = 0; slot < entries.size(); ++slot) {
        const obrelin::StartEntry& e = entries[slot];
        if (e.waitFor != obrelin::kNoWait) {
            if (e.waitFor < 0 || e.waitFor >= obrelin::kStartEntries || static_cast<size_t>(e.waitFor) == slot) {
                velmora::fuzz::Fail("a wait for an entry out of range or for itself");
            }
            if (!entries[static_cast<size_t>(e.waitFor)].defined) velmora::fuzz::Fail("a wait for an undefined entry");
        }
        if (e.commandLine.compare(0, e.program.size(), e.program) != 0) {
            velmora::fuzz::Fail("a program that is not the head of its command line");
        }
        if (!e.defined && (!e.program.empty() || !e.commandLine.empty())) velmora::fuzz::Fail("texts of an undefined entry");
    }
    const obrelin::NetworkSettings settings = obrelin::ParseNetworkSettings(bytes);
    if (settings.addressRead && bytes.find("ip_mask") == std::string_view::npos) {
        velmora::fuzz::Fail("an address without its mask");
    }
    return 0;
}
