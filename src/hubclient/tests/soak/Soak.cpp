// Soak of the client library against the real cardhub beside it, in
// bounded time. One program is both the driver and the client processes it
// starts:
//
//   <program> drive PROCESSES THREADS SECONDS [rig]
//   <program> client THREADS SECONDS       (started by drive)
//   <program> once                         (one round of every call)
//   <program> long THREADS SECONDS [rig]   (long-lived connections)
//
// The driver keeps PROCESSES client processes of THREADS threads calling at
// random, kills clients with SIGKILL at random and starts new ones, and
// stops the service with SIGTERM now and then; the clients' next calls
// start it again. It adopts every orphan of its tree (child subreaper), so
// it reaps the service processes too and sees how they ended. It passes
// when every call returned a code its call may return, no call took longer
// than its budget (which covers the measured cost of the service starts
// that every Initialize makes), no client process held a zombie, the
// service's descriptors (connections, client-process watches) are back at
// their baseline once the clients are gone, every service stopped by SIGTERM
// exited with 0, and no process of the run wrote a sanitizer report.
//
// The long form keeps one process of THREADS threads on their first
// connections for the whole run, calling at random without pause: nobody
// is killed and the service is not stopped, so every call must be answered
// by the service (never 4), however many requests and reply bytes one
// connection carries and however long it lives.
//
// Built twice: over the stub methods (hubclient_soak) and over the C
// interface of libhubclient.so (hubclient_capi_soak).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qvtest/HangReport.h"

#if SOAK_CAPI
#include "hubclient/iso24727.h"
#else
#include "hubclient/ClientStub.h"
using qv::iso24727::client::ClientStub;
#endif

namespace
{

using Clock = std::chrono::steady_clock;

// The connect wait written to the run's configuration, in milliseconds.
constexpr unsigned kWaitTime = 2000;
// Notify's time-out in the soak, in milliseconds.
constexpr unsigned kNotifyTimeout = 50;
// The longest one call may take: a reconnect that starts the service waits
// at most twice the connect budget, plus the time-out of Notify and a
// margin for a loaded machine under the sanitizers.
constexpr long kCallBudgetMs = 2 * kWaitTime + kNotifyTimeout + 8000;
// Every Initialize starts the service program, which ends at once beside
// a running service; a sanitizer build spends about half a second of
// processor time on that start, so when all threads of all clients
// initialise together (a new service, after a stop) the last one waits
// for the others' starts. The driver measures one start and hands the
// clients a budget that covers them all, through this variable.
constexpr const char *kBudgetVariable = "QV_SOAK_CALL_BUDGET_MS";

long callBudgetMs()
{
    static const long budget = [] {
        const char *text = std::getenv(kBudgetVariable);
        const long given = text ? std::atol(text) : 0;
        return given > kCallBudgetMs ? given : kCallBudgetMs;
    }();
    return budget;
}

// ---- the calls -------------------------------------------------------------

enum Op { OpInitialize, OpTerminate, OpPath, OpNotify, OpConnect, OpNotServed, OpCount };
const char *const kOpNames[OpCount] = {"Initialize", "Terminate", "Path", "Notify", "Connect", "NotServed"};

// What each call may return. 3: after a restart until the next Initialize;
// 4: the service went while the call ran, or was not there. The calls that
// reach the framework may also get any of the service's own codes (a card
// in exclusive use, a path gone, a stop while the call ran, the rig card's
// stand-in applications); the tallies show which came. Anything outside
// the codes is a fault, as is a wrong code from the calls with fixed
// answers.
bool allowed(Op op, int code)
{
    if (code == API_NOT_INITIALIZED || code == API_COMMUNICATION_FAILURE)
        return true;
    switch (op) {
    case OpInitialize:
        return code == API_OK || code == API_ALREADY_INITIALIZED;
    case OpTerminate:
        return code == API_OK;
    case OpPath:
    case OpNotify:
    case OpConnect:
        return code >= API_OK && code < API_MAX;
    case OpNotServed:
        return code == API_NOT_IMPLEMENTED;
    default:
        return false;
    }
}

#if SOAK_CAPI

int initialize()
{
    return Initialize();
}
int terminate()
{
    return Terminate();
}

int paths(std::vector<std::string> &found)
{
    char **list = nullptr;
    int code = CardApplicationPath(nullptr, &list);
    if (code == API_OK && list) {
        for (char **p = list; *p; ++p)
            found.push_back(*p);
        iso24727Free(list);
    }
    return code;
}

int notifyRound()
{
    unsigned long handle = 0;
    char empty[] = "";
    int code = CardApplicationNotifyRegister(empty, &handle);
    if (code != API_OK)
        return code;
    char *path = nullptr;
    NotifyEvent event{};
    int waited = CardApplicationNotify(handle, kNotifyTimeout, &path, &event);
    if (path)
        iso24727Free(path);
    int unregistered = CardApplicationNotifyUnregister(handle);
    return waited != API_OK && waited != API_MORE_EVENTS ? waited : unregistered;
}

int connectRound(const std::string &path)
{
    unsigned long handle = 0;
    std::string text = path;
    int code = CardApplicationConnect(&text[0], false, &handle);
    if (code != API_OK)
        return code;
    return CardApplicationDisconnect(handle);
}

int notServed()
{
    CardApplicationServiceName *names = nullptr;
    int code = CardApplicationServiceList(0xFFFFFFFFul, &names);
    if (names)
        iso24727Free(names);
    return code;
}

#else

int initialize()
{
    return ClientStub::current().Initialize();
}
int terminate()
{
    return ClientStub::current().Terminate();
}

int paths(std::vector<std::string> &found)
{
    return ClientStub::current().CardApplicationPath(ClientStub::StringList{}, found);
}

int notifyRound()
{
    ClientStub &stub = ClientStub::current();
    unsigned long handle = 0;
    int code = stub.CardApplicationNotifyRegister("", handle);
    if (code != API_OK)
        return code;
    std::string path;
    NotifyEvent event{};
    int waited = stub.CardApplicationNotify(handle, kNotifyTimeout, path, event);
    int unregistered = stub.CardApplicationNotifyUnregister(handle);
    return waited != API_OK && waited != API_MORE_EVENTS ? waited : unregistered;
}

int connectRound(const std::string &path)
{
    ClientStub &stub = ClientStub::current();
    unsigned long handle = 0;
    int code = stub.CardApplicationConnect(path, false, handle);
    if (code != API_OK)
        return code;
    return stub.CardApplicationDisconnect(handle);
}

int notServed()
{
    ClientStub::ServiceNameList names;
    return ClientStub::current().CardApplicationServiceList(0xFFFFFFFFul, names);
}

#endif

// ---- client process ----------------------------------------------------------

struct Tally {
    std::mutex mutex;
    std::map<std::pair<int, int>, long> codes; // (op, code) -> count
    long faults = 0;
    long longestMs = 0;
    std::string firstFault;

    void add(Op op, int code, long ms)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++codes[{op, code}];
        longestMs = std::max(longestMs, ms);
        std::string fault;
        if (!allowed(op, code))
            fault = std::string(kOpNames[op]) + " returned " + std::to_string(code);
        else if (ms > callBudgetMs())
            fault = std::string(kOpNames[op]) + " took " + std::to_string(ms) + " ms";
        if (!fault.empty()) {
            if (!faults++)
                firstFault = fault;
        }
    }
};

template <class F> int timed(Tally &tally, Op op, F f)
{
    const Clock::time_point start = Clock::now();
    const int code = f();
    const long ms =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    tally.add(op, code, ms);
    return code;
}

void callAtRandom(Tally &tally, std::mt19937 &random, std::vector<std::string> &known, bool &needInit)
{
    if (needInit) {
        if (timed(tally, OpInitialize, initialize) != API_COMMUNICATION_FAILURE)
            needInit = false;
        return;
    }
    const unsigned pick = random() % 100;
    int code;
    if (pick < 3) {
        code = timed(tally, OpTerminate, terminate);
        needInit = true;
    } else if (pick < 6) {
        code = timed(tally, OpInitialize, initialize);
    } else if (pick < 30) {
        std::vector<std::string> found;
        code = timed(tally, OpPath, [&] { return paths(found); });
        if (code == API_OK)
            known = found;
    } else if (pick < 50) {
        code = timed(tally, OpNotify, notifyRound);
    } else if (pick < 75) {
        if (known.empty())
            return;
        const std::string path = known[random() % known.size()];
        code = timed(tally, OpConnect, [&] { return connectRound(path); });
    } else {
        code = timed(tally, OpNotServed, notServed);
    }
    if (code == API_NOT_INITIALIZED)
        needInit = true;
}

// Zombies among this process's children: the library waits for every
// process it starts, so there must be none.
int zombieChildren()
{
    int zombies = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *t = tasks ? readdir(tasks) : nullptr) {
        if (t->d_name[0] == '.')
            continue;
        std::ifstream children(std::string("/proc/self/task/") + t->d_name + "/children");
        for (long pid; children >> pid;) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string pidText, name, state;
            stat >> pidText >> name >> state;
            zombies += state == "Z";
        }
    }
    if (tasks)
        closedir(tasks);
    return zombies;
}

int report(Tally &tally, const char *who)
{
    std::ostringstream line;
    line << who << " " << getpid() << ":";
    for (const auto &entry : tally.codes)
        line << " " << kOpNames[entry.first.first] << "=" << entry.first.second << "x" << entry.second;
    line << " longest " << tally.longestMs << " ms";
    if (int z = zombieChildren()) {
        line << " ZOMBIES " << z;
        ++tally.faults;
    }
    if (tally.faults)
        line << " FAULTS " << tally.faults << " (first: " << tally.firstFault << ")";
    std::printf("%s\n", line.str().c_str());
    std::fflush(stdout);
    return tally.faults ? 3 : 0;
}

int runClient(int threads, double seconds)
{
    Tally tally;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&tally, end, t] {
            std::mt19937 random(static_cast<unsigned>(getpid()) * 131u + static_cast<unsigned>(t));
            std::vector<std::string> known;
            // The process's first call is Initialize, which starts the
            // service when none runs; later threads join in.
            bool needInit = t == 0;
            while (Clock::now() < end)
                callAtRandom(tally, random, known, needInit);
        });
    }
    for (std::thread &t : running)
        t.join();
    return report(tally, "client");
}

// One round of every call, in order, from a process that then ends: the
// driver's baseline and closing probe.
int runOnce()
{
    Tally tally;
    std::vector<std::string> found;
    timed(tally, OpInitialize, initialize);
    timed(tally, OpPath, [&] { return paths(found); });
    timed(tally, OpNotify, notifyRound);
    for (const std::string &path : found)
        timed(tally, OpConnect, [&] { return connectRound(path); });
    timed(tally, OpNotServed, notServed);
    timed(tally, OpTerminate, terminate);
    return report(tally, "once");
}

// ---- driver ------------------------------------------------------------------

std::string g_runtime;

bool isServiceOfRun(long pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    char exe[4096];
    ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0)
        return false;
    exe[n] = '\0';
    std::string program(exe);
    if (program.size() < 8 || program.compare(program.size() - 8, 8, "/cardhub") != 0)
        return false;
    std::ifstream stat(base + "/stat");
    std::string pidText, name, state;
    stat >> pidText >> name >> state;
    if (state == "Z")
        return false;
    std::ifstream in(base + "/environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');)
        if (entry == "XDG_RUNTIME_DIR=" + g_runtime)
            return true;
    return false;
}

// The inode of the socket that listens in the run's runtime directory, 0
// when none does.
unsigned long listenerInode()
{
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, path;
        unsigned long inode = 0;
        fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
        if (flags == "00010000" && path.compare(0, g_runtime.size() + 1, g_runtime + "/") == 0)
            return inode;
    }
    return 0;
}

bool holdsSocket(long pid, unsigned long inode)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    DIR *fds = opendir(dir.c_str());
    while (dirent *e = fds && !found ? readdir(fds) : nullptr) {
        char target[256];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        found = n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted;
    }
    if (fds)
        closedir(fds);
    return found;
}

// The service of the run: the cardhub that holds the listening socket. The
// starters that clients run also are cardhub processes of the run, but
// they hold no listener (or hand it over and end at once).
long servicePid()
{
    const unsigned long inode = listenerInode();
    if (!inode)
        return 0;
    long found = 0;
    DIR *proc = opendir("/proc");
    while (dirent *e = proc ? readdir(proc) : nullptr) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end == '\0' && pid > 0 && pid != getpid() && isServiceOfRun(pid) && holdsSocket(pid, inode))
            found = pid;
    }
    if (proc)
        closedir(proc);
    return found;
}

int cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

// The longest of three starts of the service program beside the running
// service (each ends at once, finding it there), in milliseconds.
long serviceStartMs(long service)
{
    char exe[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(service) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0)
        return 0;
    exe[n] = '\0';
    long longest = 0;
    for (int i = 0; i < 3; ++i) {
        const Clock::time_point start = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execl(exe, exe, static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid < 0)
            return longest;
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        longest = std::max(
            longest,
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    }
    return longest;
}

int descriptorCount(long pid)
{
    int n = 0;
    DIR *fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (dirent *e = fds ? readdir(fds) : nullptr)
        n += e->d_name[0] != '.';
    if (fds)
        closedir(fds);
    return n;
}

bool hasChildren(long pid)
{
    DIR *tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    bool any = false;
    while (dirent *t = tasks ? readdir(tasks) : nullptr) {
        if (t->d_name[0] == '.')
            continue;
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + t->d_name + "/children");
        long child;
        if (children >> child)
            any = true;
    }
    if (tasks)
        closedir(tasks);
    return any;
}

struct Driver {
    std::string self;
    int threads = 8;
    std::map<pid_t, bool> clients; // pid -> killed by the driver
    std::set<pid_t> terminated;    // services stopped with SIGTERM
    int faults = 0;
    long started = 0, killed = 0, stops = 0, serviceExits = 0;

    void fault(const std::string &what)
    {
        std::printf("soak: FAULT %s\n", what.c_str());
        std::fflush(stdout);
        ++faults;
    }

    pid_t start(const std::vector<std::string> &args)
    {
        std::vector<char *> argv;
        argv.push_back(&self[0]);
        std::vector<std::string> copy(args);
        for (std::string &a : copy)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execv(self.c_str(), argv.data());
            _exit(127);
        }
        return pid;
    }

    void startClient(std::mt19937 &random)
    {
        const double seconds = 1.0 + static_cast<double>(random() % 4000) / 1000.0;
        pid_t pid = start({"client", std::to_string(threads), std::to_string(seconds)});
        if (pid > 0) {
            clients[pid] = false;
            ++started;
        }
    }

    // Reaps whatever has ended: clients, and adopted service processes.
    void reap(bool block)
    {
        for (;;) {
            int status = 0;
            pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
            if (pid <= 0)
                return;
            auto client = clients.find(pid);
            if (client != clients.end()) {
                const bool byUs = client->second;
                clients.erase(client);
                const bool fine = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                                  (byUs && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
                if (!fine)
                    fault("client " + std::to_string(pid) + " ended with status " + std::to_string(status));
            } else if (terminated.count(pid)) {
                ++serviceExits;
                terminated.erase(pid);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    fault("service " + std::to_string(pid) + " stopped with status " + std::to_string(status));
            } else if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) {
                // Adopted: a service, or the starter of a killed client.
                // Nothing here signals them, so a signal is a crash. The
                // leak checker's tracer of a client killed while it exits
                // ends by SIGKILL (its parent-death signal) and lands here
                // too: that one is no fault.
                fault("process " + std::to_string(pid) + " ended by signal " + std::to_string(WTERMSIG(status)));
            }
            if (block)
                return;
        }
    }

    // Stops the service with SIGTERM; reap sees it end.
    void stopService(long pid)
    {
        terminated.insert(static_cast<pid_t>(pid));
        kill(static_cast<pid_t>(pid), SIGTERM);
        ++stops;
    }

    // A probe process that runs one round of every call and ends.
    void once()
    {
        pid_t pid = start({"once"});
        if (pid > 0) {
            clients[pid] = false;
            for (int i = 0; i < 3000 && clients.count(pid); ++i) {
                reap(false);
                usleep(10000);
            }
            if (clients.count(pid)) {
                fault("probe did not end");
                qvtest::printStacksOf(pid);
            }
        }
    }

    // Waits until the service's descriptor count is at most baseline.
    int settle(long pid, int baseline)
    {
        int now = descriptorCount(pid);
        for (int i = 0; i < 1000 && now > baseline; ++i) {
            reap(false);
            usleep(10000);
            now = descriptorCount(pid);
        }
        return now;
    }
};

void writeConfig(const std::string &dir, bool rig)
{
    const std::string conf = dir + "/apps/Tarvo/Veldmark/conf";
    std::string command = "mkdir -p '" + conf + "' '" + dir + "/temp'";
    if (std::system(command.c_str()) != 0)
        std::exit(2);
    std::ofstream(conf + "/Quorvane.conf")
        << "IFD\n{\n  Provider\n  {\n    " << (rig ? "pcscplug" : "fake_reader_provider")
        << " \"\"\n  }\n  ProviderMonitoringInterval 1\n}\nISO24727C\n{\n  WaitTimeForServer " << kWaitTime << "\n}\n";
    setenv("APPDATA", (dir + "/apps").c_str(), 1);
    setenv("TEMP", (dir + "/temp").c_str(), 1);
}

// Every process of the run writes its sanitizer reports into the run's
// folder: the service's standard streams go to the null device.
void reportsToFiles(const std::string &dir)
{
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char *old = std::getenv(name);
        std::string value = old ? std::string(old) + ":" : std::string();
        value += "log_path=" + dir + "/sanitizer";
        setenv(name, value.c_str(), 1);
    }
}

int reportFiles(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (std::strncmp(e->d_name, "sanitizer", 9) != 0)
            continue;
        ++n;
        std::ifstream in(dir + "/" + e->d_name);
        std::printf("soak: sanitizer report %s:\n%s\n", e->d_name,
                    std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    }
    if (d)
        closedir(d);
    return n;
}

int runDriver(int processes, int threads, double seconds, bool rig)
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char pattern[] = "/tmp/qv-hubsoak-XXXXXX";
    if (!mkdtemp(pattern))
        return 2;
    const std::string dir = pattern;
    g_runtime = dir + "/run";
    mkdir(g_runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", g_runtime.c_str(), 1);
    writeConfig(dir, rig);
    reportsToFiles(dir);

    Driver d;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 2;
    d.self.assign(exe, static_cast<std::size_t>(n));
    d.threads = threads;
    std::mt19937 random(static_cast<unsigned>(getpid()));

    // Baseline: the service after one client has done every call and ended.
    d.once();
    long service = servicePid();
    if (!service) {
        d.fault("the first Initialize started no service");
        return 1;
    }
    usleep(300000);
    const int baseline = d.settle(service, descriptorCount(service));
    std::printf("soak: service %ld, baseline %d descriptors\n", service, baseline);
    const long startMs = serviceStartMs(service);
    const long budget = kCallBudgetMs + (startMs * processes * threads + cpus() - 1) / cpus();
    setenv(kBudgetVariable, std::to_string(budget).c_str(), 1);
    std::printf("soak: a second service start takes %ld ms on %d processors: call budget %ld ms\n", startMs, cpus(),
                budget);

    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    Clock::time_point nextStop = Clock::now() + std::chrono::seconds(3);
    for (int i = 0; i < processes; ++i)
        d.startClient(random);
    while (Clock::now() < end) {
        usleep(50000 + random() % 150000);
        d.reap(false);
        if (random() % 6 == 0 && !d.clients.empty()) {
            auto victim = std::next(d.clients.begin(), static_cast<long>(random() % d.clients.size()));
            if (!victim->second) {
                victim->second = true;
                kill(victim->first, SIGKILL);
                ++d.killed;
            }
        }
        if (Clock::now() >= nextStop) {
            if (long pid = servicePid())
                d.stopService(pid);
            nextStop = Clock::now() + std::chrono::milliseconds(2000 + random() % 3000);
        }
        while (static_cast<int>(d.clients.size()) < processes)
            d.startClient(random);
    }

    // The clients end by themselves within their time and budgets.
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(5000 + callBudgetMs());
    while (!d.clients.empty() && Clock::now() < limit) {
        d.reap(false);
        usleep(20000);
    }
    for (auto &c : d.clients) {
        d.fault("client " + std::to_string(c.first) + " still runs after its time");
        qvtest::printStacksOf(c.first);
        kill(c.first, SIGKILL);
    }
    while (!d.clients.empty())
        d.reap(true);

    // Once they are all gone, a last probe reaches the service (starting it
    // when the last stop left none) and ends; then its descriptors are back.
    d.once();
    service = servicePid();
    if (!service) {
        d.fault("no service after the last probe");
    } else {
        const int now = d.settle(service, baseline);
        std::printf("soak: service %ld, %d descriptors after the clients, baseline %d\n", service, now, baseline);
        if (now > baseline)
            d.fault("the service holds " + std::to_string(now - baseline) + " descriptors more than its baseline");
        if (hasChildren(service))
            d.fault("the service has child processes");
        d.stopService(service);
    }
    for (int i = 0; i < 1000 && !d.terminated.empty(); ++i) {
        d.reap(false);
        usleep(10000);
    }
    if (!d.terminated.empty()) {
        d.fault(std::to_string(d.terminated.size()) + " stopped services did not end");
        for (pid_t pid : d.terminated)
            qvtest::printStacksOf(pid);
    }
    // Whatever else was adopted has ended by now.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (reportFiles(dir))
        d.fault("sanitizer reports");
    std::printf("soak: %d processes x %d threads for %.0f s: %ld clients started, %ld killed, %ld service stops "
                "(%ld exits seen), %d faults\n",
                processes, threads, seconds, d.started, d.killed, d.stops, d.serviceExits, d.faults);
    std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) {
    }
    return d.faults ? 1 : 0;
}

int runLong(int threads, double seconds, bool rig)
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char pattern[] = "/tmp/qv-hubsoak-XXXXXX";
    if (!mkdtemp(pattern))
        return 2;
    const std::string dir = pattern;
    g_runtime = dir + "/run";
    mkdir(g_runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", g_runtime.c_str(), 1);
    writeConfig(dir, rig);
    reportsToFiles(dir);

    Tally tally;
    std::atomic<long> calls{0};
    std::atomic<long> lost{0};
    int started = API_COMMUNICATION_FAILURE;
    std::thread([&] { started = timed(tally, OpInitialize, initialize); }).join();
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(getpid()) * 131u + static_cast<unsigned>(t));
            std::vector<std::string> known;
            while (Clock::now() < end) {
                const unsigned pick = random() % 100;
                int code;
                if (pick < 30) {
                    std::vector<std::string> found;
                    code = timed(tally, OpPath, [&] { return paths(found); });
                    if (code == API_OK)
                        known = found;
                } else if (pick < 45) {
                    code = timed(tally, OpNotify, notifyRound);
                } else if (pick < 70 && !known.empty()) {
                    const std::string path = known[random() % known.size()];
                    code = timed(tally, OpConnect, [&] { return connectRound(path); });
                } else {
                    code = timed(tally, OpNotServed, notServed);
                }
                ++calls;
                lost += code == API_COMMUNICATION_FAILURE || code == API_NOT_INITIALIZED;
            }
        });
    }
    for (std::thread &t : running)
        t.join();
    int status = report(tally, "long");
    if (started != API_OK && started != API_ALREADY_INITIALIZED) {
        std::printf("soak: Initialize returned %d\n", started);
        status = 1;
    }
    if (lost.load()) {
        std::printf("soak: %ld of %ld calls on long-lived connections were not answered\n", lost.load(), calls.load());
        status = 1;
    }
    if (long service = servicePid()) {
        kill(static_cast<pid_t>(service), SIGTERM);
        int exitStatus = -1;
        for (int i = 0; i < 1000; ++i) {
            int raw = 0;
            if (waitpid(static_cast<pid_t>(service), &raw, WNOHANG) == service) {
                exitStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            usleep(10000);
        }
        if (exitStatus != 0) {
            std::printf("soak: the service ended with %d\n", exitStatus);
            status = 1;
        }
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (reportFiles(dir))
        status = 1;
    std::printf("soak: long run, %d threads for %.0f s: %ld calls, %s\n", threads, seconds, calls.load(),
                status ? "FAILED" : "ok");
    std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) {
    }
    return status ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "client" && argc == 4)
        return runClient(std::atoi(argv[2]), std::atof(argv[3]));
    if (mode == "once")
        return runOnce();
    if (mode == "drive" && (argc == 5 || argc == 6))
        return runDriver(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]),
                         argc == 6 && std::string(argv[5]) == "rig");
    if (mode == "long" && (argc == 4 || argc == 5))
        return runLong(std::atoi(argv[2]), std::atof(argv[3]), argc == 5 && std::string(argv[4]) == "rig");
    std::fprintf(stderr, "usage: %s drive PROCESSES THREADS SECONDS [rig] | long THREADS SECONDS [rig]\n", argv[0]);
    return 2;
}
