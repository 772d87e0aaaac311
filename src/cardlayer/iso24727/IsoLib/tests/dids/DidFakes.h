/*
 * Supplies the recording fakes and the ready-made connection on which the DID operations are
 * tested. A call on the connection passes through the application node to DidApplication, which
 * hands out RecordingDid objects. Channel, application, DIDs and event observer write to one
 * Recorder, so its list gives the order of steps across all of them. They also share one Failures,
 * in which a test plants an action under the name of a step. DidFrame wires everything together,
 * reads the DIDs once and then clears the record.
 */
#ifndef ISOLIB_TESTS_DIDS_DIDFAKES_H
#define ISOLIB_TESTS_DIDS_DIDFAKES_H

#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "../frame/FrameFakes.h"
#include "../nodes/Fakes.h"
#include "iso24727/event/FrameworkEvents.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"

namespace didtest
{

using frametest::Failures;
using frametest::Recorder;

// A DID that records every call of the DID operations and keeps what its
// last update staged.
class RecordingDid : public frametest::FakeDid
{
public:
    // Recorder and failures are kept by reference and must outlive the DID.
    RecordingDid(const std::string &name, const std::string &protocol, Recorder &recorder, Failures &failures)
        : FakeDid(name, protocol, recorder), m_recorder(recorder), m_failures(failures)
    {
    }
    // Both protocol outputs get the same identifier, and the last output is left as the caller
    // passed it. The marker is filled after the failure check, so a planted failure leaves the
    // outputs untouched.
    void describe(card::IChannel &, std::string &protocol, qv::Buffer &marker, std::string &secondProtocol,
                  qv::Buffer &) const override
    {
        call("describe");
        protocol = secondProtocol = protocolId();
        marker = describedMarker;
    }
    using FakeDid::update;
    // Staging follows the failure check: an update made to fail leaves the earlier markers in
    // place. A successful one replaces them, it does not append.
    void update(card::IChannel &, const std::vector<qv::Buffer> &markers, const qv::Buffer &) override
    {
        call("update");
        staged = markers;
    }
    // The response is filled whether or not the PIN matches, so a test can check that it also
    // reaches the caller after a wrong PIN. The PIN to match is 1234, held as the bytes 31 32 33
    // 34.
    bool authenticate(card::IChannel &, const qv::Buffer &data, qv::Buffer &response) const override
    {
        call("authenticate");
        response = qv::Buffer::fromHex("3003020103");
        return data == pin;
    }
    void deauthenticate(card::IChannel &) const override { call("deauthenticate"); }
    qv::Buffer aclList() const override
    {
        call("aclList");
        return FakeDid::aclList();
    }
    // A fixed answer by which a test can tell that the signature came from this fake.
    qv::Buffer sign(card::IChannel &, const std::string &, const qv::Buffer &) const override
    {
        call("sign");
        return qv::Buffer::fromHex("51");
    }
    void write(card::IChannel &channel, iso24727::application::AbstractCardApplication &application) const override
    {
        // The base class writes first, so a failure planted as did.write strikes after the write
        // was recorded, unlike app.writeDid, which strikes before it.
        FakeDid::write(channel, application);
        m_failures.check("did.write");
    }

    qv::Buffer pin = qv::Buffer::fromHex("31323334");
    std::vector<qv::Buffer> staged;
    // What describe answers, as the card held it when it was read.
    qv::Buffer describedMarker = qv::Buffer::fromHex("A000");

private:
    // Recorded before the failure check, so a call that is made to fail still shows. The record
    // carries the DID's name, the failure key does not: did.update:PIN is logged, but a failure
    // planted as did.update hits whichever DID is called next.
    void call(const std::string &what) const
    {
        m_recorder.add("did." + what + ":" + getName());
        m_failures.check("did." + what);
    }
    Recorder &m_recorder;
    Failures &m_failures;
};

// The test card application with the hook and DID creation recorded.
class DidApplication : public frametest::TestCardApplication
{
public:
    DidApplication(Recorder &recorder, Failures &failures)
        : TestCardApplication(recorder, failures), m_recorder(recorder), m_failures(failures)
    {
    }
    void interceptionHook1(app::IInterceptionContext &) const override
    {
        m_recorder.add("app.hook1");
        m_failures.check("app.hook1");
    }
    // Markers and qualifiers are dropped; the new DID keeps name and protocol and logs to the same
    // recorder, so its later write appears in the same sequence.
    boost::shared_ptr<iso24727::application::IDifferentialIdentity>
    createDid(const std::string &name, const std::string &protocol, const std::vector<qv::Buffer> &,
              const std::string &, const qv::Buffer &, card::IChannel &) const override
    {
        m_recorder.add("app.createDid");
        m_failures.check("app.createDid");
        return boost::make_shared<RecordingDid>(name, protocol, m_recorder, m_failures);
    }
    // A store that fails before the DID's own write runs.
    void writeDid(card::IChannel &channel,
                  const boost::shared_ptr<iso24727::application::IDifferentialIdentity> &did) override
    {
        m_failures.check("app.writeDid");
        TestCardApplication::writeDid(channel, did);
    }
    // The fakes, then the DIDs of other kinds.
    std::vector<boost::shared_ptr<iso24727::application::IDifferentialIdentity>>
    readDids(card::IChannel &channel, const std::string &protocol) const override
    {
        auto answer = TestCardApplication::readDids(channel, protocol);
        for (const auto &did : otherDids)
            if (did->matchesProtocol(protocol))
                answer.push_back(did);
        return answer;
    }

    // Holds DIDs that are not RecordingDid, such as real protocol objects. The frame has already
    // read its DIDs, so call clearCache after adding one.
    std::vector<boost::shared_ptr<iso24727::application::IDifferentialIdentity>> otherDids;

private:
    Recorder &m_recorder;
    Failures &m_failures;
};

class EventRecorder : public boost::observer::BaseObserver<iso24727::event::FrameworkEvents>
{
public:
    explicit EventRecorder(Recorder &recorder) : m_recorder(recorder) {}
    void handle(const event_type &event) override
    {
        // Other kinds of event give a null pointer here and leave no trace. The number logged is
        // the modification: 0 for a created DID, 1 for a deleted one, 2 for a changed one.
        if (const auto *m = std::get_if<iso24727::event::ApplicationObjectModificationEvent>(&event)) {
            events.push_back(*m);
            m_recorder.add("event:" + std::to_string(m->modification));
        }
    }
    std::vector<iso24727::event::ApplicationObjectModificationEvent> events;

private:
    Recorder &m_recorder;
};

// A connection over the recording channel to an application with a PIN DID
// "PIN", a PIN DID "PI" and a key-pair DID "KEY", all read already.
struct DidFrame {
    // Declared first, and so destroyed last, because the application, the channel, the observer
    // and the DIDs below hold references to these two.
    Recorder recorder;
    Failures failures;
    boost::shared_ptr<nodestest::NodeTerminal> terminal = boost::make_shared<nodestest::NodeTerminal>();
    // The nodes are built from the top down, since the slot needs the terminal, the card node the
    // slot and the application node the card node.
    boost::shared_ptr<iso24727::management::node::SlotNode> slot =
        boost::make_shared<iso24727::management::node::SlotNode>(terminal, 1);
    boost::shared_ptr<iso24727::management::node::CardNode> cardNode =
        boost::make_shared<iso24727::management::node::CardNode>(slot, boost::make_shared<nodestest::FakeCard>(),
                                                                 nullptr);
    boost::shared_ptr<DidApplication> application = boost::make_shared<DidApplication>(recorder, failures);
    boost::shared_ptr<iso24727::management::node::ApplicationNode> applicationNode =
        boost::make_shared<iso24727::management::node::ApplicationNode>(cardNode, application, nullptr);
    boost::shared_ptr<frametest::RecordingChannel> channel =
        boost::make_shared<frametest::RecordingChannel>(recorder, failures);
    boost::shared_ptr<EventRecorder> events = boost::make_shared<EventRecorder>(recorder);
    iso24727::management::connection::CardApplicationConnection connection{channel, applicationNode, nullptr};

    boost::shared_ptr<RecordingDid> pin =
        boost::make_shared<RecordingDid>("PIN", frametest::pinProtocol, recorder, failures);
    // The name is a prefix of "PIN", so a lookup that compared only the beginning would be caught.
    boost::shared_ptr<RecordingDid> pi =
        boost::make_shared<RecordingDid>("PI", frametest::pinProtocol, recorder, failures);
    boost::shared_ptr<RecordingDid> key =
        boost::make_shared<RecordingDid>("KEY", frametest::cryptoProtocol, recorder, failures);

    DidFrame()
    {
        // The constructors gave the children their parent; these calls enter them in the parent as
        // well.
        slot->addChild(cardNode);
        cardNode->addChild(applicationNode);
        // This order is the order in which the DIDs are listed, and tests compare against it.
        application->dids = {pin, pi, key};
        application->addObserver(events);
        // Read once, so that the calls of an operation are its own.
        application->getDids(*channel, std::string());
        recorder.clear();
    }
    // The calls without the authenticators that every DID read offers.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> kept;
        for (const auto &call : recorder.calls())
            if (call != "ch.addAuthenticator")
                kept.push_back(call);
        return kept;
    }
    // Asks the application itself, so the answer includes DIDs created and leaves out those
    // deleted since the frame was made.
    std::vector<std::string> didNames()
    {
        std::vector<std::string> names;
        for (const auto &did : application->getDids(*channel, std::string()))
            names.push_back(did->getName());
        return names;
    }
};

} // namespace didtest

#endif
