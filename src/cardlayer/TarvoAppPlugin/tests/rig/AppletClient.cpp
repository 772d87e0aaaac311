// The PKCS#15 application on the applet through the C interface only; run by
// tarvoappplugin_applet_rig_tests against the real cardhub. Prints
// "<step>: <code>" per call (DIDList also the names); the test judges them.
//
//   tarvoappplugin_applet_client SO_PIN NEW_PIN CHANGED_PIN DIR
//
// The user PIN DID "05" is set under the SO PIN DID "04", presented,
// changed and presented again; key DID "0A" signs DIR/message with SHA-256
// into DIR/service-signature. In the data set "certificates" the item "0A"
// is read into DIR/0A.der, and DIR/cert.der is stored as item "0C" and read
// back into DIR/0C.der.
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

// Compared as text with the end of a path, so its upper-case spelling matters.
const char AID[] = "A000000063504B43532D3135";
const char SHA256_WITH_RSA[] = "1.2.840.113549.1.1.11";

// Reports a code without acting on it: the run goes on after a failed step, so later lines show
// what follows from it.
void show(const std::string &step, iso24727ReturnCode code)
{
    std::printf("%s: %d\n", step.c_str(), static_cast<int>(code));
}

// Borrows the string's storage without copying. The string must outlive the struct and stay
// unchanged, so callers pass named strings, not temporaries. The const_cast is there because the
// struct's pointer is not const.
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
    // The markers point into the strings of values, so the loop must take them by reference; a
    // copy would be gone before DIDUpdate runs.
    std::vector<tagMarker> markers;
    for (const std::string &value : values)
        markers.push_back(tagMarker{0, octets(value)});
    // No count is passed, so this tag ends the list: a change of PIN sends three markers, the old
    // value, the new value and this one.
    markers.push_back(tagMarker{0xFFFFFFFFu, {nullptr, 0}});
    return DIDUpdate(handle, const_cast<char *>(did), markers.data(), nullptr);
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const tagOctetString &content)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(content.data), static_cast<std::streamsize>(content.length));
}

} // namespace

// Exits with 2 on a wrong number of arguments and otherwise with 0, whatever codes the steps
// returned.
int main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    const std::string so = argv[1], pin = argv[2], changed = argv[3], dir = argv[4];
    show("Initialize", Initialize());
    char **paths = nullptr;
    show("CardApplicationPath", CardApplicationPath(nullptr, &paths));
    std::string path;
    const std::string tail = std::string("\\") + AID;
    // Looks for a path ending in a backslash and the AID with something in front of it. The loop
    // does not stop at a match, so the last one counts; without a match the path stays empty and
    // the connect step reports the outcome.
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
    // The names were copied into list above, so the array can go before the line is printed.
    iso24727Free(names);
    show("DIDList" + list, listed);

    // Tried before any value is set under the SO PIN, to show the state the DID starts in.
    show("DIDAuthenticate 05 blocked", authenticate(handle, "05", pin));
    show("DIDAuthenticate 04", authenticate(handle, "04", so));
    show("DIDUpdate 05 set", update(handle, "05", {pin}));
    // Ends the SO state, so that the steps from here on rest on the user PIN.
    show("DIDDeAuthenticate 04", DIDDeAuthenticate(handle, static_cast<DIDScope>(0), const_cast<char *>("04")));
    show("DIDAuthenticate 05", authenticate(handle, "05", pin));
    show("DIDUpdate 05 change", update(handle, "05", {pin, changed}));
    // The old value is tried first and the new one last, so that signing follows the presentation
    // of the valid PIN.
    show("DIDAuthenticate 05 old value", authenticate(handle, "05", pin));
    show("DIDAuthenticate 05 changed", authenticate(handle, "05", changed));

    const std::string message = readFile(dir + "/message");
    const tagOctetString data = octets(message);
    tagOctetString signature{nullptr, 0};
    // Hands over the message itself, not a digest; the algorithm identifier names the hash. The
    // output file is written only on API_OK, so a failed call leaves no new file.
    const iso24727ReturnCode signed_ = Sign(handle, static_cast<DIDScope>(0), const_cast<char *>("0A"),
                                            const_cast<char *>(SHA256_WITH_RSA), &data, &signature);
    show("Sign 0A", signed_);
    if (signed_ == API_OK)
        writeFile(dir + "/service-signature", signature);
    iso24727Free(signature.data);

    // Must come first: the DSI calls below take no data set name and work on the selected one.
    show("DataSetSelect certificates", DataSetSelect(handle, const_cast<char *>("certificates")));
    char **items = nullptr;
    const iso24727ReturnCode itemsListed = DSIList(handle, &items);
    std::string itemList;
    for (std::size_t i = 0; itemsListed == API_OK && items && items[i]; ++i)
        itemList += std::string(" ") + items[i];
    iso24727Free(items);
    show("DSIList" + itemList, itemsListed);
    tagOctetString stored{nullptr, 0};
    const iso24727ReturnCode read = DSIRead(handle, const_cast<char *>("0A"), &stored);
    show("DSIRead 0A", read);
    if (read == API_OK)
        writeFile(dir + "/0A.der", stored);
    iso24727Free(stored.data);
    // Kept in a variable because content points into it until DSICreate has returned.
    const std::string certificate = readFile(dir + "/cert.der");
    const tagOctetString content = octets(certificate);
    show("DSICreate 0C", DSICreate(handle, const_cast<char *>("0C"), &content));
    tagOctetString back{nullptr, 0};
    // Reads the item back from the service, so that the test can compare 0C.der with cert.der.
    const iso24727ReturnCode readBack = DSIRead(handle, const_cast<char *>("0C"), &back);
    show("DSIRead 0C", readBack);
    if (readBack == API_OK)
        writeFile(dir + "/0C.der", back);
    iso24727Free(back.data);

    // Closes in the reverse order of opening: the DID state, the connection, then the client.
    show("DIDDeAuthenticate 05", DIDDeAuthenticate(handle, static_cast<DIDScope>(0), const_cast<char *>("05")));
    show("CardApplicationDisconnect", CardApplicationDisconnect(handle));
    show("Terminate", Terminate());
    return 0;
}
