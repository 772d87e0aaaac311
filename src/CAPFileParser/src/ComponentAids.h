#ifndef CAPFILE_COMPONENTAIDS_H
#define CAPFILE_COMPONENTAIDS_H

#include <string>

#include "capfile/UnzippedItemMap.h"

namespace card::util::capfile
{

// The package AID of a Header component and the applet AID of an Applet
// component, as upper-case hexadecimal text.
std::string packageAidOf(const ItemBytes &header);
std::string appletAidOf(const ItemBytes &applet);

} // namespace card::util::capfile

#endif
