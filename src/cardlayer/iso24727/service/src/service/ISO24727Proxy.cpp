/*
 * Turns the bytes of a connection into calls of the entry points. The first ProxyBase fills a
 * process-wide table of stubs, one for each call id; bind then gives each proxy its own archive
 * over its streams. dispatch reads an id and jumps through the table to a stub, which runs the
 * call on that archive. The table is shared by all connections without a lock, which holds only
 * because nothing writes it after the first fill.
 */
#include "service/ISO24727Proxy.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <string>

#include "service/ServiceNotImplemented.h"

namespace qv
{
namespace marshal
{

namespace
{

using Archive = streamlib::adapter::stream_archive_adapter;
using Stub = void (*)(Archive &, uint32_t);

// Written once, inside the call_once below, then only read.
EntryPoints g_entries;
// One slot more than there are calls, so the call id is the index itself and slot 0 is never
// dispatched.
std::array<Stub, kCallCount + 1> g_table{};
std::once_flag g_fill;

// Builds a function with exactly the signature of a row, so a call that is not served still goes
// through the same callee as a served one.
template <class Ins, class Outs> struct not_served;
template <class... I, class... O> struct not_served<InList<I...>, OutList<O...>> {
    static iso24727ReturnCode call(in<const ClientData &>, in_param<I>..., out<O &>...)
    {
        return ::iso24727::service::serviceNotImplemented();
    }
};

template <unsigned Id> void runCall(Archive &archive, typename call_row<Id>::entry fn, uint32_t peer)
{
    using Row = call_row<Id>;
    callee<typename Row::in_list, typename Row::out_list>::run(archive, fn, peer);
}

// clang-format off
#define QV_STUB_SERVED(id, name, ins, outs) \
    void stub##id(Archive &archive, uint32_t peer) \
    { \
        if (!g_entries.name) \
            throw std::runtime_error("function " #id " not implemented\n"); \
        runCall<id>(archive, g_entries.name, peer); \
    }
// Unlike a served call with a null entry, which throws and ends the connection, this one answers
// with a return code.
#define QV_STUB_NOT_SERVED(id, name, ins, outs) \
    void stub##id(Archive &archive, uint32_t peer) \
    { \
        using Row = call_row<id>; \
        runCall<id>(archive, &not_served<Row::in_list, Row::out_list>::call, peer); \
    }
QV_MARSHAL_CALLS(QV_STUB_SERVED, QV_STUB_NOT_SERVED)
#undef QV_STUB_SERVED
#undef QV_STUB_NOT_SERVED

#define QV_STUB_ENTRY(id, name, ins, outs) g_table[id] = &stub##id;
// clang-format on

void fill(const EntryPoints &entries)
{
    g_entries = entries;
    QV_MARSHAL_CALLS(QV_STUB_ENTRY, QV_STUB_ENTRY)
}
#undef QV_STUB_ENTRY

} // namespace

NullOutputStream::NullOutputStream() : std::ostream(nullptr)
{
    // discard_ is not yet constructed when the base is, hence the nullptr there; setting the
    // buffer here also clears the badbit which the null one left.
    rdbuf(&discard_);
}

NullOutputStream &nullOutputStream()
{
    static NullOutputStream stream;
    return stream;
}

ProxyBase::ProxyBase(const EntryPoints &entries)
{
    std::call_once(g_fill, [&] { fill(entries); });
}

void ProxyBase::bind(std::ostream *out, std::istream *in, std::ostream *trace, uint32_t peerProcess,
                     streamlib::adapter::archive_limits limits)
{
    out_ = out;
    in_ = in;
    trace_ = trace;
    peerProcess_ = peerProcess;
    archive_ = std::make_unique<Archive>(in, out, limits);
}

bool ProxyBase::dispatch()
{
    if (!in_ || !archive_)
        throw std::runtime_error("proxy object has not been bound");
    if (!in_->good())
        return false;
    archive_->beginMessage();
    if (archive_->atEnd())
        return false;
    unsigned int id = 0;
    archive_->read(id);
    // The range test comes first, as it keeps the index inside the table: with 52 calls, 53 throws
    // without a lookup.
    if (id == 0 || id > kCallCount || !g_table[id])
        throw std::runtime_error("function " + std::to_string(id) + " not implemented\n");
    if (!out_ || !trace_)
        throw std::runtime_error("proxy object has not been bound");
    g_table[id](*archive_, peerProcess_);
    // The call's values are gone: the bytes they held count no more.
    archive_->endMessage();
    return in_->good() && out_->good();
}

bool ProxyBase::awaitRequest()
{
    if (!in_ || !in_->good())
        return false;
    std::streambuf *buffer = in_->rdbuf();
    for (;;) {
        // sgetc only peeks, so the first byte of the request stays in the buffer for dispatch;
        // sbumpc below consumes white space alone.
        const int c = buffer->sgetc();
        if (c == std::char_traits<char>::eof())
            return false;
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != '\v' && c != '\f')
            return true;
        buffer->sbumpc();
    }
}

void serve(ProxyRole &proxy) noexcept
{
    try {
        while (proxy.dispatch()) {
        }
    } catch (...) {
        // any failure ends the connection; the client sees the pipe end
    }
}

} // namespace marshal
} // namespace qv

// Initialisation follows the declaration order: pipe_ must exist before the stream's device is
// made from it, and base_ is bound last, to the finished stream.
ISO24727Proxy::proxy_impl::proxy_impl(const Pipe &pipe, const qv::marshal::EntryPoints &entries,
                                      qv::streamlib::adapter::archive_limits limits)
    : pipe_(pipe), stream_(Device(pipe_)), base_(entries)
{
    base_.bind(&stream_, &stream_, &qv::marshal::nullOutputStream(), static_cast<uint32_t>(pipe_.impl().peerProcess()),
               limits);
}
