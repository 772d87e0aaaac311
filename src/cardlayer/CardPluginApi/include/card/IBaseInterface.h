#ifndef CARD_IBASEINTERFACE_H
#define CARD_IBASEINTERFACE_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "card/UnsupportedInterfaceException.h"
#include "qv/Visibility.h"

namespace card
{

// Look-up of card services by name. Objects made by one deliverable are
// called through this table by another, so the order of the operations is
// part of the contract and must not change.
class QV_VISIBLE IBaseInterface
{
public:
    virtual ~IBaseInterface() = default;

    // Exact, case-sensitive match of a registered name.
    virtual bool hasInterface(const std::string &name) const = 0;
    // The object itself when it offers the named service, else
    // UnsupportedInterfaceException.
    virtual boost::shared_ptr<IBaseInterface> getInterface(const std::string &name) = 0;
    virtual boost::shared_ptr<const IBaseInterface> getInterface(const std::string &name) const = 0;
    // The offered names in registration order.
    virtual const std::vector<std::string> &getInterfaceNames() const = 0;
};

} // namespace card

#endif
