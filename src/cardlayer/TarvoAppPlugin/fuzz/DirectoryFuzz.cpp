// Reads fuzzer bytes as a directory file through the fake card's file
// access. The first byte chooses the file (0: EF.CDF, 2: EF.DODF, 3:
// EF.PrKDF, 4: EF.PuKDF, 6: EF.ODF; the other object directory files join
// later); the rest is its content. EF.ODF: every identifier is asked for;
// each is empty or two bytes, and only the module's own exceptions may come
// out. The object directory files: the second byte is the chunk length;
// after the read one new object (a key: its entry) is written into the
// same file: over a file read as unwritable the write is refused before any
// command; otherwise every recorded entry keeps its bytes, and what follows
// the first undecodable entry changes only when it was free space.
// The new object is then deleted: only its bytes turn to zeros.
// EF.AODF (1): read, then the first PIN's label changed and written back;
// every recorded entry stands at its place, behind the end mark only what
// a shorter entry freed changes (to zeros); after the cache is cleared a re-read ends where the recorded
// entries do, and the label shrinks back within the file. EF.TokenInfo (5): read, the label changed and written back; a
// new application reads back what was written.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FakeCard.h"
#include "ScriptedChannel.h"
#include "TestDirectory.h"
#include "app/ApplicationException.h"
#include "app/object/IApplicationInfo.h"
#include "app/object/ICertificate.h"
#include "app/object/IDataObject.h"
#include "app/object/IKey.h"
#include "app/object/IPin.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/fs/ODF.h"
#include "app/pkcs15/object/AbstractP15Key.h"
#include "app/pkcs15/object/AbstractP15Object.h"
#include "app/pkcs15/oss/OssCodec.h"
#include "card/CardException.h"

namespace
{

// EF.PrKDF is 4001, EF.PuKDF 4002, EF.CDF 4004 and EF.DODF 4005 in this
// EF.ODF.
const char *const ODF = "A006300404024001A106300404024002A406300404024004A706300404024005A806300404024003";

void directory(const std::uint8_t *data, std::size_t size)
{
    if (size < 2 || size - 2 > 0xFFFF)
        return;
    const int kind = data[0];
    const bool certificates = kind == 0;
    const std::string fileId = kind == 0 ? "4004" : kind == 2 ? "4005" : kind == 3 ? "4001" : "4002";
    const auto card = p15test::FakeCard::make();
    card->state().files["5031"] = qv::Buffer::fromHex(ODF);
    const qv::Buffer before(data + 2, size - 2);
    card->state().files[fileId] = before;
    const boost::shared_ptr<app::pkcs15::P15Application> application(new app::pkcs15::P15Application(card, "fuzz", ""));
    const auto &odf = application->getODF();
    const app::pkcs15::fs::P15File &file = kind == 0   ? static_cast<const app::pkcs15::fs::P15File &>(*odf->getCDF())
                                           : kind == 2 ? static_cast<const app::pkcs15::fs::P15File &>(*odf->getDODF())
                                           : kind == 3
                                               ? static_cast<const app::pkcs15::fs::P15File &>(*odf->getPrKDF())
                                               : static_cast<const app::pkcs15::fs::P15File &>(*odf->getPuKDF());
    p15test::SizedChannel channel;
    channel.max = data[1];
    const auto &files = application->getFileAccessService();
    try {
        if (kind == 0)
            odf->getCDF()->readObjects(channel, files);
        else if (kind == 2)
            odf->getDODF()->readObjects(channel, files);
        else if (kind == 3)
            odf->getPrKDF()->readObjects(channel, files);
        else
            odf->getPuKDF()->readObjects(channel, files);
    } catch (const app::ApplicationException &) {
        return;
    } catch (const ::oss::oss_error &) {
        std::abort(); // the reader takes these as the end of the list
    }
    const auto recorded = application->getEncodedEntries(file.fileType);
    const std::size_t end = file.endOffset;
    const bool writable = file.writable;

    boost::shared_ptr<app::object::ICardObject> object;
    if (kind == 0) {
        object = application->createCertificate(0, {});
    } else if (kind == 2) {
        object = application->createDataObject(0, {});
    } else if (kind == 3) {
        const app::AccessControlRule rule{
            app::AccessControlRule::UPDATE,
            app::SecurityConditionPtr(new app::AuthIdSecurityCondition(qv::Buffer::fromHex("01")))};
        auto key = application->createPrivateKey(0, {rule});
        dynamic_cast<app::object::IPrivateRSAKey &>(*key).setModulusLength(1024);
        object = key;
    } else {
        auto key = application->createPublicKey(0, {});
        dynamic_cast<app::object::IPublicRSAKey &>(*key).setModulusLength(1024);
        object = key;
    }
    object->setLabel("fuzz");
    const std::size_t sentBefore = card->state().calls.size();
    bool written = false;
    try {
        application->writeCardObject(channel, *object);
        written = true;
    } catch (const app::ApplicationException &) {
    } catch (const card::CardException &) {
        // No room in the file: the fake writes nothing.
    }
    // A file read as unwritable refuses the write before any command.
    if (!writable && (written || card->state().calls.size() != sentBefore))
        std::abort();
    const auto &p15 = dynamic_cast<const app::pkcs15::object::AbstractP15Object &>(*object);
    const qv::Buffer &entry = p15.getEncodedEntry();
    const qv::Buffer key =
        certificates ? dynamic_cast<const app::object::IX509Certificate &>(*object).getPath()
        : kind == 2  ? dynamic_cast<const app::object::IDataObject &>(*object).getPath()
                     : dynamic_cast<const app::pkcs15::object::AbstractP15Key &>(*object).getKeyIdentification();
    const qv::Buffer &after = card->state().files[fileId];
    if (after.size() != before.size())
        std::abort();
    // Every other entry keeps its bytes where the record places it.
    const auto &now = written ? application->getEncodedEntries(file.fileType) : recorded;
    for (const auto &e : now)
        if (!(written && e.key == key) && after.get(e.offset, e.encoded.size()) != e.encoded)
            std::abort();
    if (written && now.size() != recorded.size() + 1)
        std::abort();
    // Behind the recorded entries: unchanged, unless only free space stood
    // there, which the new entry and its end mark may take.
    for (std::size_t i = end; i < before.size(); ++i)
        if (after.data()[i] != before.data()[i] && (!writable || i >= end + entry.size() + 2))
            std::abort();
    if (!written)
        return;
    // Removed again: the other entries where they were, zeros where the new
    // entry and its end mark stood, nothing else touched.
    const qv::Buffer stored = after;
    const std::size_t freedEnd = end + entry.size() + 2;
    try {
        application->deleteCardObject(channel, *object);
    } catch (const app::ApplicationException &) {
        return;
    } catch (const card::CardException &) {
        return;
    }
    const qv::Buffer &removed = card->state().files[fileId];
    for (std::size_t i = 0; i < removed.size(); ++i) {
        const bool freed = i >= end && i < freedEnd;
        if (removed.data()[i] != (freed ? 0 : stored.data()[i]))
            std::abort();
    }
}

// EF.AODF is 4003 in this EF.ODF.
void pins(const std::uint8_t *data, std::size_t size)
{
    if (size < 2 || size - 2 > 0xFFFF)
        return;
    const auto card = p15test::FakeCard::make();
    card->state().files["5031"] = qv::Buffer::fromHex(ODF);
    const qv::Buffer before(data + 2, size - 2);
    card->state().files["4003"] = before;
    const boost::shared_ptr<app::pkcs15::P15Application> application(new app::pkcs15::P15Application(card, "fuzz", ""));
    const auto &aodf = *application->getODF()->getAODF();
    p15test::SizedChannel channel;
    channel.max = data[1];
    std::vector<boost::shared_ptr<app::object::IPin>> list;
    try {
        list = application->getPins(channel);
    } catch (const app::ApplicationException &) {
        return;
    } catch (const ::oss::oss_error &) {
        std::abort(); // the reader takes these as the end of the list
    }
    if (list.empty())
        return;
    const boost::optional<std::string> label = list[0]->getLabel();
    list[0]->setLabel(label ? *label + "z" : "fuzz");
    const std::size_t endBefore = aodf.endOffset;
    bool written = false;
    try {
        application->writeCardObject(channel, *list[0]);
        written = true;
    } catch (const app::ApplicationException &) {
    } catch (const card::CardException &) {
    } catch (const ::oss::oss_error &) {
    }
    const qv::Buffer &after = card->state().files["4003"];
    if (after.size() != before.size())
        std::abort();
    if (!written)
        return;
    for (const auto &e : application->getEncodedEntries(aodf.fileType))
        if (after.get(e.offset, e.encoded.size()) != e.encoded)
            std::abort();
    // Behind the end mark: zeros where an entry that came out shorter stood,
    // the rest unchanged.
    for (std::size_t i = static_cast<std::size_t>(aodf.endOffset) + 2; i < before.size(); ++i)
        if (after.data()[i] != (i < endBefore ? 0 : before.data()[i]))
            std::abort();

    // The cache cleared as after a card reset: the new EF.AODF object reads
    // the file over the kept record and must end where its entries do. The
    // label shrinks back; the end stays within the file.
    std::size_t recordedEnd = 0;
    for (const auto &e : application->getEncodedEntries(aodf.fileType))
        recordedEnd = std::max<std::size_t>(recordedEnd, e.offset + e.encoded.size());
    application->clearCache();
    std::vector<boost::shared_ptr<app::object::IPin>> again;
    try {
        again = application->getPins(channel);
    } catch (const app::ApplicationException &) {
        return;
    }
    const auto &reread = *application->getODF()->getAODF();
    if (reread.endOffset != recordedEnd)
        std::abort();
    if (again.empty())
        return;
    again[0]->setLabel(label ? *label : std::string());
    try {
        application->writeCardObject(channel, *again[0]);
    } catch (const app::ApplicationException &) {
        return;
    } catch (const card::CardException &) {
        return;
    } catch (const ::oss::oss_error &) {
        return;
    }
    if (reread.endOffset > before.size() || card->state().files["4003"].size() != before.size())
        std::abort();
}

void tokenInfo(const std::uint8_t *data, std::size_t size)
{
    if (size < 2 || size - 2 > 0xFFFF)
        return;
    const auto card = p15test::FakeCard::make();
    card->state().files["5031"] = qv::Buffer::fromHex(ODF);
    const qv::Buffer before(data + 2, size - 2);
    card->state().files["5032"] = before;
    const boost::shared_ptr<app::pkcs15::P15Application> application(new app::pkcs15::P15Application(card, "fuzz", ""));
    p15test::SizedChannel channel;
    channel.max = data[1];
    boost::shared_ptr<app::object::IApplicationInfo> info;
    try {
        info = application->getApplicationInfo(channel);
    } catch (const app::ApplicationException &) {
        return;
    }
    if (!info)
        return;
    const auto &label = info->getLabel();
    const std::string changed = label ? *label + "z" : "fuzz";
    info->setLabel(changed);
    try {
        application->writeCardObject(channel, *info);
    } catch (const app::ApplicationException &) {
        return;
    } catch (const card::CardException &) {
        return;
    } catch (const ::oss::oss_error &) {
        return;
    }
    if (card->state().files["5032"].size() != before.size())
        std::abort();
    // What was written reads back, the other components as they were.
    const boost::shared_ptr<app::pkcs15::P15Application> other(new app::pkcs15::P15Application(card, "fuzz", ""));
    const auto again = other->getApplicationInfo(channel);
    if (!again || again->getLabel() != boost::optional<std::string>(changed) ||
        again->getSerialNumber() != info->getSerialNumber() || again->getVersion() != info->getVersion() ||
        again->getTokenFlags() != info->getTokenFlags() ||
        again->getSupportedAlgorithms() != info->getSupportedAlgorithms() ||
        again->getManufacturerId() != info->getManufacturerId() || again->getIssuerId() != info->getIssuerId() ||
        again->getHolderId() != info->getHolderId() || again->getPreferredLanguage() != info->getPreferredLanguage() ||
        !!again->getLastUpdate() != !!info->getLastUpdate())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size >= 1 && (data[0] == 0 || data[0] == 2 || data[0] == 3 || data[0] == 4)) {
        directory(data, size);
        return 0;
    }
    if (size >= 1 && data[0] == 1) {
        pins(data, size);
        return 0;
    }
    if (size >= 1 && data[0] == 5) {
        tokenInfo(data, size);
        return 0;
    }
    if (size < 1 || data[0] != 6)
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
