#ifndef APP_PKCS15_FS_P15FILE_H
#define APP_PKCS15_FS_P15FILE_H

#include <cstdint>

namespace app
{
namespace pkcs15
{
namespace fs
{

// Base of the directory-file objects: the file's kind and where the entries
// the application has recorded for it end.
class P15File
{
public:
    // The kind of a directory file; the values index the application's
    // record of entries.
    enum FileId : int { EF_CDF = 0, EF_AODF = 1, EF_DODF = 2, EF_PrKDF = 3, EF_PuKDF = 4, EF_TokenInfo = 5 };

    virtual ~P15File();

    const int fileType;
    // Bytes the recorded entries occupy from the start of the file: where the
    // next entry goes. Kept by the application.
    mutable std::uint16_t endOffset = 0;
    // Where the bytes of the last record update are to be written.
    mutable std::uint16_t writeOffset = 0;
    // Until the file's reader has read it from the card.
    mutable bool mustRead = true;

protected:
    explicit P15File(int type);
    P15File(const P15File &) = delete;
    P15File &operator=(const P15File &) = delete;
};

} // namespace fs
} // namespace pkcs15
} // namespace app

#endif
