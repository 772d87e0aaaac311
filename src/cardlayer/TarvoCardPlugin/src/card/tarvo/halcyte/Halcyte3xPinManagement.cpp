// PIN management of the Halcyte service: VERIFY and CHANGE REFERENCE DATA
// through the card, counters and unblocking on the PIN files of the current
// application DF.

#include <typeinfo>

#include "card/detail/CommandSupport.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"
#include "qv/Log.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

namespace
{

const qv::Buffer &pinDescriptorFile()
{
    static const qv::Buffer id = qv::Buffer::fromHex("0015");
    return id;
}

const qv::Buffer &pinValueFile()
{
    static const qv::Buffer id = qv::Buffer::fromHex("0012");
    return id;
}

const qv::Buffer &retryCounterFile()
{
    static const qv::Buffer id = qv::Buffer::fromHex("0016");
    return id;
}

constexpr std::uint32_t lastRecord = 254;
constexpr std::uint16_t supportedPasswordFormat = 0x2160;

// A record shorter than the bytes examined reads as zero-padded.
std::uint8_t byteAt(const qv::Buffer &record, std::size_t index)
{
    return index < record.size() ? record.data()[index] : 0x00;
}

iso7816::KeyReference keyReference(const service::PinRef &pin)
{
    return iso7816::KeyReference{pin.global != 0, pin.pinNumber};
}

} // namespace

void Halcyte3xCardService::verifyPin(IChannel &channel, const service::PinRef &pin, const qv::Buffer &value) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    leaveChildDF(channel);
    card->verify(channel, keyReference(pin), value);
}

void Halcyte3xCardService::changePin(IChannel &channel, const service::PinRef &pin, const qv::Buffer &newValue,
                                     const qv::Buffer &currentValue) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    leaveChildDF(channel);
    card->changeReferenceData(channel, keyReference(pin), newValue, currentValue);
}

void Halcyte3xCardService::deauthenticatePin(IChannel &channel, const service::PinRef &) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // Selecting the MF drops the verified state of the application's PINs;
    // the application DF is then made current again.
    qv::Buffer answer = card->select(channel, iso7816::SELECT_BY_FILE_ID, iso7816::OCCURRENCE_FIRST, iso7816::INFO_NONE,
                                     qv::Buffer::fromHex("3F00"));
    currentChildDf.clear();
    answer = card->select(channel, iso7816::SELECT_CHILD_DF, iso7816::OCCURRENCE_FIRST, iso7816::INFO_NONE,
                          qv::Buffer::fromHex("4000"));
}

qv::Buffer Halcyte3xCardService::findPinDescriptor(IChannel &channel, const service::PinRef &pin,
                                                   const char *globalText, const char *notFoundText) const
{
    if (pin.global)
        card::detail::raiseInvalidData(globalText, CARD_RAISE_SITE);
    selectFile(channel, pinDescriptorFile());
    const std::uint8_t number = pin.pinNumber & 0x0F;
    for (std::uint32_t r = 1; r <= lastRecord; ++r) {
        qv::Buffer record = card->readRecord(channel, r, iso7816::RECORD_NUMBER, 0, 0);
        if (byteAt(record, 0) == 0x93 && byteAt(record, 1) == 0x02 && byteAt(record, 2) == number)
            return record;
    }
    card::detail::raiseInvalidData(notFoundText, CARD_RAISE_SITE);
}

service::IPinManagementService::PinInfo Halcyte3xCardService::getPinInfo(IChannel &channel,
                                                                         const service::PinRef &pin) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    const qv::Buffer descriptor =
        findPinDescriptor(channel, pin, "global pins are not supported", "invalid EF(KFPC) record entries");
    const std::uint8_t r = byteAt(descriptor, 3);
    selectFile(channel, retryCounterFile());
    const qv::Buffer counters = card->readRecord(channel, r, iso7816::RECORD_NUMBER, 2, 0);
    PinInfo info;
    info.value1 = byteAt(counters, 1);
    info.value2 = byteAt(counters, 0);
    return info;
}

void Halcyte3xCardService::unblockPin(IChannel &channel, const service::PinRef &pin, const qv::Buffer &value) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    const qv::Buffer descriptor =
        findPinDescriptor(channel, pin, "global pin not supported", "invalid EF_PWDD record entries");
    const std::uint8_t r = byteAt(descriptor, 3);
    if (byteAt(descriptor, 4) != 0x89 || byteAt(descriptor, 5) != 0x02)
        card::detail::raiseInvalidData("unknown password storage format", CARD_RAISE_SITE);
    const std::uint16_t format = static_cast<std::uint16_t>(byteAt(descriptor, 6) << 8 | byteAt(descriptor, 7));
    if (format != supportedPasswordFormat)
        card::detail::raiseInvalidData("unknown password format", format, CARD_RAISE_SITE);

    selectFile(channel, pinValueFile());
    {
        const std::uint8_t length = static_cast<std::uint8_t>(value.size());
        qv::Buffer record(&length, 1);
        record.append(detail::pinStoredForm(value));
        card->updateRecord(channel, r, iso7816::RECORD_NUMBER, record, 0);
    }

    selectFile(channel, retryCounterFile());
    qv::Buffer counters = card->readRecord(channel, r, iso7816::RECORD_NUMBER, 2, 0);
    counters[1] = byteAt(counters, 0);
    card->updateRecord(channel, r, iso7816::RECORD_NUMBER, counters, 0);
}

} // namespace halcyte
} // namespace tarvo
} // namespace card
