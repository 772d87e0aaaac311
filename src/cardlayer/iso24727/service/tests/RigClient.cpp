// A client process of the service rig tests: reads one call per line on its
// standard input (fields separated by tabs), makes it through the calling
// thread's client stub over the real pipe and writes one line with the code
// and the out-values (tabs between fields, bytes in hexadecimal, lists as
// their length and their elements). "mix" runs rounds of calls in this
// process and writes how many came out right.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "hubclient/ClientStub.h"

namespace
{

using qv::iso24727::client::ClientStub;
using Fields = std::vector<std::string>;

// Empty fields in the middle are kept, but one at the end of the line is lost: "a", tab, tab, "b"
// gives three fields, while "a", tab gives one. An empty line gives none. This is why call tests
// f.size() before it uses an optional last field.
Fields split(const std::string &line)
{
    Fields fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

qv::Buffer bytes(const std::string &hex)
{
    return hex.empty() ? qv::Buffer() : qv::Buffer::fromHex(hex);
}

// Takes the characters as they stand, without hexadecimal decoding: the PIN "1234" becomes four
// bytes.
qv::Buffer text(const std::string &value)
{
    return qv::Buffer(value.data(), value.size());
}

std::string hex(const qv::Buffer &value)
{
    return value.toHex("");
}

// std::stoul throws when the field does not start with a number or the number is too large; main
// turns that into a "bad request" answer.
unsigned long number(const std::string &value)
{
    return std::stoul(value);
}

// The length comes first so that a reader knows how many fields belong to the list: two items a
// and b give 2, a, b, and an empty list gives just 0.
std::string listed(const std::vector<std::string> &items)
{
    std::string line = std::to_string(items.size());
    for (const auto &item : items)
        line += "\t" + item;
    return line;
}

// Rounds of PIN, signature and verification on one connection: each round
// authenticates with the right PIN, signs data of its own, has the service
// verify that signature and a damaged one and, when asked, reads a DSI. Answers the rounds that
// gave exactly the expected codes, then the first surprise.
std::string mix(ClientStub &stub, const Fields &f)
{
    const unsigned long handle = number(f[1]);
    const std::string &pinDid = f[2], &pin = f[3], &keyDid = f[4], &algorithm = f[5];
    const int rounds = std::stoi(f[6]);
    int good = 0;
    std::string surprise;
    for (int round = 0; round < rounds; ++round) {
        qv::Buffer response, signature;
        // The round and the process id make the data different for each signature, so one that
        // belongs to another round or to the other client would not verify.
        const qv::Buffer data = text("round " + std::to_string(round) + " of process " + std::to_string(getpid()));
        // A failed step does not end the round: the signature is still tried, so that the surprise
        // can show the codes of all the steps together.
        const int auth = stub.DIDAuthenticate(handle, DIDScope(0), pinDid, text(pin), response);
        const int sign = stub.Sign(handle, DIDScope(0), keyDid, algorithm, data, signature);
        // -1 stands for a verification that was not made; it matches neither expected code, so a
        // round without a signature cannot count as good.
        int verified = -1, forged = -1;
        if (sign == 0 && !signature.empty()) {
            verified = stub.VerifySignature(handle, DIDScope(0), keyDid, algorithm, signature, data);
            // Flips one bit in the middle of a copy, byte 128 of a 256-byte signature. The check
            // for an empty signature above keeps this index valid.
            qv::Buffer damaged = signature;
            damaged[damaged.size() / 2] ^= 0x01;
            // Here the good answer is 8, the code for an invalid signature; a 0 would make the
            // round a surprise.
            forged = stub.VerifySignature(handle, DIDScope(0), keyDid, algorithm, damaged, data);
        }
        // With a DSI and its content: a DSIRead of the selected data set too.
        int read = 0;
        // Needs both the DSI's name and its content. As split drops an empty last field, an empty
        // expected content means that no read is made.
        if (f.size() > 8) {
            qv::Buffer content;
            read = stub.DSIRead(handle, f[7], content);
            // -2 sets wrong content apart from a code of the call itself. The comparison is of
            // text, so the expected digits must be in the letter case that toHex writes.
            if (read == 0 && hex(content) != f[8])
                read = -2;
        }
        if (auth == 0 && sign == 0 && verified == 0 && forged == 8 && read == 0)
            ++good;
        else if (surprise.empty())
            surprise = "round " + std::to_string(round) + ": " + std::to_string(auth) + " " + std::to_string(sign) +
                       " " + std::to_string(verified) + " " + std::to_string(forged) + " " + std::to_string(read);
    }
    // The second field is empty when all rounds were good; otherwise it holds the round's number
    // and its codes in the order auth, sign, verified, forged, read.
    return std::to_string(good) + "\t" + surprise;
}

// Picks the stub method by the first field, which main has made sure exists. The code is answered
// first and the out-values follow even when the call failed, so the number of fields before a list
// does not depend on the outcome.
std::string call(ClientStub &stub, const Fields &f)
{
    const std::string &what = f[0];
    const DIDScope scope = DIDScope(0);
    if (what == "init")
        return std::to_string(stub.Initialize());
    if (what == "term")
        return std::to_string(stub.Terminate());
    if (what == "paths") {
        ClientStub::StringList paths;
        const int code = stub.CardApplicationPath({}, paths);
        return std::to_string(code) + "\t" + listed(paths);
    }
    if (what == "connect") {
        unsigned long handle = 0;
        // "-" connects without naming a policy; anything else is read as the number of a
        // PinCachePolicy, so "1" becomes PinCachePolicy(1).
        const int code = f[2] == "-"
                             ? stub.CardApplicationConnect(f[1], false, handle)
                             : stub.CardApplicationConnectEx(f[1], false, PinCachePolicy(std::stoi(f[2])), handle);
        return std::to_string(code) + "\t" + std::to_string(handle);
    }
    if (what == "disconnect")
        return std::to_string(stub.CardApplicationDisconnect(number(f[1])));
    if (what == "auth") {
        qv::Buffer response;
        const int code = stub.DIDAuthenticate(number(f[1]), scope, f[2], text(f[3]), response);
        return std::to_string(code) + "\t" + hex(response);
    }
    if (what == "sign") {
        qv::Buffer signature;
        const int code = stub.Sign(number(f[1]), scope, f[2], f[3], bytes(f[4]), signature);
        return std::to_string(code) + "\t" + hex(signature);
    }
    if (what == "encipher" || what == "decipher") {
        qv::Buffer result;
        const int code = what == "encipher" ? stub.Encipher(number(f[1]), scope, f[2], bytes(f[3]), result)
                                            : stub.Decipher(number(f[1]), scope, f[2], bytes(f[3]), result);
        return std::to_string(code) + "\t" + hex(result);
    }
    if (what == "verify")
        return std::to_string(stub.VerifySignature(number(f[1]), scope, f[2], f[3], bytes(f[4]), bytes(f[5])));
    if (what == "random") {
        qv::Buffer random;
        // The cast keeps the low 16 bits of the count: 65552 would ask for 16 bytes.
        const int code = stub.GetRandom(number(f[1]), static_cast<unsigned short>(number(f[2])), random);
        return std::to_string(code) + "\t" + hex(random);
    }
    if (what == "didlist") {
        ClientStub::StringList names;
        // The protocol may be missing, because split drops it when it is empty; an empty string is
        // then passed.
        const int code = stub.DIDList(number(f[1]), f.size() > 2 ? f[2] : "", names);
        return std::to_string(code) + "\t" + listed(names);
    }
    if (what == "didget") {
        std::string protocol, qualifier;
        ClientStub::BufferList markers;
        qv::Buffer rules;
        // The qualifier and the rules are fetched because the method has them as out-values, but
        // they are left out of the answer.
        const int code = stub.DIDGet(number(f[1]), scope, f[2], protocol, qualifier, markers, rules);
        std::vector<std::string> markerText;
        for (const auto &marker : markers)
            markerText.push_back(hex(marker));
        return std::to_string(code) + "\t" + protocol + "\t" + listed(markerText);
    }
    if (what == "datasets") {
        ClientStub::StringList names;
        const int code = stub.DataSetList(number(f[1]), names);
        return std::to_string(code) + "\t" + listed(names);
    }
    if (what == "select")
        return std::to_string(stub.DataSetSelect(number(f[1]), f[2]));
    if (what == "dsilist") {
        ClientStub::StringList names;
        const int code = stub.DSIList(number(f[1]), names);
        return std::to_string(code) + "\t" + listed(names);
    }
    // A missing content field stands for an empty value, as split does not keep an empty last
    // field.
    if (what == "dsicreate")
        return std::to_string(stub.DSICreate(number(f[1]), f[2], bytes(f.size() > 3 ? f[3] : "")));
    if (what == "dsiwrite")
        return std::to_string(stub.DSIWrite(number(f[1]), f[2], bytes(f.size() > 3 ? f[3] : "")));
    if (what == "dsiread") {
        qv::Buffer content;
        const int code = stub.DSIRead(number(f[1]), f[2], content);
        return std::to_string(code) + "\t" + hex(content);
    }
    if (what == "dsidelete")
        return std::to_string(stub.DSIDelete(number(f[1]), f[2]));
    if (what == "register") {
        unsigned long handle = 0;
        const int code = stub.CardApplicationNotifyRegister(f[1], handle);
        return std::to_string(code) + "\t" + std::to_string(handle);
    }
    if (what == "notify") {
        std::string path;
        // Starts at 0 so that a call that sets no event answers 0, which a caller can take as the
        // end of the notifications.
        NotifyEvent event = NotifyEvent(0);
        const int code = stub.CardApplicationNotify(number(f[1]), static_cast<unsigned>(number(f[2])), path, event);
        return std::to_string(code) + "\t" + std::to_string(static_cast<int>(event)) + "\t" + path;
    }
    if (what == "unregister")
        return std::to_string(stub.CardApplicationNotifyUnregister(number(f[1])));
    if (what == "load") {
        ClientStub::StringList aids;
        // The AIDs share one field, separated by commas: "A,B" gives two, a missing field gives an
        // empty list.
        std::istringstream in(f.size() > 6 ? f[6] : "");
        for (std::string aid; std::getline(in, aid, ',');)
            aids.push_back(aid);
        return std::to_string(stub.LoadApplet(number(f[1]), f[2], f[3], f[4], f[5], aids));
    }
    if (what == "deleteapplet")
        return std::to_string(stub.DeleteApplet(number(f[1]), f[2], f[3], f[4]));
    // The leading 0 is fixed and only gives the line its usual form; the outcome is in the count
    // of good rounds after it.
    if (what == "mix")
        return "0\t" + mix(stub, f);
    if (what == "time") {
        // time, count, then a call: the last answer's code and the mean
        // wall time of one call in microseconds.
        const int count = std::stoi(f[1]);
        // Drops the first two fields so that the timed call finds its own at the usual places:
        // time, 50, random, 5, 16 becomes random, 5, 16.
        const Fields inner(f.begin() + 2, f.end());
        std::string last;
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i)
            last = call(stub, inner);
        // The time includes parsing the fields and writing the answer as text on each pass, not
        // just the stub's call. The count must be at least 1, as the mean divides by it.
        const auto spent = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began);
        // An answer without a tab is taken whole, since find then gives npos. Only the last call's
        // code is shown, so an earlier failure does not appear.
        return last.substr(0, last.find('\t')) + "\t" + std::to_string(spent.count() / count);
    }
    return "unknown call " + what;
}

} // namespace

int main()
{
    ClientStub &stub = ClientStub::current();
    for (std::string line; std::getline(std::cin, line);) {
        const Fields fields = split(line);
        if (fields.empty())
            continue;
        if (fields[0] == "quit")
            break;
        std::string answer;
        // An exception costs one answer, not the process: the other side still gets a line for its
        // request and stays in step.
        try {
            answer = call(stub, fields);
        } catch (const std::exception &e) {
            answer = std::string("bad request: ") + e.what();
        }
        // std::endl flushes; through a pipe the answer could otherwise stay in the buffer while
        // the other side waits for it.
        std::cout << answer << std::endl;
    }
    // Reached after "quit" and at the end of the input alike; the stub reference must not be used
    // after this.
    ClientStub::releaseCurrent();
    return 0;
}
