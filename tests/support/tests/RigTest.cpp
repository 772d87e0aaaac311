#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "qvtest/Rig.h"

namespace
{

// A rig script that fails shows what it said where an assertion on it
// reports the failure; it needs no running rig to refuse a reader.
TEST(Rig, AScriptThatFailsShowsWhatItSaid)
{
    const auto result = qvtest::rig("rig-card.sh' --reader 7 status", true);
    EXPECT_NE(result, 0);
    const std::string shown = ::testing::PrintToString(result);
    EXPECT_NE(shown.find("rig: reader must be 0 or 1"), std::string::npos) << shown;
}

// A stand-in for pcscd: reader 0 listed, its states one an answer (the last
// one from then on).
std::vector<DWORD> g_states;
std::size_t g_answered = 0;

LONG establish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    *context = 1;
    return SCARD_S_SUCCESS;
}
LONG release(SCARDCONTEXT)
{
    return SCARD_S_SUCCESS;
}
LONG list(SCARDCONTEXT, LPCSTR, LPSTR names, LPDWORD size)
{
    const std::string listed = qvtest::rigReaderName(0) + std::string(2, '\0');
    if (names)
        listed.copy(names, listed.size());
    *size = static_cast<DWORD>(listed.size());
    return SCARD_S_SUCCESS;
}
LONG status(SCARDCONTEXT, DWORD, SCARD_READERSTATE *states, DWORD)
{
    states->dwEventState = g_states[std::min(g_answered++, g_states.size() - 1)];
    return SCARD_S_SUCCESS;
}

// pcscd marks a reader empty on its own when a reset fails as the card goes,
// without its poll of the reader having seen the card go (which moves the
// event count, the state's high half): a removal counts once the count has
// moved, if pcscd showed a card before it, and at once otherwise.
TEST(Rig, ARemovalCountsOncePcscdsPollSawIt)
{
    const qvtest::RigPcsc standIn(establish, release, list, status);
    struct Case {
        DWORD before;
        std::vector<DWORD> states;
        bool gone;
        std::size_t answers;
    } cases[] = {
        {0x10020, {0x10010, 0x10010, 0x20010}, true, 3},
        {0x10020, {0x10010}, false, 0},
        {0x20010, {0x20010}, true, 1},
        {0, {0x10010}, true, 1},
    };
    for (const auto &c : cases) {
        g_states = c.states;
        g_answered = 0;
        std::string seen;
        EXPECT_EQ(qvtest::rigWaitCard(0, false, 0.3, &seen, c.before, standIn), c.gone) << seen;
        if (c.gone)
            EXPECT_EQ(g_answered, c.answers);
        else
            EXPECT_NE(seen.find("its poll has not seen the card go"), std::string::npos) << seen;
    }
}

} // namespace
