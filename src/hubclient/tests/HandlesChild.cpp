// Handles used by other threads, after Terminate and by another process,
// through the C interface only; run by hubclient_capi_rig_tests against the
// real service. Prints "<label>: <code>" per call; the test judges the codes.
//
//   hubclient_handles_child threads SUFFIX      one process, two threads
//   hubclient_handles_child hold SUFFIX DIR     connects, writes its handles
//                                               to DIR/handles, waits for
//                                               DIR/go, then checks them
//   hubclient_handles_child foreign CONNECTION NOTIFY
//                                               another process's handles
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "hubclient/iso24727.h"

namespace
{

void show(const std::string &label, iso24727ReturnCode code)
{
    std::printf("%s: %d\n", label.c_str(), static_cast<int>(code));
}

// The calls that read through a handle and leave it as it is.
void reads(const std::string &who, unsigned long connection, unsigned long notify)
{
    tagOctetString acl{nullptr, 0};
    show(who + " ACLList", ACLList(connection, static_cast<TargetType>(3), const_cast<char *>(""), &acl));
    iso24727Free(acl.data);
    tagOctetString random{nullptr, 0};
    show(who + " GetRandom", GetRandom(connection, 8, &random));
    iso24727Free(random.data);
    // The registration's first events (the tree) may still wait: 0 or 21.
    char *path = nullptr;
    NotifyEvent event = NOTIFY_TIME_OUT;
    const iso24727ReturnCode code = CardApplicationNotify(notify, 0, &path, &event);
    show(who + " CardApplicationNotify", code == API_MORE_EVENTS ? API_OK : code);
    iso24727Free(path);
}

// The calls that end the handles.
void ends(const std::string &who, unsigned long connection, unsigned long notify)
{
    show(who + " CardApplicationDisconnect", CardApplicationDisconnect(connection));
    show(who + " CardApplicationNotifyUnregister", CardApplicationNotifyUnregister(notify));
}

std::string applicationPath(const std::string &suffix)
{
    char **paths = nullptr;
    show("CardApplicationPath", CardApplicationPath(nullptr, &paths));
    std::string found;
    const std::string tail = "\\" + suffix;
    for (std::size_t i = 0; paths && paths[i]; ++i) {
        const std::string path = paths[i];
        if (found.empty() && path.size() > tail.size() &&
            path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
            found = path;
    }
    iso24727Free(paths);
    return found;
}

bool open(const std::string &suffix, unsigned long &connection, unsigned long &notify)
{
    show("Initialize", Initialize());
    const std::string application = applicationPath(suffix);
    show("CardApplicationConnect", CardApplicationConnect(const_cast<char *>(application.c_str()), false, &connection));
    show("CardApplicationNotifyRegister", CardApplicationNotifyRegister(const_cast<char *>(""), &notify));
    return connection != 0 && notify != 0;
}

// The process is the service's client: its threads share its handles, and
// its Terminate ends them for all of its threads.
int threads(const std::string &suffix)
{
    unsigned long connection = 0, notify = 0;
    if (!open(suffix, connection, notify))
        return 1;
    std::thread([&] {
        reads("other thread", connection, notify);
        show("other thread Initialize", Initialize());
    }).join();
    reads("owner", connection, notify);
    show("Terminate", Terminate());
    reads("after Terminate", connection, notify);
    std::thread([&] { reads("other thread after Terminate", connection, notify); }).join();
    ends("after Terminate", connection, notify);
    show("Initialize again", Initialize());
    reads("after a new Initialize", connection, notify);
    ends("after a new Initialize", connection, notify);
    show("Terminate again", Terminate());
    return 0;
}

int hold(const std::string &suffix, const std::string &dir)
{
    unsigned long connection = 0, notify = 0;
    if (!open(suffix, connection, notify))
        return 1;
    {
        std::ofstream out(dir + "/handles.part");
        out << connection << " " << notify << "\n";
    }
    std::rename((dir + "/handles.part").c_str(), (dir + "/handles").c_str());
    for (int i = 0; i < 600 && access((dir + "/go").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reads("holder", connection, notify);
    ends("holder", connection, notify);
    show("holder Terminate", Terminate());
    return 0;
}

int foreign(unsigned long connection, unsigned long notify)
{
    show("foreign Initialize", Initialize());
    reads("foreign", connection, notify);
    ends("foreign", connection, notify);
    show("foreign Terminate", Terminate());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "threads" && argc == 3)
        return threads(argv[2]);
    if (mode == "hold" && argc == 4)
        return hold(argv[2], argv[3]);
    if (mode == "foreign" && argc == 4)
        return foreign(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10));
    std::fprintf(stderr, "usage: %s threads SUFFIX | hold SUFFIX DIR | foreign CONNECTION NOTIFY\n", argv[0]);
    return 2;
}
