// The card the sign harness finds when it runs over the fake card service:
// one reader with the test card, whose application holds a user PIN, key
// DIDs that the card can generate and sign with, and the ten RSA signature
// algorithms. Loaded by the harness (or PyKCS11's fake_sign.py) before the
// module, in the same process and so over the same fake.
#include <string>

#include "FakeHub.h"
#include "OrganizerTestSupport.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;

extern "C" __attribute__((visibility("default"))) int tarvo_harness_setup()
{
    fakehub::reset();
    addReader(0);
    addCard(0, {APP_1});
    const std::string application = appPath(0, APP_1);
    fakehub::PinDid user;
    user.name = {'U', 'S', 'E', 'R'};
    const std::string pin = "470815";
    user.pin.assign(pin.begin(), pin.end());
    fakehub::addPinDid(application, user);
    fakehub::addDataSets(application);
    fakehub::addKeyDids(application);
    fakehub::setAlgorithms(application,
                           {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.2", "1.2.840.113549.1.1.4",
                            "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.14", "1.2.840.113549.1.1.11",
                            "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13", "1.3.36.3.3.1.3", "1.3.36.3.3.1.2"});
    fakehub::setEnumeration({{1, readerPath(0)}, {3, cardPath(0)}, {5, appPath(0, MANAGEMENT)}, {5, application}});
    return 0;
}
