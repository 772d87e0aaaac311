// Prints each case's access-control list as "name hex" (an empty list as
// "name -"), or "name error text" when listing fails.
#include <iostream>

#include "ISO24727_ASN1/OSSC.h"
#include "TableObjects.h"
#include "iso24727/application/PallixCardApplication.h"

int main()
{
    for (const auto &c : acltest::cases()) {
        acltest::TableObject object(c.table, c.rules);
        try {
            qv::Buffer list = object.aclList();
            std::cout << c.name << ' ' << (list.empty() ? std::string("-") : list.toHex()) << '\n';
        } catch (const ISO24727_ASN1::OSSException &e) {
            std::cout << c.name << " error " << e.what() << '\n';
        }
    }
    // The card-management application's own list.
    iso24727::application::PallixCardApplication management(nullptr, nullptr);
    std::cout << "pallix_application " << management.aclList().toHex() << '\n';
    return 0;
}
