// Holds Pango's background sort of fallback fonts (FcFontSetSort, which Pango runs on a thread
// of its own for every new font lookup) at a gate, and counts what such a thread does to hash
// tables after its sort. The functions are taken over in the test program (exported from it,
// see CMakeLists.txt) and pass every call on to the libraries.
#pragma once

namespace pangogate {

// From now on, sorts wait at the gate until Release.
void Hold();
// Waits until a sort waits at the gate; false after 10 s.
bool WaitHeld();
// Lets the waiting sorts go on, and the later ones pass.
void Release();
// Waits until every thread that waited at the gate has ended; false after 10 s.
bool WaitThreadsEnded();
// Hash-table look-ups made on threads that went through the gate.
int LookupsOnSortThreads();

}  // namespace pangogate
