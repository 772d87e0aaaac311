// Runs card recognition on a recognition file and card answers chosen by the
// fuzzer. Input: one byte n, then n bytes of ATR (at most 33), two bytes
// (big-endian) giving the length of the recognition file's text, the text,
// then a run of answers, each a length byte and that many bytes. A malformed
// probe command (ApduException, IndexException) and a script that runs dry
// are expected; any other exception, or a card whose name is not one of the
// registry's, is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "FuzzInput.h"
#include "ScriptedChannel.h"
#include "card/CardException.h"
#include "card/plugin/CardCreators.h"
#include "card/plugin/TarvoCardPlugin.h"
#include "plugin/IContext.h"
#include "qv/Exception.h"

namespace
{

class Context final : public plugin::IContext
{
public:
    explicit Context(std::string path) : path_(std::move(path)) {}
    boost::optional<std::string> getValue(const std::string &key) const override
    {
        return key == "plugin.conf" ? boost::optional<std::string>(path_) : boost::none;
    }

private:
    std::string path_;
};

// One file for the whole run, in a folder of the run's own.
struct Setup {
    std::string dir;
    std::string path;
    card::TarvoCardPlugin plugin;
    Setup()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv-fuzz-XXXXXX";
        if (!::mkdtemp(&pattern[0]))
            std::abort();
        dir = pattern;
        path = dir + "/recognition.conf";
        Context context(path);
        plugin.initialize(context);
    }
    ~Setup()
    {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Setup setup;
    card::testing::FuzzInput input(data, size);
    const qv::Buffer atr = input.bytes(input.byte() % 34);
    const std::size_t textLength = (std::size_t(input.byte()) << 8) | input.byte();
    const qv::Buffer text = input.bytes(textLength);
    {
        std::ofstream file(setup.path, std::ios::trunc | std::ios::binary);
        file.write(reinterpret_cast<const char *>(text.data()), static_cast<std::streamsize>(text.size()));
    }
    ::chmod(setup.path.c_str(), 0644);
    card::testing::ScriptedChannel channel;
    while (!input.empty())
        channel.answerAny(input.bytes(input.byte()));

    try {
        const boost::shared_ptr<card::ICard> made = setup.plugin.createCard(channel, atr);
        if (made) {
            const auto names = card::cardCreatorNames();
            if (std::find(names.begin(), names.end(), made->getName()) == names.end())
                std::abort();
            if (made->getATR() != atr)
                std::abort();
        }
    } catch (const card::ApduException &) {
    } catch (const qv::IndexException &) {
    } catch (const card::testing::ScriptMismatch &) {
    }
    return 0;
}
