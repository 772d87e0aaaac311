// The card half of the token's mechanism list.
#include "Configuration.h"
#include "KeyPairGenMechanism.h"
#include "P11Exception.h"
#include "P11Token.h"
#include "RSADecryptMechanism.h"
#include "RSAEncryptMechanism.h"
#include "SignMechanism.h"
#include "SignRecoverMechanism.h"
#include "VerifyMechanism.h"
#include "VerifyRecoverMechanism.h"
#include "hubclient/iso24727.h"

namespace pkcs11
{

namespace
{

// Key sizes of a configured text the signature table does not know.
constexpr CK_ULONG DEFAULT_MIN_KEY_SIZE = 1024;
constexpr CK_ULONG DEFAULT_MAX_KEY_SIZE = 2048;

// Needs a class with a default constructor, the three setters and a static lookupMechanismInfo.
// The flags passed in tell the lookup which kind of entry is being built, so one type can have an
// entry for each of several kinds.
template <class MechanismClass>
std::shared_ptr<MechanismClass> makeEntry(CK_MECHANISM_TYPE type, const std::string &algorithm, CK_FLAGS flags)
{
    // Filled before the lookup, so a type the lookup does not know keeps 1024 and 2048 as its key
    // sizes.
    CK_MECHANISM_INFO info{DEFAULT_MIN_KEY_SIZE, DEFAULT_MAX_KEY_SIZE, 0};
    MechanismClass::lookupMechanismInfo(info, flags, type);
    auto entry = std::make_shared<MechanismClass>();
    entry->setType(type);
    entry->setAlgorithm(algorithm);
    entry->setMechanismInfo(info);
    return entry;
}

} // namespace

// The order of the appends matters: findMechanism returns the first entry that fits, so host
// entries come before the card's. Neither this override nor addCardMechanisms empties the list, so
// building again without clearMechanismList first would repeat the entries.
void P11Token::buildMechanismList()
{
    using namespace mechanism;
    P11TokenMechBase::buildMechanismList();
    if (supportsKeyPairGen())
        appendMechanism(
            makeEntry<KeyPairGenMechanism>(KEY_PAIR_GEN_TYPE, KEY_PAIR_GEN_ALGORITHM, flags::KEY_PAIR_GENERATION));
    addCardMechanisms();
}

void P11Token::addCardMechanisms()
{
    using namespace mechanism;
    if (supportsEncrypt())
        for (const auto &row : RSAEncryptMechanism::getMechanismMap())
            appendMechanism(makeEntry<RSAEncryptMechanism>(row.first, row.second, flags::RSA_ENCRYPT));
    if (supportsDecrypt())
        for (const auto &row : RSADecryptMechanism::getMechanismMap())
            appendMechanism(makeEntry<RSADecryptMechanism>(row.first, row.second, flags::RSA_DECRYPT));

    // One answer of the application serves the four tables.
    const std::vector<std::string> algorithms = readCardAlgorithms();
    // When the card's answer is empty, this loop and the next three add nothing, and the token
    // keeps its other entries.
    if (supportsSign())
        for (const auto &row : getAlgorithmList(tables::signature, algorithms))
            appendMechanism(makeEntry<SignMechanism>(row.first, row.second, flags::SIGN));
    if (supportsSignRecover())
        for (const auto &row : getAlgorithmList(tables::signRecover, algorithms))
            appendMechanism(makeEntry<SignRecoverMechanism>(row.first, row.second, flags::SIGN_RECOVER));
    if (supportsVerify())
        for (const auto &row : getAlgorithmList(tables::verification, algorithms))
            appendMechanism(makeEntry<VerifyMechanism>(row.first, row.second, flags::VERIFY));
    if (supportsVerifyRecover())
        for (const auto &row : getAlgorithmList(tables::verifyRecover, algorithms))
            appendMechanism(makeEntry<VerifyRecoverMechanism>(row.first, row.second, flags::VERIFY_RECOVER));

    // An uninitialised Java card offers what the configuration names.
    if (!javaCard_ || (tokenInfo_.flags & CKF_TOKEN_INITIALIZED) != 0)
        return;
    std::shared_ptr<const Configuration> configuration;
    try {
        configuration = Configuration::instance();
    } catch (const P11Exception &e) {
        // Without a configuration the token is still built, so its slot
        // shows the card; its calls answer the failure themselves.
        if (e.getReturnValue() != CKR_FUNCTION_FAILED)
            throw;
        // Only the configured entries are left out; everything appended above stays in the list.
        return;
    }
    const std::vector<std::string> configured = configuration->getMechList();
    // These texts skip getAlgorithmList, so one that no table knows still gets an entry, with the
    // default key sizes. They come after the card's entries: where both name a type for signing,
    // findMechanism returns the card's.
    if (supportsSign())
        for (const std::string &text : configured)
            appendMechanism(makeEntry<SignMechanism>(SignMechanism::getMechanismType(text), text, flags::SIGN));
    if (supportsVerify())
        for (const std::string &text : configured)
            appendMechanism(makeEntry<VerifyMechanism>(SignMechanism::getMechanismType(text), text, flags::VERIFY));
}

// A refused call gives an empty vector, not an exception, so the caller cannot tell it from a card
// without algorithms.
std::vector<std::string> P11Token::readCardAlgorithms() const
{
    std::vector<std::string> algorithms;
    // A local copy, because the call takes a writable character pointer.
    std::string path = leaf_->getPath();
    char **list = nullptr;
    const iso24727ReturnCode rc = CardApplicationAlgorithms(&path[0], &list);
    if (rc == API_OK && list != nullptr) {
        // Copying a text can run out of memory; the library's block must be released before the
        // exception leaves.
        try {
            for (char **text = list; *text != nullptr; ++text)
                algorithms.emplace_back(*text);
        } catch (...) {
            iso24727Free(list);
            throw;
        }
    }
    iso24727Free(list);
    return algorithms;
}

// Gives each text at most one type, the lowest among its rows. If a text has rows of types 6 and
// 1, it is entered under 1. A later text whose lowest type is also 1 is dropped, even if it has a
// row of another type. Texts without a row are ignored.
mechanism::MechanismMap P11Token::getAlgorithmList(const mechanism::MechanismTable &table,
                                                   const std::vector<std::string> &algorithms)
{
    // The table's rows in type order, the first of a type with the text.
    mechanism::MechanismMap byType;
    for (const std::string &text : algorithms) {
        const mechanism::MechanismDescription *match = nullptr;
        for (const mechanism::MechanismDescription &row : table)
            if (text == row.algorithm && (match == nullptr || row.type < match->type))
                match = &row;
        // emplace leaves an existing entry alone, so the card's order decides which text a type
        // keeps.
        if (match != nullptr)
            byType.emplace(match->type, text);
    }
    return byType;
}

} // namespace pkcs11
