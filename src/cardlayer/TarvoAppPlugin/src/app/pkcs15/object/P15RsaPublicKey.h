#ifndef APP_PKCS15_OBJECT_P15RSAPUBLICKEY_H
#define APP_PKCS15_OBJECT_P15RSAPUBLICKEY_H

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/object/AbstractPublicRSAKey.h"
#include "app/pkcs15/object/AbstractP15Key.h"
#include "app/pkcs15/oss/Records.h"

namespace app
{
namespace pkcs15
{
namespace fs
{
class PuKDF;
}
namespace object
{

// An RSA public key: its EF.PuKDF entry, keyed by the key identification
// bytes, and the modulus and exponent the card keeps.
class P15RsaPublicKey : public AbstractP15Key, public virtual app::object::AbstractPublicRSAKey
{
public:
    // A new key (the factory).
    P15RsaPublicKey(const boost::shared_ptr<fs::PuKDF> &pukdf, const std::vector<app::AccessControlRule> &rules);
    // A reading object over an entry of EF.PuKDF.
    P15RsaPublicKey(const qv::Buffer &bytes, const boost::shared_ptr<fs::PuKDF> &pukdf);

    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return m_accessControlRules; }

    std::size_t decode();
    qv::Buffer encode() const;

    // Fetches modulus and exponent from the card.
    void read(card::IChannel &channel, const P15Application *application) const override;
    void write(card::IChannel &channel, const P15Application *application) const override;
    void remove(card::IChannel &channel, const P15Application *application) const override;

    bool isNew() const { return m_isNew; }
    // The key-pair generator gives a key whose generation failed its new
    // state back.
    void setNew(bool isNew) const { m_isNew = isNew; }

private:
    oss::PublicKeyType *encodePublicKeyType(::oss::codec &codec) const;
    void decodePublicKeyType(const oss::PublicKeyType &record);
    bool isEntryChanged() const;
    void clearEntryChanged() const;

    mutable bool m_isNew;
    boost::shared_ptr<fs::PuKDF> m_pukdf;
};

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
