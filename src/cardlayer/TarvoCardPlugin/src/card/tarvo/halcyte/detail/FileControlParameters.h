#ifndef CARD_TARVO_HALCYTE_DETAIL_FILECONTROLPARAMETERS_H
#define CARD_TARVO_HALCYTE_DETAIL_FILECONTROLPARAMETERS_H

#include <cstdint>

#include "card/iso7816/DataObject.h"
#include "card/service/KeyRef.h"
#include "qv/AutoPtr.h"
#include "qv/Buffer.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{
namespace detail
{

// File size of a transparent EF: always two bytes.
class TransparentFileSizeDO : public iso7816::TransparentFileSizeDO
{
public:
    explicit TransparentFileSizeDO(std::uint16_t fileSize);
    qv::Buffer value() const override;

private:
    std::uint16_t size;
};

// The operating system's descriptor: data coding 41 for every structure but
// the transparent one, the record size in two bytes, the count in one.
class FileDescriptorDO : public iso7816::FileDescriptorDO
{
public:
    using iso7816::FileDescriptorDO::FileDescriptorDO;
    qv::Buffer dataCodingByte() const override;
    qv::Buffer maxRecordSizeBytes() const override;
    qv::Buffer recordCountBytes() const override;
};

// Size of a record EF's storage (85), two bytes.
class FileAppDataSizeDO : public iso7816::PrimitiveDataObject
{
public:
    explicit FileAppDataSizeDO(std::uint16_t fileSize) : PrimitiveDataObject(0x85), size(fileSize) {}
    qv::Buffer value() const override;

private:
    std::uint16_t size;
};

// Access-rule reference (8B): the number of a rule of the DF's rule file.
class ARR : public iso7816::PrimitiveDataObject
{
public:
    explicit ARR(const qv::Buffer &ruleBytes) : PrimitiveDataObject(0x8B), bytes(ruleBytes) {}
    qv::Buffer value() const override { return bytes; }

private:
    qv::Buffer bytes;
};

// Security attributes (A1) holding the rule reference.
class FileSecurityTemplate : public iso7816::ConstructedDataObject
{
public:
    FileSecurityTemplate() : ConstructedDataObject(0xA1) {}
};

// Key identifier of MANAGE SECURITY ENVIRONMENT: scope (80 specific, 00
// global), key number and a trailing byte.
class KID : public iso7816::PrimitiveDataObject
{
public:
    // tag83 chooses 83, else 84.
    KID(bool tag83, const service::KeyRef &key, std::uint8_t extra);
    qv::Buffer value() const override { return bytes; }

private:
    qv::Buffer bytes;
};

// Algorithm identifier (89): the number in its fewest bytes, shifted by a
// nibble when the leading one is zero.
class AlgID : public iso7816::PrimitiveDataObject
{
public:
    explicit AlgID(std::uint32_t algorithm) : PrimitiveDataObject(0x89), number(algorithm) {}
    qv::Buffer value() const override;

private:
    std::uint32_t number;
};

// FCP of a transparent EF: size, descriptor, identifier, life cycle 05 and
// the access rule.
class FCPTransparentEF : public iso7816::FileControlParameterDO
{
public:
    FCPTransparentEF(std::uint16_t fileSize, const qv::Buffer &fileId, std::uint8_t rule);
    FCPTransparentEF(const FCPTransparentEF &) = delete;
    FCPTransparentEF &operator=(const FCPTransparentEF &) = delete;

private:
    qv::AutoPtr<TransparentFileSizeDO> sizeObject;
    qv::AutoPtr<FileDescriptorDO> descriptor;
    qv::AutoPtr<iso7816::FileIdDO> identifier;
    qv::AutoPtr<iso7816::LifeCycleStatusDO> lifeCycle;
    qv::AutoPtr<ARR> rule;
    qv::AutoPtr<FileSecurityTemplate> security;
};

// FCP of a linear EF with records of variable length.
class FCPLinearVarEF : public iso7816::FileControlParameterDO
{
public:
    FCPLinearVarEF(std::uint16_t fileSize, const qv::Buffer &fileId, std::int32_t maxRecordSize,
                   std::int32_t recordCount, std::uint8_t rule);
    FCPLinearVarEF(const FCPLinearVarEF &) = delete;
    FCPLinearVarEF &operator=(const FCPLinearVarEF &) = delete;

private:
    qv::AutoPtr<FileDescriptorDO> descriptor;
    qv::AutoPtr<iso7816::FileIdDO> identifier;
    qv::AutoPtr<FileAppDataSizeDO> sizeObject;
    qv::AutoPtr<iso7816::LifeCycleStatusDO> lifeCycle;
    qv::AutoPtr<ARR> rule;
    qv::AutoPtr<FileSecurityTemplate> security;
};

} // namespace detail
} // namespace halcyte
} // namespace tarvo
} // namespace card

#endif
