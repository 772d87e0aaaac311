#ifndef APP_PKCS15_OBJECT_P15APPLICATIONINFO_H
#define APP_PKCS15_OBJECT_P15APPLICATIONINFO_H

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/object/AbstractApplicationInfo.h"
#include "app/pkcs15/object/AbstractP15Object.h"
#include "app/pkcs15/oss/Records.h"

namespace app
{
namespace pkcs15
{
namespace fs
{
class TokenInfo;
}
namespace object
{

// The token information of EF.TokenInfo as one card object. The
// components it does not model are written back as they were read.
class P15ApplicationInfo : public AbstractP15Object, public virtual app::object::AbstractApplicationInfo
{
public:
    P15ApplicationInfo(const qv::Buffer &bytes, const boost::shared_ptr<fs::TokenInfo> &owner);

    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return m_accessControlRules; }

    // Decodes the value at the start of the content, keeps exactly its
    // bytes and returns their number.
    std::size_t decode();
    qv::Buffer encode() const;

    void read(card::IChannel &channel, const P15Application *application) const override;
    void write(card::IChannel &channel, const P15Application *application) const override;
    void remove(card::IChannel &channel, const P15Application *application) const override;

private:
    oss::TokenInfo *encodeTokenInfo(::oss::codec &codec) const;
    void decodeTokenInfo(const oss::TokenInfo &record);
    bool isChanged() const;
    void clearChanged() const;

    boost::shared_ptr<fs::TokenInfo> m_tokenInfo;
};

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
