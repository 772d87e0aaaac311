#ifndef CARD_TARVO_HALCYTE_DETAIL_PERSONALISATION_H
#define CARD_TARVO_HALCYTE_DETAIL_PERSONALISATION_H

#include <string>
#include <vector>

#include "card/Apdu.h"
#include "card/InitSpec.h"
#include "qv/Buffer.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{
namespace detail
{

// The two personalisation scripts: 3.2/3.3 and the 3.0/3.1 variant, which is
// the first with a few commands replaced or left out.
enum class Generation { Halcyte30, Halcyte32 };

// What a personalisation writes besides its constant commands. Every byte
// string sits in a wiping buffer.
struct PersonalisationInput {
    qv::Buffer serial;      // the card's serial bytes, for EF 2F02
    std::string serialText; // the card's serial-number text, for the TokenInfo
    qv::Buffer soPin;
    qv::Buffer userPin;
    qv::Buffer label;
    qv::Buffer keyRecord; // the record of the MF key file 0010, header included
};

// Checks the InitSpec and the card's serial text, reads the settings and
// fills input; throws InvalidDataException before anything is sent.
void preparePersonalisation(Generation generation, const InitSpec &spec, const std::string &serialText,
                            PersonalisationInput &input);

// The whole command list, built in memory.
std::vector<Apdu> personalisationScript(Generation generation, const PersonalisationInput &input);

// The TokenInfo encoding: version, serial characters, manufacturer, label, flags.
qv::Buffer tokenInfo(const std::string &serialText, const qv::Buffer &label);

// The PIN zero-padded or cut to one DES block, enciphered with DES-ECB
// under that block: the form the card keeps.
qv::Buffer pinStoredForm(const qv::Buffer &pin);

// 08, then the PIN zero-padded to eight bytes enciphered with DES-ECB under itself.
qv::Buffer pinRecord(const qv::Buffer &pin);

} // namespace detail
} // namespace halcyte
} // namespace tarvo
} // namespace card

#endif
