/*
 * Encodes the data objects that describe a new file to the card, and the references that select a
 * key and an algorithm. The two FCP constructors create the child objects, nest the access rule in
 * the A1 template and add the children in a fixed order, while value() supplies the contents of
 * each primitive object. The overrides fix field widths, so a small number still fills its two
 * bytes.
 */
#include "card/tarvo/halcyte/detail/FileControlParameters.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{
namespace detail
{

namespace
{

// The next three are parts of the ISO 7816-4 descriptor byte: 40 + 00 + 01 = 41 for a transparent
// file, 40 + 00 + 04 = 44 for a linear variable one.
constexpr std::uint32_t shareable = 0x40;
constexpr std::uint32_t workingEf = 0x00;
constexpr std::uint32_t transparentStructure = 0x01;
constexpr std::uint32_t linearVariableStructure = 0x04;
constexpr std::uint32_t activated = 0x05;

qv::Buffer twoBytes(std::uint32_t v)
{
    return iso7816::toBytes(v & 0xFFFF, 2);
}

qv::Buffer oneByte(std::uint8_t v)
{
    return qv::Buffer(&v, 1);
}

} // namespace

TransparentFileSizeDO::TransparentFileSizeDO(std::uint16_t fileSize)
    : iso7816::TransparentFileSizeDO(fileSize), size(fileSize)
{
}

qv::Buffer TransparentFileSizeDO::value() const
{
    return twoBytes(size);
}

qv::Buffer FileDescriptorDO::dataCodingByte() const
{
    if (structure == transparentStructure)
        return qv::Buffer();
    // This is the data coding byte that follows the descriptor byte, not the descriptor 41 of a
    // transparent file.
    return oneByte(0x41);
}

qv::Buffer FileDescriptorDO::maxRecordSizeBytes() const
{
    // A negative size means not given and yields no bytes; zero is a value and is written as 00
    // 00.
    if (maxRecordSize < 0)
        return qv::Buffer();
    return twoBytes(static_cast<std::uint32_t>(maxRecordSize));
}

qv::Buffer FileDescriptorDO::recordCountBytes() const
{
    if (recordCount < 0)
        return qv::Buffer();
    // The cast keeps the low eight bits, so a count has to be 255 or less.
    return oneByte(static_cast<std::uint8_t>(recordCount));
}

qv::Buffer FileAppDataSizeDO::value() const
{
    return twoBytes(size);
}

KID::KID(bool tag83, const service::KeyRef &key, std::uint8_t extra) : PrimitiveDataObject(tag83 ? 0x83 : 0x84)
{
    // A specific key 5 with extra 00 becomes 80 05 00. The mask keeps the key number out of the
    // scope bit.
    const std::uint8_t v[] = {static_cast<std::uint8_t>(key.global ? 0x00 : 0x80),
                              static_cast<std::uint8_t>(key.keyNumber & 0x7F), extra};
    bytes = qv::Buffer(v, sizeof v);
}

qv::Buffer AlgID::value() const
{
    const int n = iso7816::minimumByteCount(number);
    std::uint32_t v = number;
    // 0x123 needs two bytes and its leading byte is 01, so it becomes 0x1230; 0x1130 stays as it
    // is. Only a zero nibble is shifted out, so the result still fits n bytes.
    if (((v >> (8 * (n - 1))) & 0xF0) == 0)
        v <<= 4;
    return iso7816::toBytes(v, n);
}

FCPTransparentEF::FCPTransparentEF(std::uint16_t fileSize, const qv::Buffer &fileId, std::uint8_t ruleNumber)
    : sizeObject(new TransparentFileSizeDO(fileSize)),
      descriptor(new FileDescriptorDO(shareable, workingEf, transparentStructure)),
      identifier(new iso7816::FileIdDO(fileId)), lifeCycle(new iso7816::LifeCycleStatusDO(activated)),
      rule(new ARR(oneByte(ruleNumber))), security(new FileSecurityTemplate())
{
    // The rule goes in first, so the template is complete when it joins the FCP. The AutoPtr
    // members keep ownership of the children.
    security->add(rule.get());
    add(sizeObject.get());
    add(descriptor.get());
    add(identifier.get());
    add(lifeCycle.get());
    add(security.get());
}

FCPLinearVarEF::FCPLinearVarEF(std::uint16_t fileSize, const qv::Buffer &fileId, std::int32_t maxRecordSize,
                               std::int32_t recordCount, std::uint8_t ruleNumber)
    // Data coding 41: write behaviour 40 and data unit size 01.
    : descriptor(new FileDescriptorDO(shareable, workingEf, linearVariableStructure, 0x40, false, false, 0x01,
                                      maxRecordSize, recordCount)),
      identifier(new iso7816::FileIdDO(fileId)), sizeObject(new FileAppDataSizeDO(fileSize)),
      lifeCycle(new iso7816::LifeCycleStatusDO(activated)), rule(new ARR(oneByte(ruleNumber))),
      security(new FileSecurityTemplate())
{
    security->add(rule.get());
    add(descriptor.get());
    add(identifier.get());
    add(sizeObject.get());
    add(lifeCycle.get());
    add(security.get());
}

} // namespace detail
} // namespace halcyte
} // namespace tarvo
} // namespace card
