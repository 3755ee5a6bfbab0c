#pragma once

#include <string>

namespace velmora::test {

// The text of a C or C++ source with comments and the contents of string, raw string and
// character literals replaced by blanks (line ends kept, so that offsets and lines stay): for the
// tests that scan the runtime's sources for calls or declarations.
std::string Blanked(const std::string& text);

}  // namespace velmora::test
