#ifndef APP_PKCS15_FS_APPOBJECTTYPE_H
#define APP_PKCS15_FS_APPOBJECTTYPE_H

namespace app
{
namespace pkcs15
{
namespace fs
{

// The kind of object that needs a file identifier or a key identifier. The
// odd key kinds are public keys, the even ones private keys.
enum AppObjectType {
    DataObject = 0,      // data object without access-control rules
    ProtectedObject = 1, // certificate or data object with rules
    Certificate = 2,     // certificate without access-control rules
    PublicKey1024 = 3,
    PrivateKey1024 = 4,
    PublicKey1536 = 5,
    PrivateKey1536 = 6,
    PublicKey2048 = 7,
    PrivateKey2048 = 8
};

} // namespace fs
} // namespace pkcs15
} // namespace app

#endif
