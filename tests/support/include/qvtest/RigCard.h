#ifndef QVTEST_RIGCARD_H
#define QVTEST_RIGCARD_H

// The card rig's readers and simulators as the tests reach them without the
// rig scripts: reader names, the simulators' control sockets, and
// rig-card.sh's insert and remove done in the test's own process (a shell
// and Python started for every swap add to each of them). Needs only
// pcsc-lite's headers; the library is looked up at run time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <PCSC/winscard.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace qvtest
{

// The name pcscd gives the vpcd reader of that number.
inline std::string rigReaderName(int reader)
{
    return reader == 0 ? "Virtual PCD 00 00" : "Virtual PCD 00 01";
}

// The rig's state folder, as the rig scripts choose it.
inline std::string rigDir()
{
    const char *dir = std::getenv("QV_RIG_DIR");
    const char *tmp = std::getenv("TMPDIR");
    return dir && *dir ? dir : std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-rig-" + std::to_string(getuid());
}

// One line to the control socket of the reader's simulator and its answer
// ("" when there is none). The same as rig-card.sh's own control, without
// starting a shell and Python for it: the tests ask often.
inline std::string rigControl(int reader, const std::string &line)
{
    const std::string path = rigDir() + "/run/card-" + std::to_string(reader) + ".sock";
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    // The scripts' control gives up after 10 s too.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string reply;
    const std::string request = line + "\n";
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[256];
        while (reply.empty() || reply.back() != '\n') {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            reply.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r'))
        reply.pop_back();
    return reply;
}

// pcsc-lite's client calls, looked up at run time: not every rig test
// program links the library.
struct RigPcsc {
    LONG (*establish)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT) = nullptr;
    LONG (*release)(SCARDCONTEXT) = nullptr;
    LONG (*list)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD) = nullptr;
    LONG (*status)(SCARDCONTEXT, DWORD, SCARD_READERSTATE *, DWORD) = nullptr;

    // Calls of one's own: a stand-in for pcscd in a test of the waits.
    RigPcsc(decltype(establish) establishing, decltype(release) releasing, decltype(list) listing,
            decltype(status) asking)
        : establish(establishing), release(releasing), list(listing), status(asking)
    {
    }
    static const RigPcsc &get()
    {
        static const RigPcsc pcsc;
        return pcsc;
    }
    bool usable() const { return establish && release && list && status; }

private:
    RigPcsc()
    {
        void *library = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return;
        establish = reinterpret_cast<decltype(establish)>(dlsym(library, "SCardEstablishContext"));
        release = reinterpret_cast<decltype(release)>(dlsym(library, "SCardReleaseContext"));
        list = reinterpret_cast<decltype(list)>(dlsym(library, "SCardListReaders"));
        status = reinterpret_cast<decltype(status)>(dlsym(library, "SCardGetStatusChange"));
    }
};

// The reader's state as pcscd shows it now, its event count in the high
// half; 0 without pcscd or the reader.
inline DWORD rigShownState(int reader, const RigPcsc &pcsc = RigPcsc::get())
{
    SCARDCONTEXT context = 0;
    if (!pcsc.usable() || pcsc.establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return 0;
    const std::string name = rigReaderName(reader);
    SCARD_READERSTATE asked{};
    asked.szReader = name.c_str();
    asked.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG rv = pcsc.status(context, 0, &asked, 1);
    pcsc.release(context);
    return rv == SCARD_S_SUCCESS && !(asked.dwEventState & SCARD_STATE_UNKNOWN)
               ? asked.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED)
               : 0;
}

// Waits until pcscd runs, lists the reader and shows a card in it (a mute
// one counts as none) or none, as rig-card.sh's own wait does: pcscd wakes
// the wait when the reader's state changes. A card shown before (the state
// then) counts as gone only once pcscd's poll of the reader saw it go,
// which moves the reader's event count: pcscd also marks a reader empty on
// its own when a reset fails as the card goes, and a card put in before the
// poll's next look would read to it as the old one still there, never
// powered up, the reader empty for good. On a time-out, seen says what
// pcscd showed last.
inline bool rigWaitCard(int reader, bool present, double seconds, std::string *seen = nullptr, DWORD before = 0,
                        const RigPcsc &pcsc = RigPcsc::get())
{
    using Clock = std::chrono::steady_clock;
    const std::string name = rigReaderName(reader);
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto rest = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    std::string last = "pcscd not reachable";
    const auto hex = [](unsigned long value) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lX", value);
        return std::string(text);
    };
    while (Clock::now() < deadline) {
        SCARDCONTEXT context = 0;
        if (pcsc.establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
            rest();
            continue;
        }
        bool known = false, failed = false;
        DWORD state = SCARD_STATE_UNAWARE;
        while (!failed && Clock::now() < deadline) {
            DWORD size = 0;
            std::string names;
            LONG rv = pcsc.list(context, nullptr, nullptr, &size);
            if (rv == SCARD_S_SUCCESS && size > 0) {
                names.assign(size, '\0');
                rv = pcsc.list(context, nullptr, &names[0], &size);
            }
            if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)) {
                last = "SCardListReaders " + hex(static_cast<unsigned long>(rv));
                failed = true;
                break;
            }
            bool listed = false;
            for (std::size_t at = 0; rv == SCARD_S_SUCCESS && at < names.size() && names[at];
                 at += std::strlen(&names[at]) + 1)
                listed = listed || name == &names[at];
            if (!listed) {
                last = "reader not listed";
                known = false;
                rest();
                continue;
            }
            SCARD_READERSTATE wanted{};
            wanted.szReader = name.c_str();
            wanted.dwCurrentState = known ? state : SCARD_STATE_UNAWARE;
            // The bound keeps a reader that goes away from holding us to the
            // deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const DWORD waitMs = known ? static_cast<DWORD>(std::max<long long>(1, std::min<long long>(500, left))) : 0;
            rv = pcsc.status(context, waitMs, &wanted, 1);
            if (rv == static_cast<LONG>(SCARD_E_TIMEOUT))
                continue;
            if (rv != SCARD_S_SUCCESS) {
                last = "SCardGetStatusChange " + hex(static_cast<unsigned long>(rv));
                failed = true;
                break;
            }
            state = wanted.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
            known = true;
            const bool shown = (state & SCARD_STATE_PRESENT) && !(state & SCARD_STATE_MUTE);
            const bool unseen = !present && (before & SCARD_STATE_PRESENT) && (state >> 16) == (before >> 16);
            last = "reader state " + hex(state) + (unseen && !shown ? " (its poll has not seen the card go)" : "");
            if (shown == present && !unseen) {
                pcsc.release(context);
                return true;
            }
        }
        pcsc.release(context);
        if (failed)
            rest();
    }
    if (seen)
        *seen = last;
    return false;
}

// rig-card.sh's insert and remove without a shell and Python: the card
// taken out and, for an insert, put in again (the same or another
// profile), each step seen by pcscd before the next. Answers false, and
// leaves the work to the script, for anything else: other commands, a
// reader without a running simulator (the script starts one), or no
// pcsc-lite to wait with. What went wrong goes to the error output unless
// quiet, and into output when given.
inline bool rigCardHere(const std::string &arguments, bool quiet, int &status, std::string *output = nullptr)
{
    std::istringstream in(arguments);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    std::size_t at = 1;
    int reader = 0;
    if (words.empty() || words[0] != "rig-card.sh'")
        return false;
    if (words.size() > 2 && words[1] == "--reader" && (words[2] == "0" || words[2] == "1")) {
        reader = words[2][0] - '0';
        at = 3;
    }
    if (at >= words.size() || words.size() > at + 2)
        return false;
    const std::string action = words[at];
    const std::string profile = words.size() == at + 2 ? words[at + 1] : "";
    if ((action != "insert" && action != "remove") || (action == "remove" && !profile.empty()))
        return false;
    for (char c : profile)
        if (c == '\'' || c == '"' || c == '$' || c == '`' || c == '\\' || c == ';' || c == '&' || c == '|' ||
            c == '<' || c == '>')
            return false;
    if (!RigPcsc::get().usable() || rigControl(reader, "status").rfind("ok", 0) != 0)
        return false;
    const char *limit = std::getenv("QV_RIG_TIMEOUT");
    const double seconds = limit && std::atof(limit) > 0 ? std::atof(limit) : 20.0;
    std::vector<std::pair<std::string, bool>> steps{{"remove", false}};
    if (action == "insert")
        steps.emplace_back(profile.empty() ? "insert" : "insert " + profile, true);
    status = 0;
    const auto fail = [&](const std::string &message) {
        if (!quiet)
            std::fprintf(stderr, "%s\n", message.c_str());
        if (output)
            *output += message + "\n";
        status = 1;
        return true;
    };
    for (const auto &step : steps) {
        const DWORD before = step.second ? 0 : rigShownState(reader);
        const std::string answer = rigControl(reader, step.first);
        if (answer.rfind("ok", 0) != 0)
            return fail("rig: " + step.first + ": " + (answer.empty() ? "no answer from the simulator" : answer));
        std::string seen;
        if (!rigWaitCard(reader, step.second, seconds, &seen, before)) {
            std::ostringstream message;
            message << "rig: " << step.first << ": pcscd did not show the card " << (step.second ? "present" : "gone")
                    << " within " << seconds << "s (" << seen << "; simulator: " << rigControl(reader, "status") << ")";
            return fail(message.str());
        }
    }
    return true;
}

} // namespace qvtest

#endif
