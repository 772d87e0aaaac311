#ifndef CAPFILE_COMMANDAPDUGROUP_H
#define CAPFILE_COMMANDAPDUGROUP_H

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "qv/Buffer.h"
#include "qv/CommandAPDU.h"

namespace card::util::capfile
{

// The LOAD commands of a package, owned, in build order.
class CommandApduGroup
{
public:
    CommandApduGroup() = default;
    // A deep copy: every command is copied.
    CommandApduGroup(const CommandApduGroup &other);
    CommandApduGroup &operator=(const CommandApduGroup &other);
    virtual ~CommandApduGroup();

    // CLA INS P1 P2, Lc in one byte below 255 and as 00 HH LL from 255 on,
    // the Lc data bytes, Le.
    static std::unique_ptr<qv::CommandAPDU> CreateJavaCardIccCommandApdu(unsigned char cla, unsigned char ins,
                                                                         unsigned char p1, unsigned char p2,
                                                                         std::uint32_t lc, const unsigned char *data,
                                                                         unsigned char le);

    // Takes the command over; returns its index.
    int AddOwnership(std::unique_ptr<qv::CommandAPDU> apdu);
    // A negative index counts from the end.
    qv::CommandAPDU *GetData(int index) const;
    void RemoveAll();
    bool IsEmpty() const { return apdus_.empty(); }
    std::size_t GetCount() const { return apdus_.size(); }
    // Replaces the list (each old buffer wiped) with copies of the commands.
    void CopyToBuffers(std::list<qv::Buffer> &buffers) const;

private:
    std::vector<std::unique_ptr<qv::CommandAPDU>> apdus_;
};

} // namespace card::util::capfile

#endif
