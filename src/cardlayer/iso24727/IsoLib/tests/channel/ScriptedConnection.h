/*
 * In-process reader and connection with which a channel can be driven without hardware. A
 * ScriptedConnection builds its own FakeTerminal and hands it out through getTerminal(), so name
 * and property queries end in the map passed to NamedTerminal. A transmitted command is first
 * logged in `sent`, then the `fail` hook runs, and then the reply is looked up in `answers`. Tests
 * set and read the public fields directly, before and after the calls they drive.
 */
#ifndef ISOLIB_TESTS_CHANNEL_SCRIPTEDCONNECTION_H
#define ISOLIB_TESTS_CHANNEL_SCRIPTEDCONNECTION_H

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include "ifd/IConnectionChannel.h"
#include "ifd/IFDException.h"
#include "ifd/ITerminal.h"

namespace channeltest
{

// A reader's name and properties, and no listeners; the slots and the
// connections are the subclass's.
class NamedTerminal : public ifd::ITerminal
{
public:
    NamedTerminal(std::string name, std::map<std::string, std::string> properties)
        : m_name(std::move(name)), m_properties(std::move(properties))
    {
    }
    bool addTerminalEventListener(const boost::shared_ptr<ifd::event::ITerminalEventListener> &, bool) override
    {
        return false;
    }
    bool removeTerminalEventListener(const boost::shared_ptr<ifd::event::ITerminalEventListener> &) override
    {
        return false;
    }
    const std::string &getName() override { return m_name; }
    void closeChannels() override {}
    const std::string &getProperty(const std::string &key) override
    {
        auto found = m_properties.find(key);
        return found == m_properties.end() ? m_empty : found->second;
    }
    const std::map<std::string, std::string> &getProperties() override { return m_properties; }

private:
    std::string m_name;
    std::map<std::string, std::string> m_properties;
    // Returned by reference for an unlisted key, so it must live as long as the terminal; a
    // temporary would leave the caller with a dangling reference.
    const std::string m_empty;
};

// A reader as far as the channel asks it: name and properties.
class FakeTerminal : public NamedTerminal
{
public:
    explicit FakeTerminal(std::map<std::string, std::string> properties)
        : NamedTerminal("localhost\\Scripted", std::move(properties))
    {
    }
    unsigned int getSlotCount() override { return 1; }
    bool isCardPresent(unsigned int) override { return true; }
    std::vector<unsigned int> getSlots(bool) override { return {1}; }
    boost::shared_ptr<ifd::IConnectionChannel> connect(unsigned int, bool, bool) override { return nullptr; }
};

// Records every command with its control flag and answers from a table
// keyed by the command's hexadecimal text (90 00 when not listed). `fail`,
// when set, runs in place of the transmission and may throw.
class ScriptedConnection : public ifd::IConnectionChannel
{
public:
    struct Sent {
        std::string command;
        bool control;
    };

    explicit ScriptedConnection(std::vector<unsigned char> atr = {0x3B, 0x00})
        : m_atr(atr.data(), atr.size()), m_terminal(boost::make_shared<FakeTerminal>(std::map<std::string, std::string>{
                                             {"friendly.name", "Scripted"}, {"plugin.type", "PC/SC"}}))
    {
    }

    void close(ifd::DispositionAction) override {}
    void reconnect(ifd::DispositionAction disposition, bool exclusive) override
    {
        // Logged before `fail` runs, so an attempt that throws still shows up in `reconnects`.
        reconnects.push_back({disposition, exclusive});
        if (fail)
            fail();
    }
    void beginTransaction() override
    {
        // Runs before the count, so a begin that throws leaves `depth` as it was and needs no
        // matching end.
        if (fail)
            fail();
        ++depth;
    }
    void endTransaction() override
    {
        // Checked before the decrement, so this method never takes `depth` below zero. `fail` is
        // not consulted here: a transaction can still be ended while the hook is set.
        if (depth == 0)
            BOOST_THROW_EXCEPTION(ifd::IFDException("endTransaction() without beginTransaction()!!!"));
        --depth;
    }
    const qv::ATR &getATR() override
    {
        if (fail)
            fail();
        return m_atr;
    }
    std::string getProtocol() override
    {
        if (fail)
            fail();
        return "T=1";
    }
    unsigned getSlotNumber() override { return 1; }
    std::vector<ResultEntry> transmit(const std::vector<CommandEntry> &) override { return {}; }
    boost::shared_ptr<qv::ResponseAPDU> transmit(const qv::CommandAPDU &command, bool control) override
    {
        // Transmissions from several threads run one at a time, hook included. The mutex is not
        // recursive, so a hook must not transmit on this same connection.
        std::lock_guard<std::mutex> guard(m_lock);
        // Two spellings are in use: `sent` holds the bytes separated by blanks, as in "00 A4",
        // while the keys of `answers` have no separator, as in "00A4". A key written with blanks
        // is never found and the command gets 90 00.
        sent.push_back({command.toHex(" ", true), control});
        if (fail)
            fail();
        qv::Buffer answer = qv::Buffer::fromHex("90 00", " ");
        auto found = answers.find(command.toHex("", true));
        if (found != answers.end())
            answer = found->second;
        return boost::make_shared<qv::ResponseAPDU>(answer.size(), answer.data());
    }
    boost::shared_ptr<ifd::ITerminal> getTerminal() override
    {
        if (fail)
            fail();
        return m_terminal;
    }

    std::vector<Sent> sent;
    std::map<std::string, qv::Buffer> answers;
    // An empty function is skipped. A hook that returns normally lets the call go on to its usual
    // result; only a throw cuts it short.
    std::function<void()> fail;
    std::vector<std::pair<ifd::DispositionAction, bool>> reconnects;
    int depth = 0;

private:
    std::mutex m_lock;
    qv::ATR m_atr;
    boost::shared_ptr<ifd::ITerminal> m_terminal;
};

} // namespace channeltest

#endif
