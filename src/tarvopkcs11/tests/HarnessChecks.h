#ifndef TARVOPKCS11_TESTS_HARNESSCHECKS_H
#define TARVOPKCS11_TESTS_HARNESSCHECKS_H

// What the sign harness (harness/sign_harness.c) must report, and the
// secrets of its run that must stay out of the log: the PIN, the signed
// inputs and their signatures, in every form a log line could carry them.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace p11harness
{

// Lines the harness prints when the checks that matter most pass, for a
// key of `modulusBytes`; it also prints the failures and their count.
inline std::vector<std::string> expectedLines(std::size_t modulusBytes)
{
    std::vector<std::string> lines;
    for (std::size_t n : {std::size_t(1), std::size_t(20), std::size_t(51), modulusBytes - 11})
        for (const char *check :
             {"short buffer keeps the operation", "equal to C_Sign", "C_VerifyRecover gives the input", "written"})
            lines.push_back("ok recover " + std::to_string(n) + ": " + check + "\n");
    for (const char *check :
         {"too long: refused", "too long: operation ended", "copy: new label", "copy: a sensitive key stays sensitive",
          "copy: an unextractable key stays so", "copy: sensitive again", "finalized"})
        lines.push_back(std::string("ok ") + check + "\n");
    lines.push_back("0 failed\n");
    return lines;
}

inline std::string fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string hexOf(const std::string &bytes, bool upper)
{
    std::string hex;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, upper ? "%02X" : "%02x", c);
        hex += digits;
    }
    return hex;
}

// The forms of the secrets of a harness run that wrote to `directory`,
// each named for the failure message: the PIN as text and hexadecimal, the
// inputs of 20 bytes and more as text and hexadecimal, and each signature,
// in full and their first 16 bytes (the log shortens long byte strings).
inline std::vector<std::pair<std::string, std::string>>
secretForms(const std::string &directory, std::size_t modulusBytes, const std::string &pin, bool pinAsText)
{
    std::vector<std::pair<std::string, std::string>> forms;
    if (pinAsText)
        forms.emplace_back("PIN", pin);
    forms.emplace_back("PIN in hexadecimal", hexOf(pin, true));
    forms.emplace_back("PIN in hexadecimal", hexOf(pin, false));
    for (std::size_t n : {std::size_t(20), std::size_t(51), modulusBytes - 11}) {
        const std::string base = directory + "/recover_" + std::to_string(n);
        const std::string data = fileBytes(base + ".bin");
        const std::string signature = fileBytes(base + ".sig");
        const std::string name = " of " + std::to_string(n) + " bytes";
        forms.emplace_back("input" + name, data);
        for (bool upper : {true, false}) {
            forms.emplace_back("input in hexadecimal" + name, hexOf(data, upper));
            forms.emplace_back("input's start in hexadecimal" + name, hexOf(data.substr(0, 16), upper));
            forms.emplace_back("signature" + name, hexOf(signature, upper));
            forms.emplace_back("signature's start" + name, hexOf(signature.substr(0, 16), upper));
        }
    }
    return forms;
}

// The log's messages without blanks and line ends, where a byte string
// written in spaced or wrapped hexadecimal shows as one word.
inline std::string compact(const std::string &log)
{
    std::string packed;
    for (char c : log)
        if (c != ' ' && c != '\n' && c != '\t')
            packed += c;
    return packed;
}

} // namespace p11harness

#endif
