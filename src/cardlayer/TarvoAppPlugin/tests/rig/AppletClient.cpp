// The PKCS#15 application on the applet through the C interface only; run by
// tarvoappplugin_applet_rig_tests against the real cardhub. Prints
// "<step>: <code>" per call (DIDList also the names); the test judges them.
//
//   tarvoappplugin_applet_client SO_PIN NEW_PIN CHANGED_PIN MESSAGE SIGNATURE
//
// The user PIN DID "05" is set under the SO PIN DID "04", presented,
// changed and presented again; key DID "0A" signs MESSAGE with SHA-256 into
// SIGNATURE.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hubclient/iso24727.h"

namespace
{

const char AID[] = "A000000063504B43532D3135";
const char SHA256_WITH_RSA[] = "1.2.840.113549.1.1.11";

void show(const std::string &step, iso24727ReturnCode code)
{
    std::printf("%s: %d\n", step.c_str(), static_cast<int>(code));
}

tagOctetString octets(const std::string &text)
{
    return tagOctetString{reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())),
                          static_cast<std::uint32_t>(text.size())};
}

iso24727ReturnCode authenticate(unsigned long handle, const char *did, const std::string &pin)
{
    const tagOctetString secret = octets(pin);
    tagOctetString response{nullptr, 0};
    const iso24727ReturnCode code =
        DIDAuthenticate(handle, static_cast<DIDScope>(0), const_cast<char *>(did), &secret, &response);
    iso24727Free(response.data);
    return code;
}

// DIDUpdate with the values as markers: one sets the PIN, two change it.
iso24727ReturnCode update(unsigned long handle, const char *did, const std::vector<std::string> &values)
{
    std::vector<tagMarker> markers;
    for (const std::string &value : values)
        markers.push_back(tagMarker{0, octets(value)});
    markers.push_back(tagMarker{0xFFFFFFFFu, {nullptr, 0}});
    return DIDUpdate(handle, const_cast<char *>(did), markers.data(), nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6)
        return 2;
    const std::string so = argv[1], pin = argv[2], changed = argv[3];
    show("Initialize", Initialize());
    char **paths = nullptr;
    show("CardApplicationPath", CardApplicationPath(nullptr, &paths));
    std::string path;
    const std::string tail = std::string("\\") + AID;
    for (std::size_t i = 0; paths && paths[i]; ++i) {
        const std::string candidate = paths[i];
        if (candidate.size() > tail.size() && candidate.compare(candidate.size() - tail.size(), tail.size(), tail) == 0)
            path = candidate;
    }
    iso24727Free(paths);
    unsigned long handle = 0;
    show("CardApplicationConnect", CardApplicationConnect(const_cast<char *>(path.c_str()), false, &handle));

    char **names = nullptr;
    const iso24727ReturnCode listed = DIDList(handle, const_cast<char *>(""), &names);
    std::string list;
    for (std::size_t i = 0; listed == API_OK && names && names[i]; ++i)
        list += std::string(" ") + names[i];
    iso24727Free(names);
    show("DIDList" + list, listed);

    show("DIDAuthenticate 05 blocked", authenticate(handle, "05", pin));
    show("DIDAuthenticate 04", authenticate(handle, "04", so));
    show("DIDUpdate 05 set", update(handle, "05", {pin}));
    show("DIDDeAuthenticate 04", DIDDeAuthenticate(handle, static_cast<DIDScope>(0), const_cast<char *>("04")));
    show("DIDAuthenticate 05", authenticate(handle, "05", pin));
    show("DIDUpdate 05 change", update(handle, "05", {pin, changed}));
    show("DIDAuthenticate 05 old value", authenticate(handle, "05", pin));
    show("DIDAuthenticate 05 changed", authenticate(handle, "05", changed));

    std::ifstream in(argv[4], std::ios::binary);
    const std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const tagOctetString data = octets(message);
    tagOctetString signature{nullptr, 0};
    const iso24727ReturnCode signed_ = Sign(handle, static_cast<DIDScope>(0), const_cast<char *>("0A"),
                                            const_cast<char *>(SHA256_WITH_RSA), &data, &signature);
    show("Sign 0A", signed_);
    if (signed_ == API_OK)
        std::ofstream(argv[5], std::ios::binary)
            .write(reinterpret_cast<const char *>(signature.data), static_cast<std::streamsize>(signature.length));
    iso24727Free(signature.data);

    show("DIDDeAuthenticate 05", DIDDeAuthenticate(handle, static_cast<DIDScope>(0), const_cast<char *>("05")));
    show("CardApplicationDisconnect", CardApplicationDisconnect(handle));
    show("Terminate", Terminate());
    return 0;
}
