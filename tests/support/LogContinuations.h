// The runtime's log as text (its debug output, or a log file of the file backend) with each line
// that went on in continuation entries put back together: a text longer than a log entry holds
// is written in entries in a row, each after the first beginning with "... " behind the line's
// head ("pszInfo=!!!! ... " in the debug output, "!!!! Warning: ... " or ", ... " in a log file).
#pragma once

#include <regex>
#include <string>

namespace velmora::test {

inline std::string JoinContinuations(const std::string& text) {
    static const std::regex continuation(
        "\r?\n[^\n]*(, pszInfo=(\\*\\*\\*\\*|!!!!|####)? |(Warning|ERROR|Exception): |, [0-9]+, )\\.\\.\\. ");
    return std::regex_replace(text, continuation, "");
}

}  // namespace velmora::test
