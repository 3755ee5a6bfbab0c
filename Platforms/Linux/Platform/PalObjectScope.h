// The scope of this process's shared-object names (named events, mutexes and semaphores, and
// shared memory, all below /dev/shm): what every such name carries after its prefix. Empty, unless
// the environment variable VELMORA_SHM_SCOPE gives one (letters, digits, '-' and '_', up to 32
// characters); then "<scope>.". The test launcher sets it where a test cannot have a /dev/shm of
// its own, so that the named objects of the processes of one test are theirs alone.
#pragma once

#include <string>

namespace pal {

const std::string& SharedObjectScope();

}  // namespace pal
