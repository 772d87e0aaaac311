#ifndef TARVO_APPLET_COMMAND_APPLETCOMMANDS_H
#define TARVO_APPLET_COMMAND_APPLETCOMMANDS_H

#include <cstdint>

#include "card/IChannel.h"
#include "qv/Buffer.h"

namespace tarvo
{
namespace qvapplet
{
namespace command
{

// The PKCS#15 applet's own commands (class byte 80, and its SELECT of files).
// Each sends one command APDU, wipes it, and accepts status word 9000 only
// unless it says otherwise; any other status word raises card::CardException
// with the command's text and the status word.

// 80 E0 00 01 with the file's description and rule list.
class CreateFileCommand
{
public:
    qv::Buffer operator()(const card::IChannel &channel, const qv::Buffer &data) const;
};

// 80 40 00 keyType.
class CreateKeyObjectCommand
{
public:
    void operator()(const card::IChannel &channel, std::uint8_t keyType, const qv::Buffer &data) const;
};

// 80 EA 00 keyType.
class DeleteKeyObjectCommand
{
public:
    void operator()(const card::IChannel &channel, std::uint8_t keyType, const qv::Buffer &data) const;
};

// 80 42 P1 P2: one CRT component of a private key.
class ImportPrivateRSAKeyCommand
{
public:
    qv::Buffer operator()(const card::IChannel &channel, std::uint8_t p1, std::uint8_t p2,
                          const qv::Buffer &data) const;
};

// 80 48 P1 00.
class ImportPublicRSAKeyCommand
{
public:
    void operator()(const card::IChannel &channel, std::uint8_t p1, const qv::Buffer &data) const;
};

// 80 50 P1 00.
class ExportPublicRSAKeyCommand
{
public:
    qv::Buffer operator()(const card::IChannel &channel, std::uint8_t p1, const qv::Buffer &data) const;
};

// 80 02 00 00; a refusal names the command "SetStatus".
class SetStateCommand
{
public:
    qv::Buffer operator()(const card::IChannel &channel, const qv::Buffer &data) const;
};

// 80 E8 00 00.
class SetApplicationRulesCommand
{
public:
    void operator()(const card::IChannel &channel, const qv::Buffer &data) const;
};

// 80 CA 0B reference 00 for password information (type 11), else
// 80 CA 0A type 00 without the reference.
class GetInfoCommand
{
public:
    qv::Buffer operator()(const card::IChannel &channel, std::uint8_t infoType, std::uint8_t reference) const;
};

// 80 A0 00 00.
class CreatePasswordCommand
{
public:
    void operator()(const card::IChannel &channel, const qv::Buffer &data) const;
};

// 80 30 00 reference: four bytes, no body.
class DeauthenticatePasswordCommand
{
public:
    void operator()(const card::IChannel &channel, std::uint8_t reference) const;
};

// 80 E6 00 01.
class SetFileCreationRulesCommand
{
public:
    void operator()(const card::IChannel &channel, const qv::Buffer &data) const;
};

// 00 A4 02 04 (FCP wanted) or 00 A4 02 0C with the file identifier, no Le.
// Besides 9000 any answer with SW1 61 or 9F is accepted. Without the FCP the
// result is empty whatever the applet answers.
class SelectCommand
{
public:
    qv::Buffer operator()(const card::IChannel &channel, const qv::Buffer &fileId, bool fcpWanted) const;
};

// PERFORM SECURITY OPERATION: DECIPHER in a chain: pieces of chunkLength
// bytes with CLA 10, the rest (possibly none) with CLA 00, each with Le 00.
// The answer of the last command is the result. The card channel puts its
// number into the class byte.
class DecipherCommand
{
public:
    explicit DecipherCommand(std::uint16_t chunkLength) : chunk(chunkLength) {}

    qv::Buffer operator()(const card::IChannel &channel, const qv::Buffer &data) const;

private:
    std::uint16_t chunk;
};

} // namespace command
} // namespace qvapplet
} // namespace tarvo

#endif
