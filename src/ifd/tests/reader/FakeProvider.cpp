// A reader provider of the test tree, for what the virtual readers of the
// rig cannot show: several slots, reader attributes, a PIN pad, readers
// that vanish while a state query waits, a service that comes and goes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "FakeControl.h"
#include "ifd/IFDException.h"
#include "ifd/plugin/IPollable.h"
#include "ifd/plugin/ITerminalFactory.h"

namespace
{

using namespace ifd::plugin;

struct Reader {
    unsigned slots = 1;
    bool pollable = true;
    bool concurrent = true;
    bool plugged = true;
    bool failCancel = false;
    // The code of the reader's refusal of its cards; 0 takes them.
    long refusal = 0;
    // Resets of the card by another program; a channel opened (or
    // reconnected) before the latest one answers each transaction with the
    // reset until it reconnects, as pcsc-lite's handles do.
    unsigned resets = 0;
    bool resetAtBegin = false;
    long resetCode = 0;
    unsigned stateDelayMs = 0;
    bool connectsHeld = false;
    bool beginsHeld = false;
    fake::Unplug unplugMode = fake::Unplug::ByException;
    std::map<std::string, std::string> properties;
    std::vector<unsigned long> state;
    std::vector<std::string> atrs;
};

// Everything the provider knows, shared by its objects and the control.
struct World {
    std::mutex mutex;
    std::condition_variable changed;
    std::string type = "Fake";
    bool serviceUp = true;
    bool resetOnBegin = false;
    std::map<std::string, std::shared_ptr<Reader>> readers;
    std::vector<std::string> order;
    std::map<std::string, bool> failCreate;
    std::map<std::string, long> counters;

    void bump(const std::string &name) { ++counters[name]; }
};

// Never destroyed: in a process that calls exit, a thread may still drop
// the last terminal (whose destructor counts here) while the static
// destructors run.
World &world()
{
    static World *w = new World;
    return *w;
}

class Channel : public IConnectionChannel
{
public:
    Channel(unsigned slot, const std::string &atr, std::shared_ptr<Reader> reader, unsigned resets)
        : m_slot(slot), m_reader(std::move(reader)),
          m_atr(reinterpret_cast<const unsigned char *>(atr.data()), atr.size()), m_resets(resets)
    {
    }
    ~Channel() override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().bump("destroy.channel");
    }
    void close(ifd::DispositionAction) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().bump("close");
    }
    void reconnect(ifd::DispositionAction, bool) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        m_resets = m_reader->resets;
    }
    void limitWaits(unsigned milliseconds, bool mayEnd) override
    {
        m_limitMs = milliseconds;
        m_mayEnd = mayEnd;
    }
    void beginTransaction() override
    {
        std::unique_lock<std::mutex> guard(world().mutex);
        if (m_limitMs > 0)
            world().bump(m_mayEnd ? "limit.mayEnd" : "limit.keep");
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_limitMs);
        while (m_reader->beginsHeld) {
            if (m_limitMs == 0) {
                world().changed.wait(guard);
            } else if (world().changed.wait_until(guard, until) == std::cv_status::timeout && m_reader->beginsHeld) {
                BOOST_THROW_EXCEPTION(ifd::IFDException("held by another program")
                                      << ifd::tag_errno(static_cast<long>(0x8010000B)));
            }
        }
        if (world().resetOnBegin) {
            world().resetOnBegin = false;
            BOOST_THROW_EXCEPTION(CardResetException());
        }
        if (m_reader->resetAtBegin) {
            m_reader->resetAtBegin = false;
            ++m_reader->resets;
        }
        if (m_resets != m_reader->resets) {
            world().bump("reset answered");
            BOOST_THROW_EXCEPTION(CardResetException() << ifd::tag_errno(m_reader->resetCode));
        }
        if (m_reader->refusal)
            BOOST_THROW_EXCEPTION(ifd::IFDException("card refused") << ifd::tag_errno(m_reader->refusal));
        world().bump("begin");
    }
    void endTransaction() override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().bump("end");
    }
    const qv::ATR &getATR() override { return m_atr; }
    std::string getProtocol() override { return "T=1"; }
    unsigned getSlotNumber() override { return m_slot; }
    std::vector<ResultEntry> transmit(const std::vector<CommandEntry> &commands) override
    {
        std::vector<ResultEntry> results;
        for (const auto &command : commands)
            results.emplace_back(transmit(command.first, command.second), nullptr);
        return results;
    }
    boost::shared_ptr<qv::ResponseAPDU> transmit(const qv::CommandAPDU &, bool) override
    {
        {
            std::lock_guard<std::mutex> guard(world().mutex);
            world().bump("transmit");
        }
        const unsigned char ok[] = {0x90, 0x00};
        return boost::make_shared<qv::ResponseAPDU>(sizeof ok, ok);
    }

private:
    unsigned m_slot;
    std::shared_ptr<Reader> m_reader;
    qv::ATR m_atr;
    unsigned m_resets;
    // The calling thread's limit, as the reader layer passes it just before
    // each call that may wait.
    std::atomic<unsigned> m_limitMs{0};
    std::atomic<bool> m_mayEnd{true};
};

class Terminal : public ITerminal
{
public:
    Terminal(const std::string &name, std::shared_ptr<Reader> reader) : m_name(name), m_reader(std::move(reader))
    {
        m_properties = m_reader->properties;
        m_properties["friendly.name"] = name;
    }
    ~Terminal() override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().bump("destroy.terminal");
    }
    void cancel() override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        // Every wait of this terminal ends, as a cancel of the terminal's
        // service context does.
        ++m_cancels;
        world().changed.notify_all();
        if (m_reader->failCancel)
            BOOST_THROW_EXCEPTION(ifd::IFDException("cancel failed"));
    }
    IConnectionChannel *openChannel(unsigned slot, bool, bool) override
    {
        std::string atr;
        unsigned resets = 0;
        {
            std::unique_lock<std::mutex> guard(world().mutex);
            if (m_reader->connectsHeld) {
                world().bump("held");
                world().changed.wait(guard, [this] { return !m_reader->connectsHeld; });
            }
            resets = m_reader->resets;
            if (m_reader->refusal) {
                world().bump("refused");
                BOOST_THROW_EXCEPTION(ifd::IFDException("card refused") << ifd::tag_errno(m_reader->refusal));
            }
            atr = m_reader->atrs.at(slot - 1);
        }
        return new Channel(slot, atr, m_reader, resets);
    }
    const std::string &getProperty(IConnectionChannel *, const std::string &key) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        auto found = m_properties.find(key);
        return found == m_properties.end() ? m_empty : found->second;
    }
    const std::map<std::string, std::string> &getProperties(IConnectionChannel *) const override
    {
        return m_properties;
    }
    unsigned getSlotCount() override { return m_reader->slots; }
    unsigned long getState(unsigned slot, unsigned long current, bool cancellable) const override
    {
        if (cancellable) {
            unsigned delay = 0;
            {
                std::lock_guard<std::mutex> guard(world().mutex);
                delay = m_reader->stateDelayMs;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        std::unique_lock<std::mutex> guard(world().mutex);
        world().bump("getState");
        if (slot < 1 || slot > m_reader->slots)
            BOOST_THROW_EXCEPTION(ifd::IFDException("invalid slot id") << ifd::tag_errno(0x80100005L));
        if (!cancellable)
            return m_reader->state[slot - 1];
        const unsigned long cancels = m_cancels;
        for (;;) {
            if (m_cancels != cancels)
                throw CanceledException();
            if (!m_reader->plugged) {
                if (m_reader->unplugMode == fake::Unplug::ByException)
                    throw CanceledException();
                // What pcsc-lite answers, at once, for a reader it lost.
                return 0x0004 | 0x0002;
            }
            const unsigned long now = m_reader->state[slot - 1];
            if ((now & ~0xFUL) != (current & ~0xFUL))
                return now | 0x0002;
            if (!isPollable())
                return now;
            world().changed.wait(guard);
        }
    }
    bool allowsConcurrentChannels() override { return m_reader->concurrent; }

protected:
    virtual bool isPollable() const { return false; }

private:
    std::string m_name;
    std::shared_ptr<Reader> m_reader;
    std::map<std::string, std::string> m_properties;
    std::string m_empty;
    unsigned long m_cancels = 0;
};

class PollableTerminal : public Terminal, public IPollable
{
public:
    using Terminal::Terminal;

protected:
    bool isPollable() const override { return true; }
};

class Factory : public ITerminalFactory
{
public:
    ITerminal *createTerminal(const std::string &name) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        auto reader = world().readers.find(name);
        if (reader == world().readers.end() || world().failCreate[name])
            BOOST_THROW_EXCEPTION(ifd::IFDException("no such reader"));
        world().bump("create.terminal");
        if (reader->second->pollable)
            return new PollableTerminal(name, reader->second);
        return new Terminal(name, reader->second);
    }
    const std::string &getType() override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        m_type = world().type;
        return m_type;
    }
    std::vector<std::string> listTerminalNames() const override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        if (!world().serviceUp)
            throw NoServiceException();
        std::vector<std::string> names;
        for (const auto &name : world().order)
            if (world().readers[name]->plugged)
                names.push_back(name);
        return names;
    }
    void initialize() override {}
    void activate() override
    {
        // A provider slow to come up, in a service the test starts (and so
        // cannot reach through the control): its first activation takes
        // this many milliseconds.
        static std::atomic<bool> first{true};
        if (first.exchange(false)) {
            const char *text = std::getenv("FAKE_PROVIDER_FIRST_ACTIVATION_MS");
            if (text)
                std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(text, nullptr, 10)));
        }
        std::unique_lock<std::mutex> guard(world().mutex);
        world().bump("activate");
        while (!world().serviceUp && !m_cancel)
            world().changed.wait(guard);
        m_cancel = false;
    }
    void suspend() override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().bump("suspend");
    }
    void finalize() override {}
    void cancel() override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        m_cancel = true;
        world().changed.notify_all();
    }

private:
    std::string m_type;
    bool m_cancel = false;
};

class Control : public fake::IControl
{
public:
    void reset() override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().type = "Fake";
        world().serviceUp = true;
        world().resetOnBegin = false;
        world().readers.clear();
        world().order.clear();
        world().failCreate.clear();
        world().counters.clear();
        world().changed.notify_all();
    }
    void setType(const std::string &type) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().type = type;
    }
    void addReader(const std::string &name, unsigned slots, bool pollable, bool concurrent) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        auto reader = std::make_shared<Reader>();
        reader->slots = slots;
        reader->pollable = pollable;
        reader->concurrent = concurrent;
        reader->state.assign(slots, 0x0010);
        reader->atrs.assign(slots, std::string("\x3B\x02\x14\x50", 4));
        world().readers[name] = reader;
        world().order.push_back(name);
        world().changed.notify_all();
    }
    void setProperty(const std::string &name, const std::string &key, const std::string &value) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().readers.at(name)->properties[key] = value;
    }
    void unplug(const std::string &name, fake::Unplug mode) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        auto &reader = world().readers.at(name);
        reader->plugged = false;
        reader->unplugMode = mode;
        world().changed.notify_all();
    }
    void setSlot(const std::string &name, unsigned slot, unsigned long bits) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        unsigned long &word = world().readers.at(name)->state.at(slot - 1);
        const unsigned long events = ((word >> 16) + 1) & 0xFFFF;
        word = (events << 16) | (bits & 0xFFFF);
        world().changed.notify_all();
    }
    void setServiceUp(bool up) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().serviceUp = up;
        world().changed.notify_all();
    }
    void failCreate(const std::string &name, bool fail) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().failCreate[name] = fail;
    }
    void failCancel(const std::string &name, bool fail) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().readers.at(name)->failCancel = fail;
    }
    void resetOnNextBegin() override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().resetOnBegin = true;
    }
    void resetCardAtNextBegin(const std::string &name, long code) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().readers.at(name)->resetAtBegin = true;
        world().readers.at(name)->resetCode = code;
    }
    long count(const std::string &counter) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        return world().counters[counter];
    }
    void setAtr(const std::string &name, unsigned slot, const std::string &atr) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().readers.at(name)->atrs.at(slot - 1) = atr;
    }
    void refuseCards(const std::string &name, bool refuse) override { refuseCardsWith(name, refuse ? 0x80100069L : 0); }
    void refuseCardsWith(const std::string &name, long code) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().readers.at(name)->refusal = code;
    }
    void delayStateReads(const std::string &name, unsigned milliseconds) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().readers.at(name)->stateDelayMs = milliseconds;
    }
    void holdConnects(const std::string &name, bool hold) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().readers.at(name)->connectsHeld = hold;
        world().changed.notify_all();
    }
    void holdBegins(const std::string &name, bool hold) override
    {
        std::lock_guard<std::mutex> guard(world().mutex);
        world().readers.at(name)->beginsHeld = hold;
        world().changed.notify_all();
    }
};

} // namespace

extern "C" {

__attribute__((visibility("default"))) ITerminalFactory *CreateFactory()
{
    return new Factory;
}

__attribute__((visibility("default"))) void DestroyObject(PluginBaseObject *object)
{
    delete object;
}

__attribute__((visibility("default"))) fake::IControl *FakeProviderControl()
{
    static Control control;
    return &control;
}
}
