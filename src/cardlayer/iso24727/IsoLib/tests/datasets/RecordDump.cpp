// Prints what the container stores and answers, as "name hex": the packed
// list after writing "a" then "b", and the attribute records of a
// certificate and of a data object.
#include <iostream>

#include <boost/make_shared.hpp>

#include "iso24727/application/CardObjectContainer.h"
#include "isotest/FakeObjects.h"
#include "isotest/NullChannel.h"

using iso24727::application::CardObjectContainer;
using isotest::bytes;

int main()
{
    isotest::NullChannel channel;
    auto application = boost::make_shared<isotest::FakeApplication>();
    // The flags select the packed form, in which several entries share one stored data object.
    CardObjectContainer packed(application, CardObjectContainer::eStructured | CardObjectContainer::eIsData);
    packed.dsiCreate(channel, "a", bytes("key-a"), CardObjectContainer::contentView);
    packed.dsiCreate(channel, "b", bytes("key-b"), CardObjectContainer::contentView);
    // The creates write the list anew, so the last object written holds both entries. The cast
    // relies on the packed list being stored as a data object.
    const auto *stored = dynamic_cast<const isotest::FakeDataObject *>(application->written.back());
    std::cout << "packed " << stored->value.toHex("") << "\n";

    // One container encodes the records of the certificate and of both data objects below; the
    // encoding follows the object passed in, not the kind of the container.
    CardObjectContainer certificates(application, CardObjectContainer::eIsCert);
    isotest::FakeCertificate certificate;
    certificate.flags = 3;
    certificate.label = std::string("my cert");
    certificate.id = bytes("\x01\x02");
    certificate.subject = bytes("subject");
    certificate.issuer = bytes("issuer");
    certificate.serialNumber = bytes("\x05");
    std::cout << "certificate " << certificates.getAttributes(certificate).toHex("") << "\n";

    isotest::FakeDataObject dataObject;
    dataObject.flags = 2;
    dataObject.label = std::string("data");
    std::cout << "data " << certificates.getAttributes(dataObject).toHex("") << "\n";

    // Neither flags nor label is set here, so the line shows what a record looks like when the
    // optional attributes are absent.
    isotest::FakeDataObject bare;
    std::cout << "bare " << certificates.getAttributes(bare).toHex("") << "\n";
    return 0;
}
