#include "app/pkcs15/detail/util.h"

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "card/CardException.h"

namespace app
{
namespace pkcs15
{
namespace util
{

unsigned char encodeKID(unsigned char id, bool)
{
    if (id > 31)
        BOOST_THROW_EXCEPTION(card::InvalidDataException()
                              << card::tag_error_text("invalid key reference") << card::tag_error_data(id));
    return static_cast<unsigned char>(0x80 | id);
}

} // namespace util
} // namespace pkcs15
} // namespace app
