#ifndef QV_STREAMLIB_FILTERED_DEVICE_H
#define QV_STREAMLIB_FILTERED_DEVICE_H

#include <ios>

#include <boost/iostreams/categories.hpp>

namespace qv
{
namespace streamlib
{
namespace filter
{

// A bidirectional device made of one pipe connection (shared) and one
// filter. boost::iostreams::stream over it, with its default buffers (4096
// bytes each way, 4 bytes of put-back), is the stream of a connection. The
// end of the stream reads as end of file; a pipe error leaves the stream
// bad.
template <class Pipe, class Filter> class filtered_device
{
public:
    typedef typename Pipe::char_type char_type;
    typedef boost::iostreams::bidirectional_device_tag category;

    // Builds the filter over the pipe, which for a DHFilter runs the key
    // agreement.
    explicit filtered_device(const Pipe &pipe) : pipe_(pipe), filter_(pipe_) {}
    filtered_device(const Pipe &pipe, const Filter &filter) : pipe_(pipe), filter_(filter) {}

    std::streamsize read(char_type *s, std::streamsize n)
    {
        std::streamsize got = filter_.read(pipe_, s, n);
        return got == 0 ? -1 : got;
    }

    std::streamsize write(const char_type *s, std::streamsize n) { return filter_.write(pipe_, s, n); }

    Pipe &pipe() noexcept { return pipe_; }
    Filter &filter() noexcept { return filter_; }

private:
    Pipe pipe_;
    Filter filter_;
};

} // namespace filter
} // namespace streamlib
} // namespace qv

#endif
