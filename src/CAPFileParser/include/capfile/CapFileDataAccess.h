#ifndef CAPFILE_CAPFILEDATAACCESS_H
#define CAPFILE_CAPFILEDATAACCESS_H

#include <list>
#include <string>

#include "qv/Buffer.h"

namespace card::util::capfile
{

// What the card services ask of a CAP file: the package AID, the AID of its
// applet and its LOAD commands. Every question reads the archive anew.
class CapFileDataAccess
{
public:
    explicit CapFileDataAccess(const std::string &path);

    void getPackageAID(std::string &aid) const;
    void getPackageAID(qv::Buffer &aid) const;
    void getClassAID(std::string &aid) const;
    void getClassAID(qv::Buffer &aid) const;
    // The LOAD commands for blocks of 1 to 254 bytes, in sending order.
    void getLoadDataApdus(unsigned blockSize, std::list<qv::Buffer> &apdus);

private:
    std::string path_;
};

} // namespace card::util::capfile

#endif
