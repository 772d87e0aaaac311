// What the service's fuzz targets share: the request stream handed out in
// input-chosen pieces, and the role that lets a proxy base dispatch.
#ifndef ISOSERVICE_FUZZ_PROXYFUZZSUPPORT_H
#define ISOSERVICE_FUZZ_PROXYFUZZSUPPORT_H

#include <algorithm>
#include <cstddef>
#include <streambuf>

#include "service/ISO24727Proxy.h"

namespace proxyfuzz
{

// Hands out the input in pieces of a fixed size per refill.
class PieceBuf : public std::streambuf
{
public:
    PieceBuf(const char *data, std::size_t size, std::size_t piece) : data_(data), size_(size), piece_(piece) {}

protected:
    int_type underflow() override
    {
        if (gptr() && gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        if (pos_ >= size_)
            return traits_type::eof();
        std::size_t n = std::min(piece_, size_ - pos_);
        char *start = const_cast<char *>(data_ + pos_);
        pos_ += n;
        setg(start, start, start + n);
        return traits_type::to_int_type(*start);
    }

private:
    const char *data_;
    std::size_t size_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

class BaseRole : public qv::marshal::ProxyRole
{
public:
    explicit BaseRole(qv::marshal::ProxyBase &base) : base_(base) {}
    bool dispatch() override { return base_.dispatch(); }

private:
    qv::marshal::ProxyBase &base_;
};

} // namespace proxyfuzz

#endif
