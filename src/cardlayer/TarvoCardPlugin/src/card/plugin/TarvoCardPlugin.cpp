#include "card/plugin/TarvoCardPlugin.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/optional.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "card/Apdu.h"
#include "card/CardException.h"
#include "card/Response.h"
#include "card/T0T1Channel.h"
#include "card/plugin/CardCreators.h"
#include "qv/DerNode.h"
#include "qv/Log.h"
#include "qv/platform/LoadCheck.h"

namespace card
{

namespace
{

using boost::property_tree::ptree;

const char *const unknownJavaCard = "Unknown JavaCard";
constexpr std::uint8_t insGetData = 0xCA;
constexpr std::uint16_t tagCplc = 0x9F7F;

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A piece is one hexadecimal number, written with or without "0x".
bool isHexNumber(const std::string &piece)
{
    std::size_t start = 0;
    if (piece.size() > 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X'))
        start = 2;
    if (start == piece.size())
        return false;
    return std::all_of(piece.begin() + static_cast<std::ptrdiff_t>(start), piece.end(), isHexDigit);
}

// Bytes written as blank-separated hexadecimal numbers, each giving its low
// eight bits. A piece that is no number makes the whole entry unusable: an
// error line names it and nothing is returned.
boost::optional<qv::Buffer> readBytes(const std::string &text, const std::string &section, const std::string &key,
                                      qv::Log &log)
{
    std::istringstream pieces(text);
    std::string piece;
    while (std::getline(pieces, piece, ' ')) {
        if (!piece.empty() && !isHexNumber(piece)) {
            log.error("Ignoring the entry " + key + " of section " + section +
                      " of the recognition file: it is not written as hexadecimal bytes");
            return boost::none;
        }
    }
    return qv::Buffer::fromHex(text, " ");
}

std::string valueAt(const ptree &tree, const std::string &section, const std::string &key)
{
    return tree.get<std::string>(section + "." + key, "");
}

bool contains(const qv::Buffer &data, const qv::Buffer &run)
{
    return std::search(data.begin(), data.end(), run.begin(), run.end()) != data.end();
}

// A key holding "SW" names status words: its first two characters go, the
// rest lists bytes in which SW1 SW2 must follow each other. Any other key is
// a run of bytes that must occur in the answer data.
bool keyMatches(const std::string &key, const std::string &section, std::uint8_t sw1, std::uint8_t sw2,
                const qv::Buffer &data, qv::Log &log)
{
    if (key.find("SW") != std::string::npos) {
        const boost::optional<qv::Buffer> statusWords = readBytes(key.substr(2), section, key, log);
        if (!statusWords)
            return false;
        for (std::size_t i = 0; i + 1 < statusWords->size(); ++i) {
            if ((*statusWords)[i] == sw1 && (*statusWords)[i + 1] == sw2)
                return true;
        }
        return false;
    }
    const boost::optional<qv::Buffer> run = readBytes(key, section, key, log);
    return run && contains(data, *run);
}

// The card manager by its AID, else the application selected by the empty
// SELECT by name. A card that refuses with 640B is one not to touch.
bool selectCardManager(IChannel &channel)
{
    static const unsigned char aid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
    const Apdu byAid(0x00, 0xA4, 0x04, 0x00, qv::Buffer(aid, sizeof aid));
    const Response answer = channel.setMode(0) << byAid;
    const std::uint16_t sw = answer.getSW();
    if (sw == 0x9000 || answer.getSW1() == 0x61 || answer.getSW1() == 0x6C)
        return true;
    if (sw == 0x640B)
        BOOST_THROW_EXCEPTION(CardException() << tag_command("Select card manager") << tag_status_code(sw));
    const Apdu byEmptyName(0x00, 0xA4, 0x04, 0x00, std::uint8_t(0x00));
    return (channel << byEmptyName).getSW() == 0x9000;
}

// Reads the recognition file, refusing one that others could have changed:
// the check is made on the file that was opened. False (after an error
// line) for a refused file; ptree_error when the file cannot be read or
// parsed.
bool readRecognitionFile(const std::string &path, ptree &tree, qv::Log &log)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw boost::property_tree::ini_parser_error("cannot open file", path, 0);
    struct stat status {
    };
    std::string text;
    bool trusted = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (trusted)
        trusted = (status.st_uid == 0 || status.st_uid == ::geteuid()) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!trusted) {
        ::close(fd);
        log.error(qv::platform::untrustedFileText(path));
        return false;
    }
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ::close(fd);
            if (got < 0)
                throw boost::property_tree::ini_parser_error("cannot read file", path, 0);
            break;
        }
        text.append(block, static_cast<std::size_t>(got));
    }
    std::istringstream stream(text);
    boost::property_tree::read_ini(stream, tree);
    return true;
}

struct Recognition {
    std::string name;
    qv::Buffer cplc;
    bool cardManager = false;
};

// The name found from the ATR, else from the probes. False when the card
// manager refused with 640B (no card at all) or the file was refused.
bool recognise(const std::string &path, T0T1Channel &channel, const qv::Buffer &atr, Recognition &found, qv::Log &log)
{
    try {
        ptree tree;
        if (!readRecognitionFile(path, tree, log))
            return false;

        if (const boost::optional<ptree &> atrs = tree.get_child_optional("ATR")) {
            for (const auto &entry : *atrs) {
                const boost::optional<qv::Buffer> bytes = readBytes(entry.first, "ATR", entry.first, log);
                if (!bytes || *bytes != atr)
                    continue;
                found.name = valueAt(tree, "ATR", entry.first);
                if (!found.name.empty())
                    return true;
            }
        }

        const boost::optional<ptree &> commands = tree.get_child_optional("Commands");
        if (!commands || commands->empty())
            return true;
        try {
            found.cardManager = selectCardManager(channel);
        } catch (const CardException &) {
            return false;
        }
        for (const auto &command : *commands) {
            const std::string &probe = command.first;
            const boost::optional<ptree &> keys = tree.get_child_optional(probe);
            if (!keys || keys->empty())
                continue;
            const boost::optional<qv::Buffer> bytes =
                readBytes(valueAt(tree, "Commands", probe), "Commands", probe, log);
            if (!bytes)
                continue;
            const Apdu apdu(*bytes);
            boost::optional<Response> answer;
            try {
                answer.emplace(channel.setMode(0) << apdu);
            } catch (const CardException &) {
                // An answer that never ends is no answer to match.
                continue;
            }
            if (answer->getSW() != 0x9000)
                continue;
            const qv::Buffer data = answer->getData();
            if (apdu.getIns() == insGetData) {
                qv::DerNode objects;
                objects.parseChildren(data);
                if (!objects.findChildValue(tagCplc, found.cplc))
                    found.cplc = data;
            }
            for (const auto &key : *keys) {
                if (!keyMatches(key.first, probe, answer->getSW1(), answer->getSW2(), data, log))
                    continue;
                found.name = valueAt(tree, probe, key.first);
                if (!found.name.empty())
                    return true;
                break;
            }
        }
    } catch (const boost::property_tree::ptree_error &) {
        log.error("Could not find or parse file: " + path);
    } catch (const ChannelException &) {
        // The card went: what was learnt before still counts.
    }
    return true;
}

} // namespace

TarvoCardPlugin::TarvoCardPlugin() = default;

TarvoCardPlugin::~TarvoCardPlugin() = default;

void TarvoCardPlugin::initialize(plugin::IContext &context)
{
    if (const boost::optional<std::string> path = context.getValue("plugin.conf"))
        configPath = *path;
}

void TarvoCardPlugin::start() {}

void TarvoCardPlugin::stop() {}

void TarvoCardPlugin::finalize() {}

boost::shared_ptr<ICard> TarvoCardPlugin::createCard(IChannel &channel, const qv::Buffer &atr)
{
    qv::Log log;
    boost::shared_ptr<ICard> card;
    if (configPath.empty())
        return card;

    T0T1Channel wrapper(channel);
    Recognition found;
    if (!recognise(configPath, wrapper, atr, found, log))
        return card;

    const CardCreator *creator = findCardCreator(found.name);
    if (!creator && found.cardManager)
        creator = findCardCreator(unknownJavaCard);
    if (creator)
        card = (*creator)(wrapper, atr, found.cplc);
    if (card)
        log.addParamOut("ATR", card->getATR());
    return card;
}

} // namespace card
