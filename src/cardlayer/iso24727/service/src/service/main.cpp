// cardhub: the per-user card service.
#include "iso24727/Framework.h"
#include "iso24727/FrameworkException.h"
#include "service/EntryPoints.h"
#include "service/ServiceHost.h"

namespace
{

// A client process has ended: its registration and connections go with it.
// Nothing to do before the first Initialize built the framework, nor for a
// client that already said Terminate (code 3).
class FrameworkRelease final : public iso24727::service::IClientRelease
{
public:
    void releaseClient(uint32_t processId) override
    {
        const auto framework = iso24727::Framework::getInstance(false);
        if (!framework)
            return;
        try {
            framework->releaseRessources(processId);
        } catch (const iso24727::FrameworkException &e) {
            if (e.code != API_NOT_INITIALIZED)
                throw;
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    FrameworkRelease release;
    return iso24727::service::runServiceHost(
        argc, argv, iso24727::service::completeEntryPoints(iso24727::service::serviceEntryPoints()), release);
}
