// The card-object container under card data and client data: the first
// byte picks the container data object's value (read from the card as a
// packed list) or an attribute record written to a certificate or a data
// object; the rest is those bytes. Only framework and codec errors may come
// out.
#include <cstddef>
#include <cstdint>

#include <boost/make_shared.hpp>

#include "ISO24727_ASN1/OSSC.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/application/CardObjectContainer.h"
#include "isotest/FakeObjects.h"
#include "isotest/NullChannel.h"

using iso24727::application::CardObjectContainer;

namespace
{
// Its card holds the fuzzer's bytes as the value of every data object read.
class CardWithValue : public isotest::FakeApplication
{
public:
    explicit CardWithValue(const qv::Buffer &value) : m_value(value) {}
    void readCardObject(card::IChannel &, app::object::ICardObject &object) const override
    {
        if (auto *dataObject = dynamic_cast<app::object::IDataObject *>(&object))
            dataObject->setValue(m_value);
    }

private:
    qv::Buffer m_value;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const unsigned mode = data[0] % 3;
    const qv::Buffer bytes(data + 1, size - 1);
    isotest::NullChannel channel;
    auto application = boost::make_shared<CardWithValue>(bytes);
    try {
        if (mode == 0) {
            CardObjectContainer container(application, CardObjectContainer::eStructured | CardObjectContainer::eIsData);
            container.setDataObject(boost::make_shared<isotest::FakeDataObject>(), channel);
            const auto names = container.getDSIList(channel, CardObjectContainer::contentView);
            if (!names.empty()) {
                const qv::Buffer content = container.dsiRead(channel, names.front(), CardObjectContainer::contentView);
                container.dsiFindValue(channel, content);
                container.dsiWrite(channel, names.front(), isotest::bytes("new"), CardObjectContainer::contentView);
                container.dsiDelete(channel, names.back(), CardObjectContainer::contentView);
            }
        } else {
            const bool certificates = mode == 1;
            CardObjectContainer container(application,
                                          certificates ? CardObjectContainer::eIsCert : CardObjectContainer::eIsData);
            boost::shared_ptr<app::object::ICardObject> object;
            if (certificates)
                object = boost::make_shared<isotest::FakeCertificate>();
            else
                object = boost::make_shared<isotest::FakeDataObject>();
            container.addDSIToList(&channel, "item", qv::Buffer(), object, false);
            container.dsiWrite(channel, "item", bytes, CardObjectContainer::attributeView);
            container.dsiRead(channel, "item", CardObjectContainer::attributeView);
        }
    } catch (const iso24727::FrameworkException &) {
    } catch (const ISO24727_ASN1::OSSException &) {
    }
    return 0;
}
