#include "card/BaseInterface.h"

#include <algorithm>

namespace card
{

BaseInterface::~BaseInterface()
{
    interfaceNames.clear();
}

bool BaseInterface::hasInterface(const std::string &name) const
{
    return std::find(interfaceNames.begin(), interfaceNames.end(), name) != interfaceNames.end();
}

boost::shared_ptr<IBaseInterface> BaseInterface::getInterface(const std::string &name)
{
    if (!hasInterface(name))
        throw UnsupportedInterfaceException();
    return getSelf();
}

boost::shared_ptr<const IBaseInterface> BaseInterface::getInterface(const std::string &name) const
{
    if (!hasInterface(name))
        throw UnsupportedInterfaceException();
    return getSelf();
}

const std::vector<std::string> &BaseInterface::getInterfaceNames() const
{
    return interfaceNames;
}

void BaseInterface::registerInterface(const std::string &name)
{
    interfaceNames.push_back(name);
}

} // namespace card
