// Reads lines "PDU HEX" and answers each with "ok HEX" (the record decoded
// and encoded again through its own context) or "error CODE TEXT".
#include "ISO24727_ASN1/OSSC.h"

#include <iostream>
#include <sstream>
#include <string>

int main()
{
    using namespace ISO24727_ASN1;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        int pdu = 0;
        std::string hex;
        in >> pdu >> hex;
        const qv::Buffer bytes = qv::Buffer::fromHex(hex);
        OSSC context(module(), true, 1024);
        void *record = nullptr;
        Encoded encoded;
        int rc = context.decode(pdu, bytes.data(), bytes.size(), record);
        if (rc == OK)
            rc = context.encode(pdu, record, encoded);
        if (rc != OK)
            std::cout << "error " << rc << " " << context.errorText() << "\n";
        else
            std::cout << "ok " << qv::Buffer(encoded.value, encoded.length).toHex() << "\n";
    }
    return 0;
}
