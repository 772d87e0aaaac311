// Reads fuzzer bytes as a directory file through the fake card's file
// access. The first byte chooses the file (0: EF.ODF; the object directory
// files join later); the rest is its content. EF.ODF: every identifier is
// asked for; each is empty or two bytes, and only the module's own
// exceptions may come out.
#include <cstdint>
#include <cstdlib>

#include "FakeCard.h"
#include "ScriptedChannel.h"
#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/ODF.h"
#include "app/pkcs15/oss/OssCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || data[0] != 0)
        return 0;
    const auto card = p15test::FakeCard::make();
    card->state().files["5031"] = qv::Buffer(data + 1, size - 1);
    const boost::shared_ptr<app::pkcs15::P15Application> application(new app::pkcs15::P15Application(card, "fuzz", ""));
    card::testing::ScriptedChannel channel;
    const auto &odf = application->getODF();
    try {
        for (int type = app::pkcs15::fs::P15File::EF_CDF; type <= app::pkcs15::fs::P15File::EF_TokenInfo; ++type) {
            const qv::Buffer id = odf->getFileId(channel, application->getFileAccessService(), type);
            if (!id.empty() && id.size() != 2)
                std::abort();
        }
    } catch (const app::ApplicationException &) {
    } catch (const ::oss::oss_error &) {
    }
    if (odf->mustRead)
        std::abort();
    return 0;
}
