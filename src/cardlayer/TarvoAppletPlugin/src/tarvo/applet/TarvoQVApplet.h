#ifndef TARVO_APPLET_TARVOQVAPPLET_H
#define TARVO_APPLET_TARVOQVAPPLET_H

#include <cstdint>

#include "card/IChannel.h"
#include "card/iso7816/KeyReference.h"
#include "card/iso7816/Parameters.h"
#include "qv/Buffer.h"

namespace tarvo
{
namespace qvapplet
{

// What GET INFO returns.
enum InfoType : std::uint8_t {
    INFO_VERSION = 2,
    INFO_STATE = 3,
    INFO_DATA = 6,
    INFO_PASSWORD = 11 // password information of one reference
};

// P2 of CreateKeyObject and DeleteKeyObject.
enum KeyType : std::uint8_t { PRIVATE_KEY_OBJECT = 1, PUBLIC_KEY_OBJECT = 2 };

// P2 of ImportPrivateRSAKey: one component of an RSA CRT key per command.
enum CrtComponent : std::uint8_t {
    CRT_PRIME_P = 0x92,
    CRT_PRIME_Q = 0x93,
    CRT_Q_INVERSE = 0x94,
    CRT_EXPONENT_P = 0x95,
    CRT_EXPONENT_Q = 0x96
};

// The applet's functions, one operation each, over the channel the caller
// passes. Stateless. Every operation but select sends through the channel's
// ordinary transmission mode (setMode(0)). Key and password references go
// to the applet's own commands as their number byte, unchanged.
class TarvoQVApplet
{
public:
    // UPDATE BINARY of the selected file, at most 255 bytes per command.
    void updateBinary(card::IChannel &channel, const qv::Buffer &data, std::uint16_t offset);
    // DELETE FILE 00 E4 02 00 with the file identifier.
    void deleteFile(card::IChannel &channel, const qv::Buffer &fileId);
    void verify(card::IChannel &channel, const card::iso7816::KeyReference &reference, const qv::Buffer &pin);
    // CHANGE REFERENCE DATA with the current value followed by the new one;
    // an empty current value sends the new value alone (P1 01).
    void changeReferenceData(card::IChannel &channel, const card::iso7816::KeyReference &reference,
                             const qv::Buffer &newValue, const qv::Buffer &currentValue);
    void manageSecurityEnvironment(card::IChannel &channel, card::iso7816::MSEMode mode,
                                   card::iso7816::MSEEnvID environment, card::iso7816::MSEApplication application,
                                   card::iso7816::MSESecureMessaging secureMessaging, const qv::Buffer &data);
    void deauthenticatePassword(card::IChannel &channel, const card::iso7816::KeyReference &reference);
    void importPublicRsaKey(card::IChannel &channel, const card::iso7816::KeyReference &reference,
                            const qv::Buffer &data);
    void setApplicationRules(card::IChannel &channel, const qv::Buffer &rules);
    void createPassword(card::IChannel &channel, const qv::Buffer &data);
    void setFileCreationRules(card::IChannel &channel, const qv::Buffer &rules);
    // SELECT of a file; sent as given, without setting a mode.
    qv::Buffer select(card::IChannel &channel, const qv::Buffer &fileId, bool fcpWanted);
    // SELECT by AID: 00 A4 04 04 with Le 00, or 00 A4 04 0C without Le.
    qv::Buffer selectApplication(card::IChannel &channel, const qv::Buffer &aid, bool fcpWanted) const;
    // READ BINARY of the selected file, at most 255 bytes per command; length
    // 0 reads to the end (6282, or 6A86 after some data).
    qv::Buffer readBinary(card::IChannel &channel, std::uint16_t offset, std::uint16_t length);
    // The applet's answer is wiped and dropped.
    void createFile(card::IChannel &channel, const qv::Buffer &data);
    // Eight random bytes.
    qv::Buffer getChallenge(card::IChannel &channel);
    // INTERNAL AUTHENTICATE 00 88 00 00 with Le 00.
    qv::Buffer internalAuthenticate(card::IChannel &channel, const qv::Buffer &data);
    // Chained decipher in pieces of what the channel carries, at most 255.
    qv::Buffer decipher(card::IChannel &channel, const qv::Buffer &data);
    qv::Buffer getPasswordInfo(card::IChannel &channel, const card::iso7816::KeyReference &reference);
    qv::Buffer getInfo(card::IChannel &channel, InfoType type);
    qv::Buffer exportPublicRsaKey(card::IChannel &channel, const card::iso7816::KeyReference &reference,
                                  const qv::Buffer &data) const;
    // The applet's answer is wiped and dropped.
    void importPrivateRsaKey(card::IChannel &channel, const card::iso7816::KeyReference &reference,
                             CrtComponent component, const qv::Buffer &data);
    // GENERATE ASYMMETRIC KEY PAIR 00 46 00 00, no data, no Le.
    qv::Buffer generateAsymKeyPair(card::IChannel &channel);
    void deleteKeyObject(card::IChannel &channel, KeyType type, const card::iso7816::KeyReference &reference);
    // SetState with 01; the applet's answer is wiped and dropped.
    void setStateToInitialized(card::IChannel &channel);
    // The data: reference number, size (two bytes, big-endian), the rules.
    void createKeyObject(card::IChannel &channel, KeyType type, const card::iso7816::KeyReference &reference,
                         std::uint16_t size, const qv::Buffer &rules);
};

} // namespace qvapplet
} // namespace tarvo

#endif
