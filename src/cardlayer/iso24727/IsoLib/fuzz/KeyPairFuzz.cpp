// The key-pair DID under client-chosen crypto markers: the first byte picks
// the marker constructor or an update of a DID over both keys, a public key
// only or a private key only; the rest is the marker. Only framework errors
// may come out.
#include <cstddef>
#include <cstdint>

#include <boost/make_shared.hpp>

#include "iso24727/FrameworkException.h"
#include "iso24727/application/protocol/GenericCryptography.h"
#include "isotest/FakeObjects.h"
#include "isotest/NullChannel.h"

using iso24727::application::protocol::GenericCryptography;

namespace
{
struct Containers : GenericCryptography::ContainerNames {
    void createContainerName(card::IChannel &, const std::string &, const char *) override {}
    void adjustContainerName(card::IChannel &, const std::string &, const std::string &) override {}
    void deleteContainerName(card::IChannel &, const std::string &) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const unsigned mode = data[0] % 4;
    const qv::Buffer marker(data + 1, size - 1);
    auto app = boost::make_shared<isotest::FakeApplication>();
    auto so = boost::make_shared<isotest::FakePin>(isotest::bytes("\x01"));
    so->pinFlags = 0x10;
    app->pins = {so, boost::make_shared<isotest::FakePin>(isotest::bytes("\x02"))};
    isotest::NullChannel channel;
    Containers containers;
    try {
        if (mode == 0) {
            GenericCryptography did(app, "K1", marker, qv::Buffer(), channel);
            did.write(channel, containers);
        } else {
            auto privateKey = boost::make_shared<isotest::FakePrivateKey>();
            auto publicKey = boost::make_shared<isotest::FakePublicKey>();
            privateKey->id = publicKey->id = isotest::bytes("K1");
            GenericCryptography did(app, mode == 2 ? nullptr : privateKey, mode == 3 ? nullptr : publicKey);
            did.update(channel, {marker}, qv::Buffer());
            did.write(channel, containers);
        }
    } catch (const iso24727::FrameworkException &) {
    }
    return 0;
}
