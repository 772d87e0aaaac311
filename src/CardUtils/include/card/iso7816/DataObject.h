#ifndef CARD_ISO7816_DATAOBJECT_H
#define CARD_ISO7816_DATAOBJECT_H

#include <cstdint>
#include <vector>

#include "qv/Buffer.h"

namespace card
{
namespace iso7816
{

// Number of bytes from the highest non-zero byte of v down to its lowest:
// 1 to 4, and 1 for 0.
int minimumByteCount(std::uint32_t v) noexcept;
// The last n bytes of v written as four big-endian bytes.
qv::Buffer toBytes(std::uint32_t v, int n);

// A data object for command data fields. Tag and length are both written in
// their fewest bytes, with no BER length prefix: the cards that take these
// objects read a length of 128 to 255 as one byte.
class DataObject
{
public:
    explicit DataObject(std::uint32_t tag) : tag_(tag) {}
    virtual std::uint32_t getTag() const { return tag_; }
    virtual qv::Buffer value() const = 0;
    virtual qv::Buffer encode() const;
    virtual bool isConstructed() const = 0;
    virtual ~DataObject() = default;

protected:
    DataObject(const DataObject &) = default;
    DataObject &operator=(const DataObject &) = default;

private:
    std::uint32_t tag_;
};

class PrimitiveDataObject : public DataObject
{
public:
    using DataObject::DataObject;
    bool isConstructed() const override { return false; }
};

// Holds its children by plain pointer: whoever adds a child keeps it alive
// at least as long as this object and deletes it.
class ConstructedDataObject : public DataObject
{
public:
    using DataObject::DataObject;
    void add(const DataObject *child) { children_.push_back(child); }
    // In the order they were added.
    const std::vector<const DataObject *> &children() const noexcept { return children_; }
    qv::Buffer value() const override;
    bool isConstructed() const override { return true; }

private:
    std::vector<const DataObject *> children_;
};

// File control parameters (FCP template).
class FileControlParameterDO : public ConstructedDataObject
{
public:
    FileControlParameterDO() : ConstructedDataObject(0x62) {}
};

class TransparentFileSizeDO : public PrimitiveDataObject
{
public:
    explicit TransparentFileSizeDO(std::uint32_t size) : PrimitiveDataObject(0x80), size_(size) {}
    qv::Buffer value() const override;

private:
    std::uint32_t size_;
};

class LifeCycleStatusDO : public PrimitiveDataObject
{
public:
    explicit LifeCycleStatusDO(std::uint32_t status) : PrimitiveDataObject(0x8A), status_(status) {}
    qv::Buffer value() const override;

private:
    std::uint32_t status_;
};

class FileIdDO : public PrimitiveDataObject
{
public:
    explicit FileIdDO(const qv::Buffer &fileId) : PrimitiveDataObject(0x83), fileId_(fileId) {}
    qv::Buffer value() const override { return fileId_; }

private:
    qv::Buffer fileId_;
};

class FileDescriptorDO : public PrimitiveDataObject
{
public:
    FileDescriptorDO(std::uint32_t shareable, std::uint32_t category, std::uint32_t structure);
    FileDescriptorDO(std::uint32_t shareable, std::uint32_t category, std::uint32_t structure,
                     std::uint32_t writeBehaviour, bool tlvStructure, bool ffValid, std::uint32_t dataUnitSize,
                     std::int32_t maxRecordSize, std::int32_t recordCount);

    // Built from the four parts below, each of which a card family may replace.
    qv::Buffer value() const override;
    virtual unsigned char descriptorByte() const;
    virtual qv::Buffer dataCodingByte() const;
    virtual qv::Buffer maxRecordSizeBytes() const;
    virtual qv::Buffer recordCountBytes() const;
    // 38 for a DF.
    std::uint32_t fileType() const noexcept { return category; }

protected:
    std::uint32_t shareable;
    std::uint32_t category;
    std::uint32_t structure;
    bool hasDataCoding;
    bool tlvStructure;
    bool ffValid;
    std::uint32_t writeBehaviour;
    std::uint32_t dataUnitSize;
    std::int32_t maxRecordSize; // negative: absent
    std::int32_t recordCount;   // negative: absent
};

} // namespace iso7816
} // namespace card

#endif
