#ifndef ISO24727_ASN1_DEFINITE_H
#define ISO24727_ASN1_DEFINITE_H

#include <cstddef>

#include "Asn1Names.h"

namespace QV_ASN1_NAMESPACE
{
namespace detail
{

// asn1c 0.9.28 cannot read an explicit tag of indefinite length around an
// element of definite length (a chain of tags must be all one or the other),
// and may then stop early without an error. Records in indefinite form are
// therefore rewritten with definite lengths before they are decoded.

// Nesting deeper than this is refused outright.
constexpr int kMaxNesting = 256;

struct TlvShape {
    std::size_t rawLength = 0;      // bytes of the first TLV as given
    std::size_t definiteLength = 0; // bytes of the same TLV in definite form
    std::size_t contentLength = 0;  // its content octets in definite form
    bool indefinite = false;        // an indefinite length occurs in it
    bool truncated = false;         // measure failed only because the input ended
};

// Measures the first TLV of the input; false when it is malformed,
// incomplete or nested deeper than kMaxNesting.
bool measure(const unsigned char *data, std::size_t size, TlvShape &shape);

// Writes the first TLV with definite lengths into out, which has room for
// shape.definiteLength bytes as measure found them.
void writeDefinite(const unsigned char *data, std::size_t size, unsigned char *out);

} // namespace detail
} // namespace QV_ASN1_NAMESPACE

#endif
