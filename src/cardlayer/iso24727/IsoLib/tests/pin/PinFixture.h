#ifndef PINTEST_PINFIXTURE_H
#define PINTEST_PINFIXTURE_H

#include <boost/make_shared.hpp>

#include "iso24727/application/protocol/PinCompare.h"
#include "isotest/FakeObjects.h"
#include "isotest/NullChannel.h"

namespace pintest
{

// A PIN DID over a fake PIN of a fake application.
struct Fixture {
    boost::shared_ptr<isotest::FakeApplication> application = boost::make_shared<isotest::FakeApplication>();
    boost::shared_ptr<isotest::FakePin> pin = boost::make_shared<isotest::FakePin>();
    boost::shared_ptr<iso24727::application::protocol::PinCompare> did =
        boost::make_shared<iso24727::application::protocol::PinCompare>(application, pin);
    isotest::NullChannel channel;
};

} // namespace pintest

#endif
