// The simulated image: its OEM I/O controls (KernelIoControl) and the kernel services that
// kernel-mode code calls and that the kernel function table hands out.
//
// OEM I/O controls served:
//   0x010120D0 kernel call   selector 0: runs the function of the request in this process, on
//                            the calling thread, in kernel mode, with the 0-7 argument words of
//                            the request (no other function is ever run: there is no generic
//                            privileged call on Linux); 1: VirtualCopy; 2: the kernel function
//                            table (KernelFunctionCount() entries; fewer than 43 is an old
//                            image); 3: the five-argument memory service (recorded, answers 0).
//                            The result is one KWord.
//   0x0101200C module type   the description's "ModuleType" as a 32-bit word.
//   0x01010098 / 0x010100D8  interrupt ids: request {0xFFFFFFFF, 8, IRQ} (refused with
//                            "SysIntrFlags=0") or the plain IRQ word, and release (SimIntc.h).
//   0x01012000 / 0x01012008  one-byte queries: the first answers what SetQueryAnswer set (and
//                            fails for other bytes), the second is recorded and succeeds.
// Further codes (configuration block, reboot, ...) are added with SetHandler. Every call that
// reaches the image is recorded in the board's log; a code without a handler fails.
//
// Kernel function table: entry 2 allocates physical memory (AllocPhysMem), 9 masks, 16 frees
// an installable handler, 17 takes the kernel address of a block after it was mapped into the
// process (recorded), 21 disables, 22 acknowledges, 23 connects an interrupt id to an event,
// 25 is the kernel-library I/O control, 27 loads an installable handler, 42 takes a duplicated
// event handle (recorded). The other entries are 0.
//
// Kernel addresses are this process's addresses: a block of AllocPhysMem is mapped into the
// process, and VirtualCopy of a kernel address finds the physical pages behind it.
// Processes: the kernel's handle and the program's handle differ; a handle duplicated into the
// kernel is an odd token that CloseHandle removes again.
#pragma once

#include "Board.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pal::board {

class SimBoard;

class SimOem {
public:
    using Handler = std::function<bool(const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                       uint32_t* returned)>;

    SimOem(SimBoard& board, const BoardDescription& description);

    bool KernelIoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                         uint32_t* returned);
    // Serves another OEM code (replaces a handler given before; an empty one removes it).
    void SetHandler(uint32_t code, Handler handler);

    // --- The image, as the description set it up
    size_t KernelFunctionCount() const;
    void SetKernelFunctionCount(size_t entries);  // at most 50
    KWord KernelFunction(size_t entry) const;
    bool SysIntrFlagForm() const;
    void SetSysIntrFlagForm(bool accepted);
    uint32_t ModuleTypeAnswer() const;
    void SetModuleTypeAnswer(uint32_t answer);
    void SetQueryAnswer(uint8_t question, uint8_t answer);
    // Whether "coredll.dll" exports "__GetUserKData" (default yes).
    bool GetUserKDataExported() const;
    // The physical range AllocPhysMem hands out from.
    uint32_t PhysicalPoolBase() const { return poolBase_; }
    uint32_t PhysicalPoolSize() const { return poolSize_; }
    void SetGetUserKDataExported(bool exported);

    // --- Kernel services
    void* AllocPhysMem(uint32_t size, uint32_t alignmentMask, uint32_t* physical);
    bool FreePhysMem(void* block);
    KWord ProcessHandle(bool kernel) const;
    bool DuplicateHandle(KWord sourceProcess, KWord handle, KWord targetProcess, KWord* duplicate);
    bool CloseHandle(KWord handle);
    // The event behind a handle that the kernel was given: a duplicate's original, else the
    // handle itself.
    KWord ResolveHandle(KWord handle) const;
    size_t OpenDuplicates() const;

private:
    bool KernelCall(const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned);
    bool RequestSysIntr(const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned);

    SimBoard& board_;
    mutable std::mutex lock_;
    std::map<uint32_t, Handler> handlers_;
    std::vector<KWord> table_;  // kKernelFunctionEntries
    size_t functionCount_ = kCurrentImageEntries;
    bool sysIntrFlagForm_ = true;
    uint32_t moduleType_ = 0;
    bool getUserKDataExported_ = true;
    std::map<uint8_t, uint8_t> queryAnswers_;
    std::map<KWord, KWord> duplicates_;  // token -> handle
    KWord nextDuplicate_ = 0x10001;
    // The physical pool of AllocPhysMem: blocks handed out, by physical address.
    uint32_t poolBase_ = 0x0C000000;
    uint32_t poolSize_ = 0x01000000;
    struct Block {
        uint32_t size;
        void* reservation;
    };
    std::map<uint32_t, Block> blocks_;
};

}  // namespace pal::board
