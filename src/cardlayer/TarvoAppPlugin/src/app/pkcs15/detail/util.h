#ifndef APP_PKCS15_DETAIL_UTIL_H
#define APP_PKCS15_DETAIL_UTIL_H

namespace app
{
namespace pkcs15
{
namespace util
{

// The key-reference byte of key identifier id (0 to 31): 0x80 | id. Larger
// identifiers throw card::InvalidDataException with the identifier attached.
// The flag does not change the result.
unsigned char encodeKID(unsigned char id, bool global = false);

} // namespace util
} // namespace pkcs15
} // namespace app

#endif
