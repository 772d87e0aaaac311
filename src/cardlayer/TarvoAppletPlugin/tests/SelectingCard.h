// A card object that selects applications as the Java cards do, for the
// tests, the fuzz target and the benchmarks of the applet plug-in.
#ifndef TARVOAPPLETPLUGIN_TESTS_SELECTINGCARD_H
#define TARVOAPPLETPLUGIN_TESTS_SELECTINGCARD_H

#include <string>

#include "TestCardService.h"
#include "card/iso7816/command/SelectCommand.h"

namespace applettest
{

// SELECT by DF name asking for the FCI.
class SelectingCard : public card::testing::TestCardService
{
public:
    void selectApplication(card::IChannel &channel, const std::string &aid) const override
    {
        const qv::Buffer reference(aid.data(), aid.size());
        card::iso7816::command::SelectCommand()(channel, card::iso7816::SELECT_BY_DF_NAME,
                                                card::iso7816::OCCURRENCE_FIRST, card::iso7816::INFO_FCI, reference);
    }
};

} // namespace applettest

#endif
