// A 2048-bit RSA decipher on the card rig's Halcyte cards: as one
// extended-length command (halcyte33) and as a chain of two short commands
// (halcyte31), each with its MANAGE SECURITY ENVIRONMENT, and a plain SELECT
// in the same run as the floor of one exchange.
// Expects the rig running (scripts/bench.sh starts it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "ConnectionChannel.h"
#include "card/tarvo/halcyte/Halcyte31Card.h"
#include "card/tarvo/halcyte/Halcyte33Card.h"
#include "card/tarvo/halcyte/impl/RsaEngines.h"
#include "ifd/IFDContext.h"

namespace
{

using Clock = std::chrono::steady_clock;
using card::tarvo::halcyte::AbstractHalcyte3xCard;

constexpr int kRounds = 20;

void insert(const std::string &profile)
{
    const std::string card = std::string("'") + RIG_SCRIPTS + "/rig-card.sh' --reader 0 ";
    if (std::system((card + "remove >/dev/null 2>&1").c_str()) != 0 ||
        std::system((card + "insert " + profile + " >/dev/null").c_str()) != 0)
        throw std::runtime_error("cannot insert " + profile + " (is the rig running?)");
}

boost::shared_ptr<card::testing::ConnectionChannel> connect(ifd::IFDContext &context)
{
    for (const auto &terminal : context.getTerminals())
        if (terminal->getProperty("friendly.name") == "Virtual PCD 00 00")
            return boost::make_shared<card::testing::ConnectionChannel>(terminal->connect(1, false, false));
    throw std::runtime_error("no reader Virtual PCD 00 00");
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millis(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

qv::Buffer cryptogram(const std::string &base)
{
    const std::string plain = base + "/plain.bin";
    const std::string out = base + "/cryptogram.bin";
    std::ofstream(plain) << "Halcyte decipher bench";
    const std::string command = "openssl pkeyutl -encrypt -pubin -inkey '" HALCYTE_KEYS "/rsa2048.pub.pem' -in '" +
                                plain + "' -out '" + out + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl pkeyutl failed");
    std::ifstream in(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return qv::Buffer(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

struct Figures {
    std::vector<double> decipher;
    std::vector<double> select;
};

template <class Card> void run(ifd::IFDContext &context, const std::string &profile, const qv::Buffer &data, Figures &f)
{
    insert(profile + ":user-pin=1234");
    const auto channel = connect(context);
    Card card(*channel, channel->connection().getATR().getBytes(), qv::Buffer());
    card.select(*channel, card::iso7816::SELECT_BY_DF_NAME, card::iso7816::OCCURRENCE_FIRST, card::iso7816::INFO_NONE,
                qv::Buffer::fromHex("A000000063504B43532D3135"));
    const std::string pin = "1234";
    card.verify(*channel, card::iso7816::KeyReference{false, 5},
                qv::Buffer(reinterpret_cast<const unsigned char *>(pin.data()), pin.size()));
    card::tarvo::halcyte::impl::RsaCipherEngine engine(&card);
    card::service::KeyRef key;
    key.keyNumber = 0x0D;
    engine.init(*channel, key, card::crypto::ICipher::DECIPHER_MODE);
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        if (engine.decipher(*channel, data).empty())
            throw std::runtime_error("empty plain text");
        f.decipher.push_back(millis(Clock::now() - start));
        start = Clock::now();
        card.select(*channel, card::iso7816::SELECT_EF_UNDER_CURRENT_DF, card::iso7816::OCCURRENCE_FIRST,
                    card::iso7816::INFO_NONE, qv::Buffer::fromHex("5031"));
        f.select.push_back(millis(Clock::now() - start));
    }
}

} // namespace

int main()
{
    const char *temp = std::getenv("TEMP");
    const std::string base = std::string(temp && *temp ? temp : "/tmp") + "/tarvo-halcyte-bench";
    const std::string conf = base + "/apps/Tarvo/Veldmark/conf";
    boost::filesystem::create_directories(conf);
    setenv("APPDATA", (base + "/apps").c_str(), 1);
    std::ofstream(conf + "/Quorvane.conf", std::ios::trunc) << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n}\n";

    Figures extended, chained;
    try {
        const qv::Buffer data = cryptogram(base);
        auto context = ifd::IFDContext::getInstance();
        run<card::tarvo::halcyte::Halcyte33Card>(*context, "halcyte33", data, extended);
        run<card::tarvo::halcyte::Halcyte31Card>(*context, "halcyte31", data, chained);
        context.reset();
        ifd::IFDContext::releaseInstance();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tarvo_halcyte_bench: %s\n", e.what());
        return 1;
    }
    std::vector<double> selects = extended.select;
    selects.insert(selects.end(), chained.select.begin(), chained.select.end());
    std::printf("tarvo_halcyte_bench: 2048-bit decipher, median of %d: extended APDU (halcyte33) %.2f ms, "
                "chain of two (halcyte31) %.2f ms; plain SELECT %.2f ms\n",
                kRounds, median(extended.decipher), median(chained.decipher), median(selects));
    return 0;
}
