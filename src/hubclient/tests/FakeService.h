/*
 * A test sets one shared answer, makes calls through a pipe, then reads back what reached the
 * entry points. A call served by a worker thread of the server goes through the proxy into a Fake
 * entry, which stores the encoded inputs and fills the outputs from the answer under one lock. The
 * answer and the records belong to the process, not to a server, so answerWith has to run before
 * the calls it is meant for.
 */
#ifndef HUBCLIENT_TESTS_FAKESERVICE_H
#define HUBCLIENT_TESTS_FAKESERVICE_H

// The service's proxy over a listening pipe in this process, with entry
// points that record what arrives and answer what the test set.

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StreamTestSupport.h"
#include "qv/marshal/CallTable.h"
#include "service/ISO24727Proxy.h"

namespace fakesvc
{

using namespace qv::marshal;

// Gives the bytes the archive writes for a value, so a test can build the expected values of a
// record with the same function.
template <class T> std::string encode(const T &value)
{
    std::ostringstream out;
    qv::streamlib::adapter::stream_archive_adapter archive(nullptr, &out);
    archive.write(value);
    return out.str();
}

// What every call answers.
struct Answer {
    int code = API_OK;
    unsigned long handle = 0;
    std::string text;
    int event = 0;
    StringList list;
    qv::Buffer bytes;
    ServiceNameList services;
    BufferList markers;
    // The entry says its code is the card's memory.
    bool cardMemory = false;
};

struct Record {
    unsigned id;
    // The encoded inputs joined in parameter order with no separator; empty for a call without
    // inputs.
    std::string values;
};

struct State {
    std::mutex lock;
    Answer answer;
    std::vector<Record> records;
};

inline State &state()
{
    static State s;
    return s;
}

inline void answerWith(const Answer &answer)
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().answer = answer;
    state().records.clear();
}

inline std::vector<Record> records()
{
    std::lock_guard<std::mutex> guard(state().lock);
    return state().records;
}

// The overloads choose the field by the type of the output, so two outputs of one type in the same
// call get the same value.
inline void give(const Answer &a, unsigned long &out)
{
    out = a.handle;
}
inline void give(const Answer &a, std::string &out)
{
    out = a.text;
}
inline void give(const Answer &a, int &out)
{
    out = a.event;
}
inline void give(const Answer &a, NotifyEvent &out)
{
    out = static_cast<NotifyEvent>(a.event);
}
inline void give(const Answer &a, StringList &out)
{
    out = a.list;
}
inline void give(const Answer &a, qv::Buffer &out)
{
    out = a.bytes;
}
inline void give(const Answer &a, ServiceNameList &out)
{
    out = a.services;
}
inline void give(const Answer &a, BufferList &out)
{
    out = a.markers;
}

template <unsigned Id, class Ins, class Outs> struct Fake;
template <unsigned Id, class... I, class... O> struct Fake<Id, InList<I...>, OutList<O...>> {
    static iso24727ReturnCode call(in<const ClientData &>, in_param<I>... ins, out<O &>... outs)
    {
        std::string seen;
        ((seen += encode(ins.get())), ...);
        std::lock_guard<std::mutex> guard(state().lock);
        state().records.push_back({Id, seen});
        (give(state().answer, outs.get()), ...);
        // The flag is only raised here, never lowered.
        if (state().answer.cardMemory)
            entryCardMemory() = true;
        return static_cast<iso24727ReturnCode>(state().answer.code);
    }
};

inline EntryPoints entries()
{
    EntryPoints e;
// Rows given to FAKESVC_SKIP expand to nothing, so their entry points are not assigned here.
#define FAKESVC_ENTRY(id, name, ins, outs) e.name = &Fake<id, call_row<id>::in_list, call_row<id>::out_list>::call;
#define FAKESVC_SKIP(id, name, ins, outs)
    QV_MARSHAL_CALLS(FAKESVC_ENTRY, FAKESVC_SKIP)
#undef FAKESVC_ENTRY
#undef FAKESVC_SKIP
    return e;
}

// Accepts connections on the user's pipe and serves each on a thread of
// its own; counts the connections it accepted.
class Server
{
public:
    Server() : listener_(qv::streamlib::detail::pipePath(qv::streamlib::pipeName()))
    {
        // Started in the body, when workers_, declared after acceptor_, already exists for the
        // loop to use.
        acceptor_ = std::thread([this] {
            while (true) {
                auto impl = std::make_shared<qv::streamlib::detail::pipe_impl<char>>();
                try {
                    impl->accept(listener_);
                } catch (...) {
                    return;
                }
                ++accepted_;
                workers_.emplace_back([impl]() mutable {
                    // An exception leaving a thread function would call std::terminate, so a
                    // failure ends just this connection.
                    try {
                        ISO24727Proxy::proxy_impl proxy(qv::streamlib::basic_pipe<char>(impl), entries());
                        // Drops the worker's own reference, so that it does not keep the
                        // connection alive once the proxy lets go.
                        impl.reset();
                        qv::marshal::serve(proxy);
                    } catch (...) {
                    }
                });
            }
        });
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server()
    {
        // Closing makes accept throw, which ends the loop; only after the join may workers_ be
        // walked, as the acceptor adds to it. Workers capture impl and not this, so they can be
        // detached and outlive the server.
        listener_.close();
        acceptor_.join();
        for (auto &worker : workers_)
            worker.detach();
    }
    int accepted() const { return accepted_.load(); }

private:
    qv::streamlib::detail::pipe_listener listener_;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

} // namespace fakesvc

#endif
