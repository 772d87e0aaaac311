#ifndef ISO24727_SERVICE_TESTS_HUBRIGSUPPORT_H
#define ISO24727_SERVICE_TESTS_HUBRIGSUPPORT_H

// The real cardhub on the card rig with clients in processes of their own:
// a library directory of the test's own (a copy of libqvcfgl.so, whose
// place is the service's library directory, with the reader provider and
// the chosen plug-ins and their descriptors), the service started from it
// in a runtime directory of its own, and client processes (RigClient.cpp)
// that make one call per line.

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "qvtest/CopyFile.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"

namespace hubrig
{

inline const qvtest::Environment &g_environment = qvtest::environment();
const std::string kSlot = "\\\\localhost\\" + qvtest::rigReaderName(0) + "\\1";

inline qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

inline std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// A client process over the pipe of the service's runtime directory.
class Client
{
public:
    explicit Client(const std::string &runtime)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            execl(RIG_CLIENT, RIG_CLIENT, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client()
    {
        if (pid_ > 0)
            stop();
    }
    // Sends one call without waiting for its answer.
    void send(const std::vector<std::string> &fields)
    {
        std::string line;
        for (const auto &field : fields)
            line += (line.empty() ? "" : "\t") + field;
        line += "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            ADD_FAILURE() << "client gone";
    }
    // The answer's fields; {"timeout"} when none came within ms.
    std::vector<std::string> answer(int ms = 60000)
    {
        const auto deadline = hosttest::Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                const std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return split(line);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - hosttest::Clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {"timeout"};
            char chunk[4096];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0)
                return {"ended"};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::vector<std::string> call(const std::vector<std::string> &fields, int ms = 60000)
    {
        send(fields);
        return answer(ms);
    }
    // The code of a call's answer, -1 for none.
    int code(const std::vector<std::string> &fields, int ms = 60000)
    {
        const auto got = call(fields, ms);
        return got.empty() || got[0].empty() || !std::isdigit(static_cast<unsigned char>(got[0][0]))
                   ? -1
                   : std::stoi(got[0]);
    }
    // Ends the process: quit, then its exit status.
    int stop()
    {
        send({"quit"});
        close(to_);
        int status = hosttest::waitExit(pid_, 30000);
        if (status < 0) {
            kill(pid_, SIGKILL);
            status = hosttest::waitExit(pid_);
        }
        close(from_);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

// The service with its own library directory. Sanitizer reports of the
// service go to files beside it.
class Hub
{
public:
    Hub() : service_(CARDHUB_PROGRAM) {}
    ~Hub()
    {
        if (service_.pid() > 0)
            service_.stop(SIGKILL);
    }
    void addPlugin(const std::string &from, const std::string &name, const std::string &type)
    {
        copy(from + "/" + name + ".so");
        std::ofstream(lib_.path() + "/" + name + ".plugin")
            << "<qvplugin type=\"" << type << "\" file_name=\"" << name
            << "\" entry_point=\"QueryPlugin\" config_file=\"" << name << ".conf\"/>\n";
    }
    void copy(const std::string &file)
    {
        const std::string target = lib_.path() + "/" + boost::filesystem::path(file).filename().string();
        qvtest::copyFile(file, target);
        chmod(target.c_str(), 0700);
    }
    // Starts the service; true when it serves.
    bool start()
    {
        copy(std::string(LIBRARY_DIR) + "/libqvcfgl.so");
        copy(std::string(LIBRARY_DIR) + "/pcscplug.so");
        const std::string reports = reports_.path() + "/report";
        const auto started = service_.start({}, -1, [&] {
            setenv("LD_LIBRARY_PATH", lib_.path().c_str(), 1);
            for (const char *name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
                const char *old = std::getenv(name);
                setenv(name, ((old && *old ? std::string(old) + ":" : std::string()) + "log_path=" + reports).c_str(),
                       1);
            }
        });
        EXPECT_EQ(started.status, 0) << started.errors;
        return started.status == 0 && service_.pid() > 0;
    }
    // Stops the service with SIGTERM; its exit status.
    int stop() { return service_.stop(); }
    long pid() const { return service_.pid(); }
    std::unique_ptr<Client> client() const { return std::make_unique<Client>(service_.runtime.path()); }
    // The sanitizer reports the service wrote.
    std::string reports() const
    {
        std::string all;
        for (boost::filesystem::directory_iterator it(reports_.path()), end; it != end; ++it)
            all += hosttest::readText(it->path().string());
        return all;
    }

private:
    qvtest::TempDir lib_, reports_;
    hosttest::Service service_;
};

inline void configure(const std::string &name, const std::string &text)
{
    std::ofstream(g_environment.userConfigDir() + "/" + name + ".conf", std::ios::trunc) << text;
}

// The answer lines of the simulator's APDU log (hexadecimal, status last).
inline std::vector<std::string> rigLoggedAnswers(int reader)
{
    const char *dir = std::getenv("QV_RIG_DIR");
    const char *tmp = std::getenv("TMPDIR");
    const std::string base =
        dir && *dir ? dir : std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-rig-" + std::to_string(getuid());
    std::ifstream in(base + "/apdu-" + std::to_string(reader) + ".log");
    std::vector<std::string> answers;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("< ", 0) == 0)
            answers.push_back(line.substr(2));
    return answers;
}

inline std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
}

inline std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text;
}

// Where a secret shows in the log: its hexadecimal forms (both cases, with
// and without spaces) and, when `raw`, its bytes as one whole word.
inline std::vector<std::string> leaks(const std::string &log, const std::string &secret, bool raw)
{
    std::vector<std::string> found;
    std::string hex, spaced;
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned char c : secret) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
        spaced += (spaced.empty() ? "" : " ") + std::string{digits[c >> 4], digits[c & 15]};
    }
    for (const std::string &form : {hex, lower(hex), spaced, lower(spaced)})
        if (log.find(form) != std::string::npos)
            found.push_back(form);
    if (raw) {
        for (auto at = log.find(secret); at != std::string::npos; at = log.find(secret, at + 1)) {
            const bool before = at > 0 && std::isalnum(static_cast<unsigned char>(log[at - 1]));
            const auto end = at + secret.size();
            const bool after = end < log.size() && std::isalnum(static_cast<unsigned char>(log[end]));
            if (!before && !after) {
                found.push_back(secret);
                break;
            }
        }
    }
    return found;
}

} // namespace hubrig

#endif
