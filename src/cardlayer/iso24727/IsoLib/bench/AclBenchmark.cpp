// aclList against encoding the same access-control list built directly in a
// codec context: the card-management application's two rules, and an object
// with four PIN rules.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ISO24727_ASN1/OSSC.h"
#include "TableObjects.h"

namespace
{

using R = app::AccessControlRule;

// One entry of the list: service name, codes, and the DID name of its
// condition (empty for always, "!" for never).
struct Entry {
    // Must match the service name that aclList writes to the letter, since the two encodings are
    // compared byte for byte.
    const char *service;
    std::vector<long> codes;
    std::string did;
};

// Builds the list from the entries and encodes it in a context of its own. Creating and destroying
// that context is part of the time measured for the direct variants.
qv::Buffer encodeDirectly(const std::vector<Entry> &entries)
{
    using namespace ISO24727_ASN1;
    OSSC context(module(), true, 1024);
    auto *list = context.allocate<asn1_AccessControlList_t>();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        auto *rule = context.allocate<asn1_AccessRule_t>();
        check(context.setVisibleString(rule->serviceName, it->service), context);
        for (long code : it->codes) {
            // The list holds pointers, so a code needs its own block from the context; the address
            // of the loop variable would not outlive the round.
            auto *value = context.allocate<long>();
            *value = code;
            check(context.append(rule->actions.list, value), context);
        }
        if (it->did.empty()) {
            // The present field tells the encoder which member of the choice to read, so both must
            // be set as a pair.
            rule->condition.present = asn1_SecurityCondition_PR_always;
            rule->condition.choice.always = 1;
        } else if (it->did == "!") {
            rule->condition.present = asn1_SecurityCondition_PR_never;
            rule->condition.choice.never = 1;
        } else {
            rule->condition.present = asn1_SecurityCondition_PR_didAuthentication;
            auto &state = rule->condition.choice.didAuthentication;
            // The DID name is itself a choice and needs its own selector, as does the scope below.
            state.didName.present = asn1_DIDAuthenticationState__didName_PR_unbounded;
            check(context.setVisibleString(state.didName.choice.unbounded, it->did.c_str()), context);
            state.didScope.present = asn1_DIDAuthenticationState__didScope_PR_local;
            state.authenticated = 1;
        }
        // Codes are appended but rules are prepended, so the encoded list runs from the last entry
        // to the first. Entry tables must be written with that in mind.
        check(context.prepend(list->list, rule), context);
    }
    Encoded encoded;
    check(context.encode(accessControlList_PDU, list, encoded), context);
    // The bytes go into a buffer of their own because the context ends with this function.
    return qv::Buffer(encoded.value, encoded.length);
}

const char *const card = "Card Application Service";
const char *const named = "Named Data Service";
const char *const crypto = "Cryptographic Service";
const char *const did = "Differential-Identity Service";

// Two rules: the first always allows, the second never does. In the entries below they correspond
// to the first four rows and to the last two marked "!".
acltest::TableObject cardManagement()
{
    return acltest::TableObject(acltest::cardManagementTable(), {R(7, acltest::always()), R(8, acltest::never())});
}

// The order of rows and of the codes within a row matters, as either changes the encoded bytes.
const std::vector<Entry> cardManagementEntries{{card, {13, 16, 20, 17, 18, 14, 21}, ""},
                                               {crypto, {33}, ""},
                                               {did, {38}, ""},
                                               {named, {22, 24, 23}, ""},
                                               {card, {15, 19}, "!"},
                                               {named, {25}, "!"}};

acltest::TableObject fourPins()
{
    // The rules pair with the entries below by PIN name: the rule with 0x10 carries PIN3 and so
    // belongs to code 42, while the one with 0x04 carries PIN4 and yields two codes, 44 and 45.
    return acltest::TableObject(acltest::pinCompareTable(),
                                {R(0x01, acltest::authId("PIN1")), R(0x02, acltest::authId("PIN2")),
                                 R(0x10, acltest::authId("PIN3")), R(0x04, acltest::authId("PIN4"))});
}

const std::vector<Entry> fourPinEntries{
    {did, {40}, "PIN1"}, {did, {41}, "PIN2"}, {did, {42}, "PIN3"}, {did, {44, 45}, "PIN4"}};

void BM_AclListCardManagement(benchmark::State &state)
{
    auto object = cardManagement();
    // Compared once before timing starts. If the bytes differ, the benchmark reports an error and
    // its loop does not run, so no time is given for unequal work.
    if (object.aclList() != encodeDirectly(cardManagementEntries))
        state.SkipWithError("the two encodings differ");
    for (auto _ : state)
        benchmark::DoNotOptimize(object.aclList());
}

// Counterpart to the benchmark above. The entry table is built beforehand, so only the encoding
// with its context is timed.
void BM_DirectCardManagement(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeDirectly(cardManagementEntries));
}

void BM_AclListFourPins(benchmark::State &state)
{
    // The object is built outside the loop; only aclList is timed.
    auto object = fourPins();
    if (object.aclList() != encodeDirectly(fourPinEntries))
        state.SkipWithError("the two encodings differ");
    for (auto _ : state)
        benchmark::DoNotOptimize(object.aclList());
}

void BM_DirectFourPins(benchmark::State &state)
{
    // DoNotOptimize keeps the compiler from dropping a result that nobody reads.
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeDirectly(fourPinEntries));
}

} // namespace

// The aclList variant and its direct counterpart are registered next to each other, so their times
// appear as a pair.
BENCHMARK(BM_AclListCardManagement);
BENCHMARK(BM_DirectCardManagement);
BENCHMARK(BM_AclListFourPins);
BENCHMARK(BM_DirectFourPins);
BENCHMARK_MAIN();
