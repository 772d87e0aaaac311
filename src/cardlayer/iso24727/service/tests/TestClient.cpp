// A client process for the measure and soak scripts:
//   cardhub_testclient probe          connect once, exit 0 when served
//   cardhub_testclient idle           one call, then hold the connection
//   cardhub_testclient notify         wait in CardApplicationNotify without limit
//   cardhub_testclient calls SECONDS  random calls; exit 1 on a wrong answer
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <unistd.h>

#include "ProxyTestSupport.h"
#include "qv/streamlib/DHFilter.h"

namespace
{

using Device = qv::streamlib::filter::filtered_device<qv::streamlib::basic_pipe<char>, qv::iso24727::DHFilter<0, char>>;
using Stream = boost::iostreams::stream<Device>;

// The flush is needed: a request left in the stream's buffer would never reach the host, and both
// sides would wait for each other.
void send(Stream &s, const std::string &bytes)
{
    s.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    s.flush();
}

// The expected reply is a zero, API_NOT_IMPLEMENTED and the call's out values built from Id, so
// the client passes only against a host that does not implement these calls. Exactly that many
// bytes are read: a connection that ends early fails on gcount, while surplus bytes would show up
// in the next call's reply.
template <unsigned Id> bool call(Stream &s)
{
    send(s, prx::requestOf<Id>(ClientData{0, Id}, Id));
    std::string expected = prx::encode(0) + prx::encode(static_cast<int>(API_NOT_IMPLEMENTED)) +
                           prx::reply_values<typename prx::call_row<Id>::out_list>::make(Id, false);
    std::string got(expected.size(), '\0');
    s.read(&got[0], static_cast<std::streamsize>(got.size()));
    return s.gcount() == static_cast<std::streamsize>(got.size()) && got == expected;
}

} // namespace

// Exits with 1 for a wrong answer and 2 for an exception. An unknown mode behaves like probe.
int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "probe";
    try {
        Stream s(Device(qv::streamlib::basic_pipe<char>(qv::streamlib::pipeName(), std::chrono::milliseconds(5000))));
        if (mode == "notify") {
            // The last value is the timeout, where 0 means no limit. This mode skips the checked
            // call below, and get() returns on the first reply byte or when the connection ends.
            send(s, prx::encode(6u) + prx::encode(ClientData{0, 6}) + prx::encode(1ul) + prx::encode(0u));
            s.get();
            return 0;
        }
        if (!call<14>(s))
            return 1;
        if (mode == "idle") {
            // No request is outstanding, so this blocks until the host closes the connection.
            s.get();
            return 0;
        }
        if (mode == "calls") {
            // Text that is not a number gives 0, and the loop then ends without a random call.
            double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
            // Seeding with the process id gives clients running side by side different call
            // sequences.
            std::mt19937 random(static_cast<unsigned>(getpid()));
            auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            // The time is checked only between calls, so the last one may run past the end.
            while (std::chrono::steady_clock::now() < end) {
                bool ok = true;
                switch (random() % 4) {
                case 0:
                    ok = call<15>(s);
                    break;
                case 1:
                    ok = call<37>(s);
                    break;
                case 2:
                    ok = call<49>(s);
                    break;
                default:
                    ok = call<17>(s);
                    break;
                }
                if (!ok)
                    return 1;
            }
        }
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "cardhub_testclient: " << e.what() << "\n";
        return 2;
    }
}
