#include "card/InitSpec.h"

namespace card
{

InitSpec::InitSpec(const qv::Buffer &pin, const qv::Buffer &label, std::uint8_t minLength, std::uint8_t maxLength,
                   std::uint8_t retries, const std::string &serial)
    : soPin(pin), tokenLabel(label), minPinLength(minLength), maxPinLength(maxLength), retryCounter(retries),
      serialNumber(serial)
{
}

InitSpec::~InitSpec()
{
    wipe();
}

void InitSpec::wipe() noexcept
{
    // The buffers overwrite their bytes before they release them.
    soPin.clear();
    tokenLabel.clear();
}

} // namespace card
