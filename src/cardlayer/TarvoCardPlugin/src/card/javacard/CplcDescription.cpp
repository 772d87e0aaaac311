/*
 * Fills in a card's description from its CPLC data. describeModel sets the fixed values first,
 * then takes the given data or selects the card manager and reads it, and passes it to
 * describeFromCplc.
 */
#include "card/javacard/CplcDescription.h"

#include <string>

#include "card/util/CPLCParser.h"
#include "qv/DerNode.h"

namespace card
{
namespace javacard
{

namespace
{

constexpr std::uint16_t cplcTag = 0x9F7F;

std::string fieldHex(const util::CPLCParser &parser, int field)
{
    // A null pointer means the parser has no such field, which becomes empty text.
    const qv::Buffer *bytes = parser.get(field);
    return bytes ? bytes->toHex("", true) : std::string();
}

} // namespace

qv::Buffer readCplc(const gp::AbstractGlobalPlatformCard &card, IChannel &channel)
{
    qv::DerNode answer;
    // The answer is parsed as children of an unnamed node, so that the 9F7F object itself can be
    // found by its tag.
    answer.parseChildren(card.getData(channel, cplcTag));
    qv::Buffer cplc;
    answer.findChildValue(cplcTag, cplc);
    return cplc;
}

void describeFromCplc(AbstractCard &card, const qv::Buffer &cplc)
{
    util::CPLCParser parser;
    parser.parse(cplc);
    // One missing field stands for data that could not be parsed; the card then keeps its values.
    if (!parser.get(util::CPLCParser::IC_FABRICATOR))
        return;
    const std::string fabricator = fieldHex(parser, util::CPLCParser::IC_FABRICATOR);
    const std::string batch = fieldHex(parser, util::CPLCParser::IC_BATCH_ID);
    const std::string serial = fieldHex(parser, util::CPLCParser::IC_SERIAL_NUMBER);
    const std::string manufacturer = fieldHex(parser, util::CPLCParser::ICC_MANUFACTURER);
    // Fabricator 1234, batch 5678 and serial 00000001 give "1234567800000001".
    card.serialNumber = fabricator + batch + serial;
    card.chipFabricator = fabricator;
    card.chipBatchId = batch;
    card.manufacturer = manufacturer;
}

void describeModel(gp::AbstractGlobalPlatformCard &card, IChannel &channel, const qv::Buffer &cplc,
                   const std::string &model)
{
    // These are set outside the try block, so they hold even when the CPLC step fails.
    card.name = model;
    card.protocol = channel.getProtocol();
    card.minPinLength = 1;
    card.maxPinLength = 127;
    try {
        if (cplc.empty()) {
            // The select must come first, as GET DATA is answered by the selected application.
            card.selectCardManager(channel);
            describeFromCplc(card, readCplc(card, channel));
        } else {
            describeFromCplc(card, cplc);
        }
    } catch (...) {
        // The description is informative: a card that does not give its
        // CPLC data is still usable with the defaults.
    }
}

} // namespace javacard
} // namespace card
