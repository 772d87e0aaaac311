/*
 * Holds an ordered list of command APDUs that it owns, builds single APDUs from their fields and
 * copies the list out as raw buffers. Copying a group clones its APDUs, so two groups never share
 * one. Pointers from GetData are borrowed and end with the group's contents.
 */
#include "capfile/CommandApduGroup.h"

#include "qv/Exception.h"

namespace card::util::capfile
{

CommandApduGroup::CommandApduGroup(const CommandApduGroup &other)
{
    *this = other;
}

CommandApduGroup &CommandApduGroup::operator=(const CommandApduGroup &other)
{
    // Without this test a self-assignment would empty the list before copying from it.
    if (this == &other)
        return *this;
    RemoveAll();
    for (const auto &apdu : other.apdus_)
        AddOwnership(std::make_unique<qv::CommandAPDU>(*apdu));
    return *this;
}

CommandApduGroup::~CommandApduGroup()
{
    // An exception leaving a destructor would end the program, so none is let out.
    try {
        RemoveAll();
    } catch (...) {
    }
}

std::unique_ptr<qv::CommandAPDU>
CommandApduGroup::CreateJavaCardIccCommandApdu(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2,
                                               std::uint32_t lc, const unsigned char *data, unsigned char le)
{
    if (lc < 1)
        QV_THROW(qv::Exception, "Container failed to create the APDU. The given argument for Lc is less than one.");
    if (lc > 65535)
        QV_THROW(qv::Exception, "Container failed to create the APDU. The given argument for Lc is to great.");
    if (!data)
        QV_THROW(qv::Exception,
                 "Container failed to create the APDU. The given buffer for the APDU data is inaccessible.");
    // The total is four header bytes, the Lc field, the data and one Le byte. Lc takes one byte
    // below 255 and three from there on, hence 6 or 8 extra bytes. For 300 data bytes the field is
    // 00 01 2C and the APDU has 308 bytes.
    const bool shortLc = lc < 255;
    qv::Buffer bytes(lc + (shortLc ? 6 : 8));
    std::size_t at = 0;
    unsigned char *out = bytes.data();
    out[at++] = cla;
    out[at++] = ins;
    out[at++] = p1;
    out[at++] = p2;
    if (shortLc) {
        out[at++] = static_cast<unsigned char>(lc);
    } else {
        out[at++] = 0x00;
        out[at++] = static_cast<unsigned char>(lc >> 8);
        out[at++] = static_cast<unsigned char>(lc);
    }
    std::copy(data, data + lc, out + at);
    at += lc;
    out[at] = le;
    return std::make_unique<qv::CommandAPDU>(bytes.size(), bytes.data());
}

int CommandApduGroup::AddOwnership(std::unique_ptr<qv::CommandAPDU> apdu)
{
    if (!apdu)
        QV_THROW(qv::Exception,
                 "Container failed to add a new element to the array. The given argument is inaccessible.");
    apdus_.push_back(std::move(apdu));
    // The index of the new element, usable with GetData until RemoveAll.
    return static_cast<int>(apdus_.size()) - 1;
}

qv::CommandAPDU *CommandApduGroup::GetData(int index) const
{
    const auto count = static_cast<long long>(apdus_.size());
    // Negative indexes count from the end: with three elements -1 gives the last, while -4 becomes
    // -1 and throws. The wider type keeps the addition from overflowing.
    long long at = index;
    if (at < 0)
        at += count;
    if (at < 0 || at >= count)
        QV_THROW(qv::Exception, "Container failed to return an element within the array. The given index is invalid "
                                "or out of bounds.");
    qv::CommandAPDU *apdu = apdus_[static_cast<std::size_t>(at)].get();
    if (!apdu)
        QV_THROW(qv::Exception, "Container failed to reference an element within the array. The specified element is "
                                "not accessible.");
    return apdu;
}

void CommandApduGroup::RemoveAll()
{
    apdus_.clear();
}

void CommandApduGroup::CopyToBuffers(std::list<qv::Buffer> &buffers) const
{
    // Each buffer wipes its bytes as it goes.
    buffers.clear();
    for (const auto &apdu : apdus_)
        buffers.emplace_back(apdu->data(), apdu->size());
}

} // namespace card::util::capfile
