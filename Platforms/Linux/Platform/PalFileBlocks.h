// Blocks for files that are mapped shared. A page of such a mapping that the file system cannot
// back (a hole in a sparse file on a full disk) kills the process at its first touch with
// SIGBUS; so a file that is grown to be mapped gets its blocks first, and a full disk is then a
// failure the caller can report. Header-only: the drivers, which link nothing of the runtime,
// use it too.
#pragma once

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace pal {

// Gives [offset, offset + length) of the file its blocks, growing the file where it ends before
// (it never shrinks). 0, or the errno value: ENOSPC for a full disk. Holes inside the range are
// filled too. A file system without fallocate gets the part beyond the file's end written out
// with zeros; the bytes already there are left alone, since mappings may be writing them.
inline int AllocateFileBlocks(int fd, off_t offset, off_t length) {
    if (offset < 0 || length < 0) return EINVAL;
    if (length == 0) return 0;
    int result = 0;
    do {
        result = ::fallocate(fd, 0, offset, length);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return 0;
    if (errno != EOPNOTSUPP) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    static const char kZeros[4096] = {};
    const off_t end = offset + length;
    for (off_t at = std::max(offset, st.st_size); at < end;) {
        const size_t chunk = static_cast<size_t>(std::min<off_t>(end - at, sizeof(kZeros)));
        const ssize_t written = ::pwrite(fd, kZeros, chunk, at);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return written < 0 ? errno : EIO;
        at += written;
    }
    return 0;
}

}  // namespace pal
