// Reads lines "PDU HEX" and answers each with "ok CONSUMED HEX" (the first
// record decoded, its rules carried through OssHelper, encoded again) or
// "error TEXT".
#include "TestRecords.h"

#include <iostream>
#include <sstream>
#include <string>

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        int pdu = 0;
        std::string hex;
        in >> pdu >> hex;
        try {
            std::size_t consumed = 0;
            const qv::Buffer out = p15test::roundTrip(pdu, qv::Buffer::fromHex(hex), &consumed);
            std::cout << "ok " << consumed << " " << out.toHex() << "\n";
        } catch (const std::exception &e) {
            std::cout << "error " << e.what() << "\n";
        }
    }
    return 0;
}
