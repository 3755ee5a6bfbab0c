// The setup program's exception handler around saving and the FRAM test: a processor fault
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL) inside the guarded call is written to the console as
// "In Exception Filter " and the text of its exception code, and ends the call; a code the
// program has no text for is written as "Unhandled Exception!" and passed on, which ends the
// program as the signal's default action does.
#pragma once

#include <cstdint>
#include <functional>

namespace setup {

class SetupConsole;

// The text of an exception code, null for a code without one.
const char* ExceptionText(uint32_t code);
// The exception code of a fault signal.
uint32_t ExceptionCodeOf(int signo, int code, const void* address);

// Runs the call; false when a fault ended it.
bool RunGuarded(SetupConsole& console, const std::function<void()>& call);

}  // namespace setup
