#ifndef CARD_BASEINTERFACE_H
#define CARD_BASEINTERFACE_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "card/IBaseInterface.h"
#include "qv/Visibility.h"

namespace card
{

// The look-up every card service object inherits. A concrete service
// registers its names in its constructor and hands itself out through its
// shared-from-this link, so it must be owned by a shared pointer before
// anyone looks it up (boost::bad_weak_ptr otherwise).
class QV_VISIBLE BaseInterface : public virtual IBaseInterface
{
public:
    ~BaseInterface() override;

    bool hasInterface(const std::string &name) const override;
    boost::shared_ptr<IBaseInterface> getInterface(const std::string &name) override;
    boost::shared_ptr<const IBaseInterface> getInterface(const std::string &name) const override;
    const std::vector<std::string> &getInterfaceNames() const override;

    // The complete object, sharing ownership with its owners.
    virtual boost::shared_ptr<IBaseInterface> getSelf() = 0;
    virtual boost::shared_ptr<const IBaseInterface> getSelf() const = 0;

protected:
    BaseInterface() = default;
    BaseInterface(const BaseInterface &) = default;
    BaseInterface &operator=(const BaseInterface &) = default;

    // Appends a name; a name registered twice is listed twice.
    void registerInterface(const std::string &name);

private:
    std::vector<std::string> interfaceNames;
};

} // namespace card

#endif
