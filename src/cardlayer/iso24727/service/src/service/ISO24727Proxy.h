#ifndef ISO24727_SERVICE_ISO24727PROXY_H
#define ISO24727_SERVICE_ISO24727PROXY_H

// The service side of the pipe protocol: the process-wide table of the 52
// call procedures and the proxy that serves the requests of one connection.

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>

#include <boost/iostreams/stream.hpp>

#include "qv/marshal/CallTable.h"
#include "qv/streamlib/DHFilter.h"
#include "qv/streamlib/adapter/stream_archive_adapter.h"
#include "qv/streamlib/basic_pipe"
#include "qv/streamlib/filtered_device.h"

namespace qv
{
namespace marshal
{

// An output stream that discards everything: the trace stream of every call.
class NullOutputStream : public std::ostream
{
public:
    NullOutputStream();

private:
    class Discard : public std::streambuf
    {
    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
    };
    Discard discard_;
};

NullOutputStream &nullOutputStream();

// Role part of a proxy: the dispatch of one request.
class ProxyRole
{
public:
    virtual ~ProxyRole() = default;
    // Serves one request; false when the input can serve no further one.
    virtual bool dispatch() = 0;
};

// Binds the streams of a connection to the call table. The first ProxyBase
// of the process fills the table from its entry points (exactly once, also
// when several are made at the same moment); later ones leave it unchanged.
class ProxyBase
{
public:
    explicit ProxyBase(const EntryPoints &entries);

    void bind(std::ostream *out, std::istream *in, std::ostream *trace, uint32_t peerProcess,
              streamlib::adapter::archive_limits limits = {});

    // Reads a call id and runs its call procedure. Throws on an id without
    // a call ("function N not implemented\n"), on a request that does not
    // decode and on a reply that cannot be written; the connection then ends.
    bool dispatch();
    // Waits for the first byte of the next request, passing the line ends
    // between requests; false when the stream has ended.
    bool awaitRequest();
    // The most that one request took of the shared budget of its limits.
    std::size_t largestShare() const noexcept { return archive_ ? archive_->largestShare() : 0; }

private:
    std::ostream *out_ = nullptr;
    std::istream *in_ = nullptr;
    std::ostream *trace_ = nullptr;
    uint32_t peerProcess_ = 0;
    std::unique_ptr<streamlib::adapter::stream_archive_adapter> archive_;
};

// Serves requests until the connection ends or a request fails.
void serve(ProxyRole &proxy) noexcept;

} // namespace marshal
} // namespace qv

class ISO24727Proxy : public qv::marshal::ProxyRole
{
public:
    class proxy_impl;

    bool dispatch() override { return proxyBase().dispatch(); }
    virtual qv::marshal::ProxyBase &proxyBase() = 0;
};

// The proxy of one accepted connection: runs the key agreement as role 1
// (its failure escapes and no proxy exists), then serves over the
// enciphered stream. The peer's pid recorded by the kernel stands for the
// process id of every request.
class ISO24727Proxy::proxy_impl final : public ISO24727Proxy
{
public:
    using Pipe = qv::streamlib::basic_pipe<char>;
    using Device = qv::streamlib::filter::filtered_device<Pipe, qv::iso24727::DHFilter<1, char>>;

    proxy_impl(const Pipe &pipe, const qv::marshal::EntryPoints &entries,
               qv::streamlib::adapter::archive_limits limits = {});
    qv::marshal::ProxyBase &proxyBase() override { return base_; }

private:
    Pipe pipe_;
    boost::iostreams::stream<Device> stream_;
    qv::marshal::ProxyBase base_;
};

#endif
