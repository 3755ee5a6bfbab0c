// The keys the runtime's sources read from the settings, found in the sources themselves, for
// the check that the online settings table classifies every one of them.
//
// The key argument of every settings getter is evaluated to the texts it can have, however the
// sources name it:
// - a string literal, a named constant (constexpr, const or #define), or either branch of a
//   choice between them ("a ? KEY_A : "B"");
// - a text composed of parts ("+", snprintf with a format, a copy into a local, a function of the
//   component that returns it or fills it): '*' stands for a number or a part known only at run
//   time ("Logger.*.Name");
// - a class member or a field of a row ("name_", "row.pszKey"): the values its constructors and
//   assignments give it, and that field of every row of the tables of its struct;
// - a parameter of the function around the call: the key is evaluated again at every call of
//   that function (a component's own reading function, a constructor), with the arguments of
//   the call.
// - a getter bound by name ("link.BindOptional("SettgGetStringValue", getString_)") or taken by
//   address ("fn = SettgGetIntValue"): the calls through what it is bound to are reads too;
// - a member of an object a class template takes ("Spec.key" in a template over
//   "const DriverSpec& Spec"): that field of each object the template is instantiated with.
// A key the scan cannot evaluate, or that comes out as nothing but '*', is reported as
// unresolved, so that the check fails on a key it cannot see rather than pass it by; so is a
// getter's name the scan cannot tie to the name it is bound to. Besides the
// calls, the key constants of interface headers (named *KEY_* or kKey*) that no evaluation used
// count as parts of keys composed at run time.
#pragma once

#include <string>
#include <vector>

namespace keyscan {

struct Source {
    std::string path;    // below the source tree
    std::string folder;  // the component's folder ("Components/CmpApp") or the file's folder
    std::string text;    // comments removed, literals kept
    bool header = false;
};

// A source file's record from its path below the tree and its text as it stands.
Source MakeSource(const std::string& path, const std::string& text);
// Every .cpp and .h of Components/ and Platforms/ below the root, tests left out.
std::vector<Source> ReadSources(const std::string& root);

// One key as the sources read it.
struct FoundKey {
    std::string section;
    std::string key;    // '*' where the runtime puts a number or a name
    bool part = false;  // a key constant that no evaluation used: a part of a key composed at run time
    std::string where;
};

// A key expression at a getter's call (or its value at a reading function's call) that the scan
// could not evaluate to a text.
struct Unresolved {
    std::string where;
    std::string expression;
    std::string section;
};

struct ScanResult {
    std::vector<FoundKey> keys;
    std::vector<Unresolved> unresolved;
};

ScanResult Scan(std::vector<Source> sources);

}  // namespace keyscan
