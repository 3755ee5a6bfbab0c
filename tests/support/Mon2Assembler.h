// An assembler for monitoring programs (the byte code of service group 27, of trace records and
// of breakpoint conditions), written from the format on its own so that tests check the
// interpreter against it.
//
//     std::string error;
//     Bytes code = Mon2Assemble("PUSH32 0x1000\n LOAD 4", &error);
//
// One instruction per line or separated by ';'; '#' starts a comment. An instruction is an
// operation's name (case-insensitive, without the MON2_OP_ prefix) and its operands:
//   - numbers in decimal or 0x hexadecimal, negative ones where the operand is signed (ARGSPACE,
//     JUMPIF); real(1.5) and lreal(1.5) for the bit patterns of PUSH32 and PUSH64;
//   - CALL kind inBytes outBytes;
//   - JUMPIF a label ("name:" before an instruction) or a relative offset;
//   - DATA "text" (escapes \0 \n \\ \" \xHH, no terminator added) or DATA with byte values.
// ".byte v ..." puts raw bytes, for invalid op codes and cut instructions. "${name}" stands for a
// value of the symbol table (an application's address, a function's), "${name}+8" for one beyond.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

using Mon2Code = std::vector<uint8_t>;

// The program, or empty with *pError set (line and reason).
Mon2Code Mon2Assemble(std::string_view source, std::string* pError,
                      const std::map<std::string, uint64_t>& symbols = {});

// Fails the running test (GoogleTest ADD_FAILURE) on an error, and returns what was assembled.
Mon2Code Mon2Asm(std::string_view source, const std::map<std::string, uint64_t>& symbols = {});

// An address as the hexadecimal text of an operand.
std::string Mon2Hex(uint64_t value);
std::string Mon2Hex(const void* pointer);

}  // namespace velmora::test
