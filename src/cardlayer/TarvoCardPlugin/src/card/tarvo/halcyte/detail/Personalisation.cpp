// The personalisation scripts of the Halcyte cards: one table of constant
// commands, the 3.0/3.1 differences applied to it, and the commands
// assembled from the card, the caller and the settings.
#include "card/tarvo/halcyte/detail/Personalisation.h"

#include <string.h>

#include <cstdint>
#include <cstdio>

#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "card/util/TLV.h"
#include "cryptoapi/Cipher.h"
#include "cryptoapi/DestroyBuffer.h"
#include "cryptoapi/KeySpecs.h"
#include "qv/AutoPtr.h"
#include "qv/CardManagementSettings.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{
namespace detail
{

namespace
{

// Markers in the table for the commands made at run time.
constexpr char serialCommand[] = "@serial";
constexpr char keyRecordCommand[] = "@key";
constexpr char tokenInfoCommand[] = "@tokeninfo";
constexpr char soPinCommand[] = "@sopin";
constexpr char userPinCommand[] = "@userpin";
// The one marker that stands for several commands: it expands to 36, two for each of 18 keys.
constexpr char keyDescriptorCommands[] = "@keydescriptors";

// Access-rule shorthands: SO PIN 80 04, user PIN 80 05, either, always.
#define SO                                                                                                             \
    "A407950108"                                                                                                       \
    "83028004"
// Nine bytes: A4 07, then three bytes of 95 and four of 83. The lengths of EITHER and of the
// commands using it are written out by hand, so a change here must be carried into them.
#define USER                                                                                                           \
    "A407950108"                                                                                                       \
    "83028005"
// A0 12 wraps the two nine-byte conditions, 18 bytes, which makes 20 in total. A rule of 80 01 02
// plus EITHER is therefore 23 bytes, the length byte 17 of its command.
#define EITHER "A012" SO USER
// Tag 90 with length zero, so a rule such as 80 01 01 plus this is five bytes long.
#define ALWAYS "9000"
// A transparent EF: size, identifier, rule.
#define TRANSPARENT(size, fid, rule)                                                                                   \
    "00E0000015"                                                                                                       \
    "62138002" size "820141"                                                                                           \
    "8302" fid "8A0105"                                                                                                \
    "A1038B01" rule
// The number in these names counts bytes, not digits: 32 hexadecimal digits make 16 bytes.
#define ZEROS_16 "00000000000000000000000000000000"
#define ZEROS_4 "00000000"
// Seven times 16 bytes, equal to the length byte 70 of the update at offset 0070.
#define ZEROS_112 ZEROS_16 ZEROS_16 ZEROS_16 ZEROS_16 ZEROS_16 ZEROS_16 ZEROS_16

// The AODF: the SO PIN object and the user PIN object, 109 bytes.
#define AODF                                                                                                           \
    "3035"                                                                                                             \
    "3012800C534F2050494E202850554B29030206C0"                                                                         \
    "3003040104"                                                                                                       \
    "A11A3018030304CD100A0101020104020108020108800200840401"                                                           \
    "00"                                                                                                               \
    "3034"                                                                                                             \
    "30118008557365722050494E030206C0040104"                                                                           \
    "3003040105"                                                                                                       \
    "A11A3018030304C4100A0101020104020108020108800200850401"                                                           \
    "00"

// The ODF: five entries, then 60 zero bytes.
#define ODF                                                                                                            \
    "A006300404024001"                                                                                                 \
    "A106300404024002"                                                                                                 \
    "A406300404024004"                                                                                                 \
    "A706300404024005"                                                                                                 \
    "A806300404024003"

// The 3.2/3.3 script. Step numbers in the comments count its commands.
const char *const script32[] = {
    // 1-2 EF 2F02, global data objects.
    "00E0000018"
    "62168002000F8201418302"
    "2F02"
    "880108"
    "8A0105"
    "A1038B0102",
    serialCommand,
    // 3-4 key file 0010, one record of 34 bytes.
    "00E0000010"
    "620E82054241002201"
    "83020010"
    "8A0105",
    keyRecordCommand,
    // 5-8 MF 0013, key descriptions.
    "00E0000019"
    "621782054441001903"
    "83020013"
    "85020046"
    "8A0105"
    "A1038B0102",
    "00E2000019"
    "83020100"
    "C0028120"
    "7B0F"
    "800100"
    "A40A"
    "89023212"
    "830401010102",
    "00E2000015"
    "830401010000"
    "C0028110"
    "7B09"
    "800100"
    "B404"
    "89021222",
    "00E2000018"
    "830401020000"
    "C0028110"
    "7B0C"
    "800100"
    "B807"
    "950130"
    "89021121",
    // 9-11 MF 0030, access rules.
    "00E0000019"
    "621782054441000D02"
    "83020030"
    "85020012"
    "8A0105"
    "A1038B0102",
    "00E200000D"
    "800140"
    "8401E4"
    "B405"
    "8303000101",
    "00E2000005"
    "800101" ALWAYS,
    // 12 DF 4000, the PKCS#15 application.
    "00E038001F"
    "621D820138"
    "83024000"
    "840CA000000063504B43532D3135"
    "8A0105"
    "A1038B0101",
    // 13-14 TokenInfo.
    TRANSPARENT("0190", "5032", "05"),
    tokenInfoCommand,
    // 15-16 ODF.
    TRANSPARENT("0064", "5031", "02"),
    "00D6000064" ODF ZEROS_16 ZEROS_16 ZEROS_16 ZEROS_4 ZEROS_4 ZEROS_4,
    // 17-20 PrKDF, PuKDF.
    TRANSPARENT("07D0", "4001", "0C"),
    "00D60000020000",
    TRANSPARENT("07D0", "4002", "03"),
    "00D60000020000",
    // 21-24 AODF.
    TRANSPARENT("00FF", "4003", "0C"),
    "00D60000FE" AODF ZEROS_112 ZEROS_16 ZEROS_16 "00",
    "00D6007070" ZEROS_112,
    "00D600FE0100",
    // 25-28 CDF, DODF.
    TRANSPARENT("0FA0", "4004", "03"),
    "00D60000020000",
    TRANSPARENT("03E8", "4005", "03"),
    "00D60000020000",
    // 29-33 the files without contents and the label file.
    TRANSPARENT("0064", "5033", "03"),
    TRANSPARENT("07D0", "4200", "03"),
    TRANSPARENT("00FF", "9999", "03"),
    TRANSPARENT("0020", "4201", "02"),
    "00D6000020"
    "4341524433305F544F4B454E31" ZEROS_16 "000000",
    // 34-46 DF 0030, access rules 1 to 12.
    "00E0000019"
    "621782054441002C0C"
    "83020030"
    "850200E0"
    "8A0105"
    "A1038B0102",
    "00E2000017"
    "800102" EITHER,
    "00E2000005"
    "800101" ALWAYS,
    "00E2000005"
    "800103" ALWAYS,
    "00E200000C"
    "800102" SO,
    "00E2000011"
    "800101" ALWAYS "800102" SO,
    "00E2000017"
    "800146" EITHER,
    "00E2000005"
    "800143" ALWAYS,
    "00E2000023"
    "800146" EITHER "800101" USER,
    "00E2000011"
    "800103" ALWAYS "800104" SO,
    "00E200002C"
    "8709"
    "880000"
    "2A8086"
    "2A9E9A" USER "8602"
    "4600" EITHER,
    "00E200000A"
    "8706"
    "2A8680"
    "2A00A8" ALWAYS,
    "00E200001C"
    "800101" ALWAYS "800102" EITHER,
    // 47-49 PIN values.
    "00E0000015"
    "621382054241000902"
    "83020012"
    "8A0105"
    "A1038B0104",
    soPinCommand,
    userPinCommand,
    // 50-52 PIN descriptors.
    "00E0000019"
    "621782054441001502"
    "83020015"
    "8502002A"
    "8A0105"
    "A1038B0102",
    "00E2000015"
    "93020401"
    "89022160"
    "A1038B0109"
    "7B06"
    "800100"
    "890121",
    "00E2000015"
    "93020502"
    "89022160"
    "A1038B0109"
    "7B06"
    "800100"
    "890121",
    // 53-55 retry counters.
    "00E0000015"
    "621382054241000202"
    "83020016"
    "8A0105"
    "A1038B0105",
    "00E20000020303",
    "00E20000020303",
    // 56-92 key descriptors.
    "00E0000019"
    "621782054441005324"
    "83020013"
    "85020A08"
    "8A0105"
    "A1038B0102",
    keyDescriptorCommands,
    // 93-97 DF DF02 and its access rules.
    "00E038001A"
    "6218820138"
    "8302DF02"
    "8407F2D8470031DF02"
    "8A0105"
    "A1038B0101",
    "00E0000019"
    "621782054441000503"
    "83020030"
    "8502000F"
    "8A0105"
    "A1038B0103",
    "00E2000005"
    "800102" ALWAYS,
    "00E2000005"
    "800147" ALWAYS,
    "00E2000005"
    "800101" ALWAYS,
    // 98-100 back to the MF, which is activated.
    "00A4030C",
    "00A4030C",
    "00440000",
};

// The 3.0/3.1 differences: the command of the 3.2/3.3 table at that index
// (counting markers as one entry) replaced, or left out when empty.
struct Difference {
    // Counted from zero and before markers expand, unlike the step numbers. Index 41 is step 42,
    // but index 60 is step 96, because the key descriptors before it take 36 steps in one entry.
    // Adding or removing a table entry shifts the indices after it.
    std::size_t index;
    // Must not be null, since the script builder reads its first character to detect an empty
    // command.
    const char *command;
};

// The key record shrinks from 34 to 18 bytes (0022 to 0012), in step with the single master key
// put in it, and file 0013 gets one record of 29 bytes instead of three. The AODF is written in
// other pieces: 112 bytes from 00, then the shared command at index 22 for 70 to DF, then 31 bytes
// from E0. Both generations thus fill 255 bytes, and index 22 must stay common to them.
const Difference differences30[] = {
    {2, "00E0000010"
        "620E82054241001201"
        "83020010"
        "8A0105"},
    {4, "00E0000019"
        "621782054441001D01"
        "83020013"
        "8502001D"
        "8A0105"
        "A1038B0102"},
    {5, "00E200001D"
        "83020100"
        "C1028110"
        "7B13"
        "800100"
        "BA0E"
        "8903324140"
        "B807"
        "950130"
        "89021121"},
    {6, ""},
    {7, ""},
    {9, "00E200000D"
        "800140"
        "8401E4"
        "B405"
        "8303000100"},
    {21, "00D6000070" AODF "000000"},
    {23, "00D600E01F" ZEROS_16 ZEROS_4 ZEROS_4 ZEROS_4 "000000"},
    {41, "00E2000023"
         "800142" EITHER "800101" USER},
    {60, "00E2000005"
         "800143" ALWAYS},
};

#undef SO
#undef USER
#undef EITHER
#undef ALWAYS
#undef TRANSPARENT
#undef ZEROS_16
#undef ZEROS_4
#undef ZEROS_112
#undef AODF
#undef ODF

std::string hexByte(unsigned value)
{
    // Two digits and the terminating zero.
    char text[3];
    // The mask limits the output to two digits, so the text fits; 300 would come out as 2C, its
    // low byte.
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

// The private- and public-key descriptors of key k (1 to 18).
void appendKeyDescriptors(Generation generation, std::vector<Apdu> &out)
{
    // 82 03 on 3.2/3.3, 84 00 on 3.0/3.1, in the tag list D0.
    const std::string second = generation == Generation::Halcyte32 ? "8203" : "8400";
    // The file created just before this allows 36 records (24) of at most 83 bytes (53) and 2568
    // bytes in total (0A08). The records made here match that exactly: for each of keys 1 to 12
    // they are 82 and 60 bytes long, for each of 13 to 18 they are 83 and 61. Another key, or a
    // longer record, needs new numbers in that command too.
    for (unsigned k = 1; k <= 18; ++k) {
        const std::string kk = hexByte(k);
        // Keys 13 to 18 have a modulus length of 256 bytes, which needs a length field one byte
        // longer than the others.
        const bool long2048 = k > 12;
        // These are length fields in BER form: 81 80 is 128 bytes (1024 bits), 81 C0 is 192 (1536
        // bits) and 82 01 00 is 256 (2048 bits).
        const std::string modulus = k <= 6 ? "8180" : (k <= 12 ? "81C0" : "820100");
        // The list holds tags and lengths without values. For key 1 it is 81 81 80, the second
        // pair and 92 00, seven bytes; the longer modulus field of key 13 makes it eight.
        const std::string privateTags = "D0" + hexByte(long2048 ? 8 : 7) + "81" + modulus + second + "9200";
        // The same list without 92 00, hence two bytes shorter: five or six.
        const std::string publicTags = "D0" + hexByte(long2048 ? 6 : 5) + "81" + modulus + second;
        // Rule 0A is the tenth record of the application's file 0030. The algorithm 2313 under A4
        // and 1130 under B8 are the ones the RSA engines select at run time, so both places have
        // to agree. The 37 after 7B counts the 55 bytes behind it and changes with any entry.
        const std::string privateRecord = "9406" + kk + "000F" + kk + "0E" + kk + privateTags + "8A0105" +
                                          "A1038B010A" + "7B37" + "800100" + "B605" + "8903132310" + "B605" +
                                          "8903132320" + "B605" + "8903131310" + "B605" + "8903131320" + "B603" +
                                          "890141" + "A404" + "89022313" + "A405" + "8903232310" + "B804" + "89021130";
        // Uses rule 0B, the eleventh record. The 25 after 7B stands for the 37 bytes that follow.
        const std::string publicRecord = "9304" + kk + "000E" + kk + publicTags + "8A0105" + "A1038B010B" + "7B25" +
                                         "800100" + "B605" + "8903131310" + "B605" + "8903131320" + "B605" +
                                         "8903132310" + "B605" + "8903132320" + "B804" + "89021130";
        // Two digits make one byte, so the text size is halved for the length byte: 164 digits
        // give 82, written as 52. The private record goes before the public one of the same key.
        out.emplace_back(
            qv::Buffer::fromHex("00E20000" + hexByte(static_cast<unsigned>(privateRecord.size() / 2)) + privateRecord));
        out.emplace_back(
            qv::Buffer::fromHex("00E20000" + hexByte(static_cast<unsigned>(publicRecord.size() / 2)) + publicRecord));
    }
}

// CLA INS P1 P2, one length byte and the data.
Apdu commandWith(const char *header, const qv::Buffer &data)
{
    qv::Buffer bytes = qv::Buffer::fromHex(header);
    // One length byte limits the data to 255 bytes. The largest planned use is the TokenInfo, at
    // most 253 bytes plus two zeros.
    bytes.append(static_cast<unsigned char>(data.size()));
    bytes.append(data);
    return Apdu(bytes);
}

[[noreturn]] void refuse(const char *text, std::uint32_t value)
{
    // The value travels as error data beside the text, so the caller can see which number was
    // refused.
    BOOST_THROW_EXCEPTION(InvalidDataException() << tag_error_text(text) << tag_error_data(value));
}

void readSetting(const qv::CardManagementSetting &setting, const char *refusal, qv::Buffer &out)
{
    // The exception carries only the fixed text that names the setting, not what was read.
    if (!qv::readCardManagementSetting(setting, out))
        BOOST_THROW_EXCEPTION(InvalidDataException() << tag_error_text(refusal));
}

// Hexadecimal text of whole bytes, or false.
bool decodeSerial(const std::string &text, qv::Buffer &out)
{
    // An odd number of digits cannot form whole bytes. Empty text passes and decodes to an empty
    // serial.
    if (text.size() % 2 != 0)
        return false;
    qv::Buffer bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The text A7 gives 10 and 7, joined to the byte A7. A negative digit value marks a
        // character that is not hexadecimal.
        const int high = qv::hexDigitValue(text[2 * i]);
        const int low = qv::hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.data()[i] = static_cast<unsigned char>(high << 4 | low);
    }
    // The result is handed over only after every digit has been accepted, so out is unchanged on
    // failure.
    out.swap(bytes);
    return true;
}

// The DES block size, and also the reason why no password may be longer than eight bytes.
constexpr std::size_t pinBlock = 8;
constexpr std::uint8_t minPasswordLength = 4;
constexpr std::uint8_t maxPasswordLength = 8;
// Has to match the 03 03 records that the table writes to file 0016, one for each PIN.
constexpr std::uint8_t retryCounter = 3;
// EF 2F02 holds 15 bytes: the 5A object's tag and length byte and 13 serial bytes.
constexpr std::size_t maxSerialBytes = 13;
// On 3.2/3.3 the serial must have exactly this size, whereas 3.0/3.1 accepts shorter ones and up
// to the maximum above.
constexpr std::size_t serialBytes32 = 8;
// The TokenInfo and its two trailing zero bytes fit one short command.
constexpr std::size_t maxTokenInfo = 253;

} // namespace

qv::Buffer tokenInfo(const std::string &serialText, const qv::Buffer &label)
{
    // Children are encoded in the order they are appended, which PKCS#15 prescribes. With a
    // 16-character serial and a 10-byte label they take 3 + 18 + 7 + 12 + 4 = 44 bytes, 46 with
    // the outer tag and length.
    util::TLV sequence(0x30);
    sequence.AppendChild(util::TLV(0x02, qv::Buffer::fromHex("02")));
    // These are the characters of the serial text, not the decoded bytes: a serial of 8 bytes
    // takes 16 here.
    sequence.AppendChild(util::TLV(0x04, qv::Buffer(serialText.data(), serialText.size())));
    sequence.AppendChild(util::TLV(0x0C, qv::Buffer("Tarvo", 5)));
    sequence.AppendChild(util::TLV(0x80, label));
    // The 05 says that five bits are unused; 60 then sets the second and third flag, which in
    // PKCS#15 are loginRequired and prnGeneration.
    sequence.AppendChild(util::TLV(0x03, qv::Buffer::fromHex("0560")));
    return sequence.WriteTLV();
}

qv::Buffer pinStoredForm(const qv::Buffer &pin)
{
    // The PIN 1234 becomes 31 32 33 34 00 00 00 00. An empty PIN copies nothing and leaves the
    // block zero.
    qv::Buffer block(pinBlock);
    if (!pin.empty())
        memcpy(block.data(), pin.data(), pin.size() < pinBlock ? pin.size() : pinBlock);
    qv::Buffer result;
    // The same block serves as key here and as plaintext below.
    const qv::AutoPtr<cryptoapi::SecretKeySpec> key(
        new cryptoapi::SecretKeySpec(block.data(), static_cast<unsigned int>(block.size()), "DES"));
    const qv::AutoPtr<cryptoapi::Cipher> cipher(cryptoapi::Cipher::getInstance("DES/ECB"));
    cipher->init(cryptoapi::CipherSPI::ENCRYPT_MODE, key.get());
    // The input is exactly one block. Padding would add a second one, and the stored form would no
    // longer fit the nine-byte records of file 0012.
    cipher->setPadding("NOPADDING");
    unsigned int length = 0;
    unsigned char *out = cipher->doFinal(length, block.data(), static_cast<unsigned int>(block.size()));
    if (out) {
        result = qv::Buffer(out, length);
        // The enciphered PIN is wiped after it has been copied and before the library's buffer is
        // released.
        explicit_bzero(out, length);
    }
    cryptoapi::DestroyBuffer(out);
    return result;
}

qv::Buffer pinRecord(const qv::Buffer &pin)
{
    // One byte and the eight-byte block give nine, the record size (0009) with which the table
    // creates file 0012.
    qv::Buffer record;
    record.append(static_cast<unsigned char>(0x08));
    record.append(pinStoredForm(pin));
    return record;
}

void preparePersonalisation(Generation generation, const InitSpec &spec, const std::string &serialText,
                            PersonalisationInput &input)
{
    // Results are collected in locals and moved to input at the very end, so a refusal leaves
    // input as it was.
    qv::Buffer serial;
    const bool serialIsHex = decodeSerial(serialText, serial);
    // Used only as error data. If the text is not hexadecimal, half its character count is
    // reported, so five characters give 2.
    const std::uint32_t serialLength =
        static_cast<std::uint32_t>(serialIsHex ? serial.size() : serialText.size() / 2) & 0xFFFFu;

    const std::uint8_t minimum = spec.getMinPinLength();
    const std::uint8_t maximum = spec.getMaxPinLength();
    if (minimum < minPasswordLength || minimum > maxPasswordLength)
        refuse("invalid minimum password length", minimum);
    if (maximum < minPasswordLength || maximum > maxPasswordLength)
        BOOST_THROW_EXCEPTION(InvalidDataException() << tag_error_data(maximum));
    // The counters written are always 3 of 3: any other count is refused
    // rather than silently not applied.
    if (spec.getRetryCounter() != retryCounter)
        refuse("invalid retry counter size", spec.getRetryCounter());
    const std::size_t soPinLength = spec.getSoPin().size();
    // Minimum and maximum are checked separately above. If they are reversed, say 6 and 5, no
    // length satisfies both conditions and the refusal comes here.
    if (soPinLength < minimum || soPinLength > maximum)
        refuse("invalid SO Pin size", static_cast<std::uint32_t>(soPinLength) & 0xFFFFu);
    // EF 2F02 has room for 15 bytes; an eight-byte serial uses ten of them, 5A 08 and the serial.
    const bool serialFits = generation == Generation::Halcyte32 ? serialIsHex && serial.size() == serialBytes32
                                                                : serialIsHex && serial.size() <= maxSerialBytes;
    if (!serialFits)
        refuse("invalid card serial number size", serialLength);

    qv::Buffer keyRecord;
    if (generation == Generation::Halcyte32) {
        qv::Buffer macKey, encKey;
        readSetting(qv::cardmanagement::halcyteMacKey, "invalid setting CardManagement.HalcyteMacKey", macKey);
        readSetting(qv::cardmanagement::halcyteEncKey, "invalid setting CardManagement.HalcyteEncKey", encKey);
        // The 20 announces 32 key bytes, the MAC key first and then the encryption key. With this
        // header the record is 34 bytes, the size given to key file 0010.
        keyRecord = qv::Buffer::fromHex("8120");
        keyRecord.append(macKey);
        keyRecord.append(encKey);
    } else {
        qv::Buffer masterKey;
        readSetting(qv::cardmanagement::halcyteMasterKey, "invalid setting CardManagement.HalcyteMasterKey", masterKey);
        // One key of 16 bytes (10), which gives the 18-byte record of the 3.0/3.1 key file.
        keyRecord = qv::Buffer::fromHex("8110");
        keyRecord.append(masterKey);
    }
    // The user PIN comes from the settings, whereas the SO PIN comes from the InitSpec.
    qv::Buffer userPin;
    readSetting(qv::cardmanagement::halcyteUserPin, "invalid setting CardManagement.HalcyteUserPin", userPin);

    // The encoding is built here just to measure it, because the limit depends on serial and label
    // together. The script builds it again.
    if (tokenInfo(serialText, spec.getTokenLabel()).size() > maxTokenInfo)
        refuse("invalid token label size", static_cast<std::uint32_t>(spec.getTokenLabel().size()));

    // Nothing is refused from here on. The swaps hand the buffers over without another copy of
    // their contents.
    input.serial.swap(serial);
    input.serialText = serialText;
    input.soPin = spec.getSoPin();
    input.userPin.swap(userPin);
    input.label = spec.getTokenLabel();
    input.keyRecord.swap(keyRecord);
}

std::vector<Apdu> personalisationScript(Generation generation, const PersonalisationInput &input)
{
    const std::size_t entries = sizeof script32 / sizeof script32[0];
    std::vector<Apdu> script;
    // The 65 entries include one that becomes 36 commands, so the full script has 65 + 35 = 100.
    // The 3.0/3.1 script leaves two out and has 98.
    script.reserve(entries + 35);
    // The order must be kept: the update and append commands name no file and act on the current
    // one, which is the file created shortly before.
    for (std::size_t i = 0; i < entries; ++i) {
        const char *text = script32[i];
        if (generation == Generation::Halcyte30)
            for (const Difference &difference : differences30)
                if (difference.index == i)
                    text = difference.command;
        if (*text == '\0')
            continue;
        // Markers are recognised by address, not by their text, so the table has to use the named
        // arrays. A literal with the same characters could fall through to the hexadecimal branch.
        if (text == serialCommand) {
            qv::Buffer object = qv::Buffer::fromHex("5A");
            // The length byte follows the actual serial, so a shorter one on 3.0/3.1 is still
            // encoded correctly.
            object.append(static_cast<unsigned char>(input.serial.size()));
            object.append(input.serial);
            script.push_back(commandWith("00D60000", object));
        } else if (text == keyRecordCommand) {
            script.push_back(commandWith("00E20000", input.keyRecord));
        } else if (text == tokenInfoCommand) {
            qv::Buffer contents = tokenInfo(input.serialText, input.label);
            // Two zero bytes follow the TokenInfo; the limit of 253 reserves room for them.
            contents.append(qv::Buffer(2));
            script.push_back(commandWith("00D60000", contents));
        } else if (text == soPinCommand) {
            // The SO PIN has to be appended before the user PIN, as it takes the first record of
            // file 0012 and the user PIN the second.
            script.push_back(commandWith("00E20000", pinRecord(input.soPin)));
        } else if (text == userPinCommand) {
            script.push_back(commandWith("00E20000", pinRecord(input.userPin)));
        } else if (text == keyDescriptorCommands) {
            appendKeyDescriptors(generation, script);
        } else {
            script.emplace_back(qv::Buffer::fromHex(text));
        }
    }
    return script;
}

} // namespace detail
} // namespace halcyte
} // namespace tarvo
} // namespace card
