// cardhub: the per-user card service.
#include "service/EntryPoints.h"
#include "service/ServiceHost.h"

namespace
{

// Registrations live in the framework, which this program does not run yet:
// there is nothing to release.
class NoRegistrations final : public iso24727::service::IClientRelease
{
public:
    void releaseClient(uint32_t) override {}
};

} // namespace

int main(int argc, char **argv)
{
    NoRegistrations release;
    return iso24727::service::runServiceHost(
        argc, argv, iso24727::service::completeEntryPoints(iso24727::service::serviceEntryPoints()), release);
}
