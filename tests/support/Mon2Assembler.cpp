/*
 * Translates the text of a monitoring program into byte code in two passes over the same source.
 * Each pass cuts the source into statements; Statement records labels, looks up the operation in a
 * table, has Number read the operands and Put append them with the low byte first. The first pass
 * serves to learn the label offsets, which the second needs for jumps forward. The first error
 * ends the run, and Mon2Assemble then returns an empty program, while Mon2Asm also fails the
 * running test.
 */
#include "Mon2Assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace velmora::test {

namespace {

// How the operand bytes of an operation are written.
enum class Operands { None, U8, U16, I16, U32, U64, Call, Jump, Data };

// One row of the table: the name in upper case, as Statement compares it, the op code byte, and
// the operand form that decides how many numbers are wanted and how wide they are.
struct Operation {
    const char* name;
    uint8_t code;
    Operands operands;
};

// Found by name, so the order of the rows does not matter to the search; a new operation needs
// only a row here, unless its operands have a new form.
constexpr Operation kOperations[] = {
    {"END", 0, Operands::None},        {"PUSH8", 1, Operands::U8},       {"PUSH16", 2, Operands::U16},
    {"PUSH32", 3, Operands::U32},      {"COPY", 4, Operands::None},      {"SIGNEXT", 5, Operands::U8},
    {"AREA", 6, Operands::U8},         {"FRAME", 7, Operands::U8},       {"DROP", 8, Operands::None},
    {"LOAD", 9, Operands::U8},         {"GETBIT", 10, Operands::None},   {"SETBIT", 11, Operands::U8},
    {"INDEX", 12, Operands::None},     {"DUP", 13, Operands::None},      {"ADD", 14, Operands::None},
    {"SUB", 15, Operands::None},       {"MUL", 16, Operands::None},      {"DIV", 17, Operands::None},
    {"MOD", 18, Operands::None},       {"AND", 19, Operands::None},      {"ARG", 20, Operands::U8},
    {"ARGSPACE", 21, Operands::I16},   {"ARGPTR", 22, Operands::None},   {"ARGADDR", 23, Operands::U8},
    {"CALL", 24, Operands::Call},      {"ITFBASE", 25, Operands::None},  {"METHOD", 26, Operands::U16},
    {"JUMPIF", 27, Operands::Jump},    {"PUSH64", 28, Operands::U64},    {"SIGNEXT64", 29, Operands::U8},
    {"IOREAD", 30, Operands::None},    {"IOWRITE", 31, Operands::None},  {"LE", 32, Operands::None},
    {"LEU", 33, Operands::None},       {"NE", 34, Operands::None},       {"FSUB", 35, Operands::None},
    {"DSUB", 36, Operands::None},      {"F2D", 37, Operands::None},      {"D2F", 38, Operands::None},
    {"I2F", 39, Operands::U8},         {"I2D", 40, Operands::U8},        {"F2I", 41, Operands::U8},
    {"D2I", 42, Operands::U8},         {"DROP2", 43, Operands::None},    {"LSUB", 44, Operands::None},
    {"L2I", 45, Operands::None},       {"I2L", 46, Operands::None},      {"L2F", 47, Operands::U8},
    {"L2D", 48, Operands::U8},         {"F2L", 49, Operands::U8},        {"D2L", 50, Operands::U8},
    {"LOAD64", 51, Operands::U8},      {"ARG64", 52, Operands::U8},      {"LADD", 53, Operands::None},
    {"FADD", 54, Operands::None},      {"DADD", 55, Operands::None},     {"DATA", 56, Operands::Data},
};

std::string Upper(std::string_view s) {
    std::string out(s);
    // toupper is undefined for negative values, which a plain char above 127 can have, hence the
    // cast.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Splits at white space, keeping a quoted string (with its escapes) as one word.
std::vector<std::string> Words(std::string_view s) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        if (std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        size_t j = i;
        if (s[i] == '"') {
            for (++j; j < s.size() && s[j] != '"'; ++j) {
                // Steps over the escaped character, so that \" does not end the word.
                if (s[j] == '\\') ++j;
            }
            // Takes in the closing quote. Without one, j may already be at or beyond the end, and
            // the minimum keeps it inside the text.
            j = std::min(j + 1, s.size());
        } else {
            while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        }
        words.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return words;
}

class Assembler {
public:
    // Keeps a reference, so the symbol table must outlive the assembler.
    Assembler(const std::map<std::string, uint64_t>& symbols) : symbols_(symbols) {}

    bool Run(std::string_view source, Mon2Code* pCode, std::string* pError) {
        // Two passes: the first finds the labels' offsets.
        for (int pass = 0; pass < 2; ++pass) {
            // Code and count start afresh in each pass, but labels_ stays: it carries the offsets
            // from the first pass to the second.
            code_.clear();
            line_ = 0;
            std::string_view rest = source;
            // The test of line_ lets an empty source through once; it gives an empty program
            // without an error.
            while (!rest.empty() || line_ == 0) {
                const size_t end = rest.find_first_of(";\n");
                std::string_view statement = rest.substr(0, end);
                rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
                // Counts statements, not lines of text: in "NE; LE" the LE is statement 2.
                ++line_;
                if (!Statement(statement, pass == 1)) {
                    *pError = "statement " + std::to_string(line_) + " (" + std::string(Trim(statement)) + "): " + error_;
                    return false;
                }
                if (rest.empty()) break;
            }
        }
        *pCode = code_;
        return true;
    }

private:
    bool Fail(const std::string& why) {
        error_ = why;
        return false;
    }

    // Reads one operand as a symbol, a real, a label or an integer, tried in this order. Reals
    // come before labels because both begin with a letter. Without a value the caller reports the
    // word as unreadable.
    std::optional<uint64_t> Number(const std::string& word, bool bFinal) {
        std::string text = word;
        if (text.size() > 3 && text.compare(0, 2, "${") == 0) {
            // A symbol, with an offset added or taken: ${name}+8.
            const size_t close = text.find('}');
            if (close == std::string::npos) return std::nullopt;
            const auto it = symbols_.find(text.substr(2, close - 2));
            if (it == symbols_.end()) return std::nullopt;
            if (close + 1 == text.size()) return it->second;
            const char sign = text[close + 1];
            // Reads what follows the sign with the same rules. With name at 0x1000, "${name}+8"
            // gives 0x1008 and "${name}-8" gives 0xFF8.
            const std::optional<uint64_t> offset = Number(text.substr(close + 2), bFinal);
            if ((sign != '+' && sign != '-') || !offset) return std::nullopt;
            return sign == '+' ? it->second + *offset : it->second - *offset;
        }
        const std::string upper = Upper(text);
        if (upper.rfind("REAL(", 0) == 0 || upper.rfind("LREAL(", 0) == 0) {
            const bool wide = upper[0] == 'L';
            // Skips "lreal(" or "real("; strtod stops by itself at the closing bracket.
            const double value = std::strtod(text.c_str() + (wide ? 6 : 5), nullptr);
            if (wide) {
                uint64_t bits = 0;
                memcpy(&bits, &value, sizeof(bits));
                return bits;
            }
            const float f = static_cast<float>(value);
            uint32_t bits = 0;
            // Copies the bit pattern instead of converting the value: real(1.5) gives 0x3FC00000,
            // lreal(1.5) above gives 0x3FF8000000000000.
            memcpy(&bits, &f, sizeof(bits));
            return bits;
        }
        if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
            // A label: its offset (0 in the first pass, when it may not be known yet).
            const auto it = labels_.find(text);
            if (it != labels_.end()) return it->second;
            // A zero does no harm here: the operand's width depends on the operation, not on the
            // value, so the offsets of later labels come out right. In the second pass an unknown
            // label is an error.
            if (!bFinal) return 0;
            return std::nullopt;
        }
        // strtoull reports overflow only through errno and does not reset it, so an old error must
        // be cleared first.
        errno = 0;
        char* end = nullptr;
        const bool negative = !text.empty() && text[0] == '-';
        // Base 0 accepts decimal and 0x numbers, and reads a leading 0 as octal.
        const uint64_t magnitude = std::strtoull(text.c_str() + (negative ? 1 : 0), &end, 0);
        if (errno != 0 || end == nullptr || *end != '\0' || text.empty()) return std::nullopt;
        // Wraps around to the two's complement: -8 becomes 0xFFFFFFFFFFFFFFF8, whose low bytes are
        // right for any operand width.
        return negative ? 0 - magnitude : magnitude;
    }

    // Appends the lowest bytes of the value, low byte first, and drops the rest: 0x1234 in two
    // bytes is 34 12, in one byte 34.
    void Put(uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) code_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }

    // Turns the text between the quotes into bytes; the loop leaves out the first and last
    // character of the word.
    bool Quoted(const std::string& word, Mon2Code* pBytes) {
        for (size_t i = 1; i + 1 < word.size(); ++i) {
            char c = word[i];
            if (c != '\\') {
                pBytes->push_back(static_cast<uint8_t>(c));
                continue;
            }
            // The escaped character must lie before the last one. In "a\" the backslash is
            // followed only by the final quote, so this fails.
            if (++i + 1 > word.size() - 1) return Fail("an escape at the end of a string");
            switch (word[i]) {
                case '0': pBytes->push_back(0); break;
                case 'n': pBytes->push_back('\n'); break;
                case '\\': pBytes->push_back('\\'); break;
                case '"': pBytes->push_back('"'); break;
                case 'x': {
                    if (i + 2 >= word.size()) return Fail("a cut \\x escape");
                    pBytes->push_back(static_cast<uint8_t>(std::stoul(word.substr(i + 1, 2), nullptr, 16)));
                    // Passes the two digits; \x41 adds the single byte 0x41.
                    i += 2;
                    break;
                }
                default: return Fail("an unknown escape");
            }
        }
        return true;
    }

    // Assembles one statement at the current end of code_. Both passes take the same path, so each
    // instruction has the same length in both; bFinal only decides whether an unknown label is an
    // error.
    bool Statement(std::string_view statement, bool bFinal) {
        const size_t hash = statement.find('#');
        if (hash != std::string_view::npos) statement = statement.substr(0, hash);
        statement = Trim(statement);
        // Labels in front of the instruction.
        for (;;) {
            const size_t colon = statement.find(':');
            const size_t space = statement.find_first_of(" \t");
            // A colon marks a label only when no blank comes before it, so the one in DATA "a:b"
            // is left alone. Several labels in a row get the same offset.
            if (colon == std::string_view::npos || (space != std::string_view::npos && space < colon)) break;
            labels_[std::string(statement.substr(0, colon))] = code_.size();
            statement = Trim(statement.substr(colon + 1));
        }
        // A blank, a comment or a label alone adds no code; a label at the very end names the
        // offset behind the last instruction.
        if (statement.empty()) return true;
        const std::vector<std::string> words = Words(statement);
        const std::string name = Upper(words[0]);
        std::vector<uint64_t> numbers;
        auto numbersFrom = [&](size_t first) {
            for (size_t i = first; i < words.size(); ++i) {
                const std::optional<uint64_t> n = Number(words[i], bFinal);
                if (!n) return Fail("cannot read the operand " + words[i]);
                numbers.push_back(*n);
            }
            return true;
        };
        // Handled before the table, as it writes neither an op code nor a length, only the low
        // byte of each number.
        if (name == ".BYTE") {
            if (!numbersFrom(1)) return false;
            for (uint64_t n : numbers) Put(n, 1);
            return true;
        }
        const auto op = std::find_if(std::begin(kOperations), std::end(kOperations),
                                     [&](const Operation& o) { return name == o.name; });
        if (op == std::end(kOperations)) return Fail("no operation of that name");
        // The instruction's own offset, taken before its op code is added; label jumps are
        // measured from here.
        const size_t at = code_.size();
        code_.push_back(op->code);
        if (op->operands == Operands::Data) {
            // Collected apart because the length goes in front: DATA "hi" becomes 38 02 00 68 69.
            Mon2Code bytes;
            if (words.size() == 2 && words[1].size() >= 2 && words[1][0] == '"') {
                if (!Quoted(words[1], &bytes)) return false;
            } else {
                if (!numbersFrom(1)) return false;
                for (uint64_t n : numbers) bytes.push_back(static_cast<uint8_t>(n));
            }
            Put(bytes.size(), 2);
            code_.insert(code_.end(), bytes.begin(), bytes.end());
            return true;
        }
        if (!numbersFrom(1)) return false;
        // CALL takes three numbers, for example CALL 1 4 2 gives 18 01 04 00 02 00.
        const size_t wanted = op->operands == Operands::None ? 0 : op->operands == Operands::Call ? 3 : 1;
        if (numbers.size() != wanted) return Fail("wants " + std::to_string(wanted) + " operands");
        switch (op->operands) {
            case Operands::None: break;
            case Operands::U8: Put(numbers[0], 1); break;
            case Operands::U16:
            // Signed and unsigned look alike here: ARGSPACE -8 gives 15 F8 FF.
            case Operands::I16: Put(numbers[0], 2); break;
            case Operands::U32: Put(numbers[0], 4); break;
            case Operands::U64: Put(numbers[0], 8); break;
            case Operands::Call:
                Put(numbers[0], 1);
                Put(numbers[1], 2);
                Put(numbers[2], 2);
                break;
            case Operands::Jump: {
                // A label names its target; a number is the offset from this instruction.
                const bool label = std::isalpha(static_cast<unsigned char>(words[1][0])) != 0;
                // A jump at offset 6 to a label at 0 gives 0 - 6, stored as FA FF, which is -6 in
                // 16 bits.
                Put(label ? numbers[0] - at : numbers[0], 2);
                break;
            }
            // Already returned above; the case keeps the switch complete.
            case Operands::Data: break;
        }
        return true;
    }

    const std::map<std::string, uint64_t>& symbols_;
    std::map<std::string, uint64_t> labels_;
    Mon2Code code_;
    int line_ = 0;
    std::string error_;
};

}  // namespace

// On success *pError is left as it was, so pass an empty string to tell an error from a program
// that is empty.
Mon2Code Mon2Assemble(std::string_view source, std::string* pError, const std::map<std::string, uint64_t>& symbols) {
    Mon2Code code;
    std::string error;
    Assembler assembler(symbols);
    if (!assembler.Run(source, &code, &error)) {
        if (pError != nullptr) *pError = error;
        return {};
    }
    return code;
}

Mon2Code Mon2Asm(std::string_view source, const std::map<std::string, uint64_t>& symbols) {
    std::string error;
    Mon2Code code = Mon2Assemble(source, &error, symbols);
    // ADD_FAILURE does not stop the test, which goes on with an empty program.
    if (!error.empty()) ADD_FAILURE() << "monitoring program: " << error;
    return code;
}

std::string Mon2Hex(uint64_t value) {
    // Room for "0x", 16 digits and the terminator, 19 characters in all.
    char text[24];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Mon2Hex(const void* pointer) { return Mon2Hex(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer))); }

}  // namespace velmora::test
