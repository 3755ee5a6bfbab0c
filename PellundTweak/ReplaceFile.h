// A file that takes its name only once it is complete and on the medium: it is written under
// "<name>.tmp" beside the chosen name, synced, renamed over it and the folder synced. Until
// Commit succeeds an earlier file of that name stays as it was; a file left unfinished (an
// abort, a full disk) is removed, and so is one a crash left behind, the next time that name
// is written.
#pragma once

#include <cstdio>
#include <string>

namespace tweak {

class ReplaceFile {
public:
    // Opens "<path>.tmp" for writing (binary); File() is null when it cannot be made.
    explicit ReplaceFile(std::string path);
    // Removes the unfinished file unless Commit succeeded.
    ~ReplaceFile();
    ReplaceFile(const ReplaceFile&) = delete;
    ReplaceFile& operator=(const ReplaceFile&) = delete;

    std::FILE* File() const { return file_; }
    // Flushes, syncs and closes the file, renames it over the chosen name and syncs the folder:
    // true only when every step did.
    bool Commit();

private:
    void Discard();

    std::string path_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
};

}  // namespace tweak
