#ifndef IFD_TESTS_READER_READERTESTSUPPORT_H
#define IFD_TESTS_READER_READERTESTSUPPORT_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/TestEnvironment.h"
#include "FakeControl.h"
#include "ifd/IFDContext.h"
#include "qv/platform/DynamicLibrary.h"

namespace readertest
{

// The fake provider as the test sees it: the same library the reader layer
// loads (dlopen hands out the one already loaded), so both share its state.
class Fake
{
public:
    explicit Fake(const std::string &path = FAKE_PROVIDER_PATH)
    {
        std::string error;
        int code = 0;
        if (!m_library.load(path, error, code))
            throw std::runtime_error("cannot load " + path + ": " + error);
        auto control = reinterpret_cast<FakeControlFunction>(m_library.symbol("FakeProviderControl"));
        if (!control)
            throw std::runtime_error("no FakeProviderControl in " + path);
        m_control = control();
        m_control->reset();
    }
    fake::IControl *operator->() const { return m_control; }

private:
    qv::platform::DynamicLibrary m_library;
    fake::IControl *m_control = nullptr;
};

// Writes Quorvane.conf into the test's user configuration folder.
inline void writeConfig(const std::string &text)
{
    std::ofstream(qvtest::environment().userConfigDir() + "/Quorvane.conf", std::ios::trunc) << text;
}

inline void removeConfig()
{
    std::remove((qvtest::environment().userConfigDir() + "/Quorvane.conf").c_str());
}

// Waits until pred holds or the time is up; true when it held.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Records what it hears as lines: "+name", "-name" for readers,
// "name#slot=state" for slot events.
class Recorder : public ifd::event::ITerminalRegistryListener, public ifd::event::ITerminalEventListener
{
public:
    // A hook runs before its line is recorded (also when it throws): a test
    // that saw the line knows the hook is done with what it touched.
    void terminalArrived(const boost::shared_ptr<ifd::ITerminal> &terminal) override
    {
        const AddOnExit record{*this, "+" + terminal->getProperty("friendly.name")};
        if (onArrival)
            onArrival(terminal);
    }
    void terminalGone(const boost::shared_ptr<ifd::ITerminal> &terminal) override
    {
        const AddOnExit record{*this, "-" + terminal->getProperty("friendly.name")};
        if (onGone)
            onGone(terminal);
    }
    void slotStateChanged(const ifd::event::SlotEvent &event) override
    {
        add(event.terminal->getProperty("friendly.name") + "#" + std::to_string(event.slot) + "=" +
            std::to_string(event.state));
        if (throwing)
            throw std::runtime_error("listener fails");
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }
    std::size_t countOf(const std::string &line) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return static_cast<std::size_t>(std::count(m_lines.begin(), m_lines.end(), line));
    }
    bool waitFor(const std::string &line, std::size_t times = 1,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const
    {
        return eventually([&] { return countOf(line) >= times; }, limit);
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.clear();
    }

    bool throwing = false;
    std::function<void(const boost::shared_ptr<ifd::ITerminal> &)> onArrival;
    std::function<void(const boost::shared_ptr<ifd::ITerminal> &)> onGone;

private:
    struct AddOnExit {
        Recorder &recorder;
        std::string line;
        ~AddOnExit() { recorder.add(line); }
    };
    void add(const std::string &line)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(line);
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace readertest

#endif
