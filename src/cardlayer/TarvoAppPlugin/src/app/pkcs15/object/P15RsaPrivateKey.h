#ifndef APP_PKCS15_OBJECT_P15RSAPRIVATEKEY_H
#define APP_PKCS15_OBJECT_P15RSAPRIVATEKEY_H

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/object/AbstractPrivateRSAKey.h"
#include "app/pkcs15/object/AbstractP15Key.h"
#include "app/pkcs15/oss/Records.h"

namespace app
{
namespace pkcs15
{
namespace fs
{
class PrKDF;
}
namespace object
{

// An RSA private key: its EF.PrKDF entry, keyed by the key identification
// bytes, and the key the card keeps, which never leaves it.
class P15RsaPrivateKey : public AbstractP15Key, public virtual app::object::AbstractPrivateRSAKey
{
public:
    // A new key (the factory).
    P15RsaPrivateKey(const boost::shared_ptr<fs::PrKDF> &prkdf, const std::vector<app::AccessControlRule> &rules);
    // A reading object over an entry of EF.PrKDF.
    P15RsaPrivateKey(const qv::Buffer &bytes, const boost::shared_ptr<fs::PrKDF> &prkdf);

    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return m_accessControlRules; }

    std::size_t decode();
    qv::Buffer encode() const;

    // Refused: the private key never leaves the card.
    void read(card::IChannel &channel, const P15Application *application) const override;
    void write(card::IChannel &channel, const P15Application *application) const override;
    void remove(card::IChannel &channel, const P15Application *application) const override;

    bool isNew() const { return m_isNew; }
    // The key-pair generator gives a key whose generation failed its new
    // state back.
    void setNew(bool isNew) const { m_isNew = isNew; }

private:
    oss::PrivateKeyType *encodePrivateKeyType(::oss::codec &codec) const;
    void decodePrivateKeyType(const oss::PrivateKeyType &record);
    bool isEntryChanged() const;
    void clearEntryChanged() const;

    mutable bool m_isNew;
    boost::shared_ptr<fs::PrKDF> m_prkdf;
};

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
