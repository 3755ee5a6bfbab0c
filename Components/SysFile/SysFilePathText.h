// The grammar of file names that the mapping works on: absolute and relative names,
// placeholder components, visu names, extensions and pattern lists. Pure text functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sysfile::text {

// Absolute: after leading white space it begins with '/', or it holds ':' (drive or device).
bool IsAbsolute(std::string_view name);
// Relative with a directory part: begins with "./" (also "" and "."), or holds no ':', does not
// begin with '/' and holds '/'.
bool IsRelativeWithDirectory(std::string_view name);
// The first component (between '/') of at least three characters that begins and ends with
// '$'. False when there is none.
bool FindPlaceholderComponent(std::string_view name, size_t* pStart, size_t* pLength);
// "visu", "visu/x.png", "./visu", "./VISU/x.png" (not "visu/a/b.png").
bool IsVisuName(std::string_view name);
// The text from the last '.' on; empty when there is none.
std::string_view Extension(std::string_view name);
// True when the pattern list takes the extension ("*.c" does not take ".cpp").
bool PatternListTakes(std::string_view patterns, std::string_view extension);
// The part behind the last '/' (the whole name when there is none).
std::string_view FilePart(std::string_view name);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view text, std::string_view prefix);
// '\' turned into '/'.
std::string Slashes(std::string_view name);

}  // namespace sysfile::text
