// A small program over the framework, run in process: registers itself as a
// client, prints every card-application path with a summary of its
// capability record, then prints notifications as cards come and go until
// SIGINT or SIGTERM. For the card-management application of each recognised
// card (listed at the start or added later) it opens a connection, prints
// the card's other applications and the application's decoded access rules,
// and closes the connection.
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>

#include <unistd.h>

#include "ISO24727_ASN1/OSSC.h"
#include "ISO24727_ASN1/Records.h"
#include "iso24727/Framework.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/ICardApplicationConnection.h"
#include "iso24727/PathCapabilities.h"

namespace
{

// Written by the signal handler and polled by the event loop in main. A volatile sig_atomic_t is
// what a handler may portably write, and the handler does nothing else, so all releasing happens
// in normal program flow.
volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

// Copies the text field that starts at a byte offset of the record. The search for the end stops
// at TEXT_SIZE, so a field filled to its last byte without a closing zero is not read into the
// next one. The offset is valid for one record type only, so callers look at the type first.
std::string text(const PathCapabilities *record, std::size_t offset)
{
    const char *start = reinterpret_cast<const char *>(record) + offset;
    return std::string(start, strnlen(start, iso24727::capabilities::TEXT_SIZE));
}

// An application's name is its identifier's bytes.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char, so that a byte of 0x80 or more still gives indices from 0 to 15:
    // 0xA0 becomes "A0".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// Failures come back as text instead of an exception, so one unreadable path does not end the
// listing or the event loop.
std::string summary(const iso24727::Framework &framework, unsigned long self, const std::string &path)
{
    try {
        auto capabilities = framework.getObjectCapabilities(self, path);
        if (!capabilities)
            return "no capability record";
        PathCapabilities *record = nullptr;
        // The record handed back belongs to the caller and is released with std::free. The texts
        // are copied into the line before that.
        capabilities->translate(record);
        std::string line;
        // The type decides which offsets hold which text. The first text starts at 8 in each
        // record, but the second starts at 264 (8 + 256) in a card record and at 268 in an
        // application record, whose name field is four bytes wider.
        switch (record->type) {
        case iso24727::capabilities::SLOT_TYPE:
            line = "slot of reader \"" + text(record, 8) + "\"";
            break;
        case iso24727::capabilities::CARD_TYPE:
            line = "card \"" + text(record, 264) + "\"";
            break;
        default:
            line = "application " + hex(text(record, 8)) + " label \"" + text(record, 268) + "\"";
            break;
        }
        std::free(record);
        return line;
    } catch (const std::exception &e) {
        return std::string("capabilities failed: ") + e.what();
    }
}

// The card-management application is known by the name of its
// information record.
bool isManagement(const iso24727::Framework &framework, unsigned long self, const std::string &path)
{
    try {
        auto capabilities = framework.getObjectCapabilities(self, path);
        if (!capabilities)
            return false;
        PathCapabilities *record = nullptr;
        capabilities->translate(record);
        // The type is tested first because offset 1292 is a text field only in an application
        // record. A card record is 1304 bytes long, so reading a text there could run past its
        // end.
        const bool found =
            record->type == iso24727::capabilities::APPLICATION_TYPE && text(record, 1292) == "Pallix Application";
        std::free(record);
        return found;
    } catch (const std::exception &) {
        // A path whose record can't be read counts as not being a management application, so
        // callers just pass over it.
        return false;
    }
}

std::string quoted(const std::string &bytes)
{
    // A single unprintable byte turns the whole string into hex: the bytes 41 01 give 4101 without
    // quotes, while an empty string gives a pair of quotes. The unsigned type matters, as isprint
    // is undefined for negative values other than EOF.
    for (unsigned char c : bytes)
        if (!std::isprint(c))
            return hex(bytes);
    return "\"" + bytes + "\"";
}

// Renders a condition tree as one line by calling itself for nested conditions. An "or" over
// "always" and a negated "never" reads or(always, not(never)).
std::string condition(const asn1_SecurityCondition_t &value)
{
    // Generic in the list type so that the "and" and "or" lists can share it. An empty list gives
    // and() or or().
    auto joined = [](const char *op, const auto &list) {
        std::string out = std::string(op) + "(";
        for (int i = 0; i < list.count; ++i)
            out += (i ? ", " : "") + condition(*list.array[i]);
        return out + ")";
    };
    switch (value.present) {
    case asn1_SecurityCondition_PR_always:
        return "always";
    case asn1_SecurityCondition_PR_never:
        return "never";
    case asn1_SecurityCondition_PR_not:
        return "not(" + (value.choice.Not ? condition(*value.choice.Not) : std::string("?")) + ")";
    case asn1_SecurityCondition_PR_and:
        return joined("and", value.choice.And.list);
    case asn1_SecurityCondition_PR_or:
        return joined("or", value.choice.Or.list);
    case asn1_SecurityCondition_PR_didAuthentication: {
        const auto &did = value.choice.didAuthentication;
        // The name is a choice, and present tells which member holds it; whatever is not bounded
        // is read as unbounded. The bytes are copied by their stated size, not up to a zero.
        const auto &name = did.didName.present == asn1_DIDAuthenticationState__didName_PR_bounded
                               ? did.didName.choice.bounded
                               : did.didName.choice.unbounded;
        return std::string("DID ") +
               quoted(std::string(reinterpret_cast<const char *>(name.buf), static_cast<std::size_t>(name.size))) +
               (did.didScope.present == asn1_DIDAuthenticationState__didScope_PR_global ? " global" : " local") +
               (did.authenticated ? " authenticated" : " not authenticated");
    }
    default:
        return "?";
    }
}

// Prints the application's access rules: one line per rule, its action
// group, its actions and its condition.
void printAcl(const qv::Buffer &encoded)
{
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_AccessControlList_t *list = nullptr;
    ISO24727_ASN1::check(context.decode(ISO24727_ASN1::accessControlList_PDU, encoded.data(), encoded.size(), list),
                         context);
    std::cout << "  access rules: " << list->list.count << std::endl;
    for (int i = 0; i < list->list.count; ++i) {
        const asn1_AccessRule_t &rule = *list->list.array[i];
        std::cout << "    " << quoted(ISO24727_ASN1::OSSC::visibleText(rule.serviceName)) << " actions";
        // The index picks the separator, so the first action follows a space and later ones a
        // comma.
        for (int j = 0; j < rule.actions.list.count; ++j)
            std::cout << (j ? ", " : " ") << *rule.actions.list.array[j];
        std::cout << ": " << condition(rule.condition) << std::endl;
    }
}

// Connects to the card-management application at path, prints the card's
// other applications and the application's access rules, and disconnects.
void showManagement(iso24727::Framework &framework, unsigned long self, const std::string &path)
{
    std::cout << "management application " << path << std::endl;
    unsigned long handle = 0;
    // Tells whether there is a connection to close. It is set only once the open call has
    // returned, so a failure while listing or decoding still leads to the close below, and a
    // failed open does not.
    bool opened = false;
    // Errors are printed here and not passed on, so main carries on with the next path. Framework
    // errors are caught separately to show their code as well.
    try {
        handle = framework.openApplicationConnection(self, path, false, iso24727::sharedChannel);
        opened = true;
        auto connection = framework.getApplicationConnection(self, handle);
        const auto applications = connection->getApplicationList();
        std::cout << "  CardApplicationList: " << applications.size() << std::endl;
        for (const auto &application : applications)
            std::cout << "    " << application << std::endl;
        printAcl(connection->getACL(3, ""));
    } catch (const iso24727::FrameworkException &e) {
        std::cout << "  failed: " << e.what() << " (" << e.code << ")" << std::endl;
    } catch (const std::exception &e) {
        std::cout << "  failed: " << e.what() << std::endl;
    }
    if (!opened)
        return;
    try {
        framework.closeApplicationConnection(self, handle);
        std::cout << "  connection closed" << std::endl;
    } catch (const std::exception &e) {
        std::cout << "  closing failed: " << e.what() << std::endl;
    }
}

} // namespace

int main()
{
    // Installed before the framework starts. A signal during the first listing only sets the flag;
    // the event loop is then not entered and the resources are still released.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // The process id serves as the client number, and the framework calls below must all use the
    // same one.
    const unsigned long self = static_cast<unsigned long>(::getpid());
    try {
        auto framework = iso24727::Framework::getInstance(true);
        framework->allocateRessources(self, 1);
        const auto paths = framework->getCardApplicationPaths(self, {});
        for (const auto &path : paths)
            std::cout << path << ": " << summary(*framework, self, path) << std::endl;
        // The notification connection announces the present cards again:
        // each management application is shown once while its card stays.
        std::set<std::string> shown;
        // A second pass over the same list, so that the complete listing is printed before the
        // first management details.
        for (const auto &path : paths)
            if (isManagement(*framework, self, path)) {
                showManagement(*framework, self, path);
                // Recorded even if showing it failed, since showManagement returns normally then.
                // It is not tried again until the application has been removed.
                shown.insert(path);
            }
        const unsigned long handle = framework->openNotificationConnection(self, "");
        auto notifications = framework->getNotificationConnection(self, handle);
        iso24727::NotificationEntry entry;
        while (!g_stop) {
            // The limit on the wait makes the loop come round without events too, so that a signal
            // is noticed through g_stop.
            notifications->getNextEvent(500, entry);
            if (entry.code == NOTIFY_TIME_OUT)
                continue;
            std::cout << "event " << entry.code << " " << entry.path;
            // Only additions are looked up, as a removed object may have no record left to ask
            // for.
            if (entry.code == NOTIFY_CARD_ADDED || entry.code == NOTIFY_APPLICATION_ADDED)
                std::cout << ": " << summary(*framework, self, entry.path);
            std::cout << std::endl;
            // The set is asked before isManagement, which saves a capability lookup for paths
            // already shown.
            if (entry.code == NOTIFY_APPLICATION_ADDED && !shown.count(entry.path) &&
                isManagement(*framework, self, entry.path)) {
                showManagement(*framework, self, entry.path);
                shown.insert(entry.path);
            }
            // Forgetting the path lets a card that is inserted again be shown again. Erasing a
            // path that was never shown does nothing.
            if (entry.code == NOTIFY_APPLICATION_REMOVED)
                shown.erase(entry.path);
            if (entry.code == NOTIFY_INTERRUPTED)
                break;
        }
        // Reached after a signal as well as after an interrupted notification.
        framework->releaseRessources(self);
    } catch (const iso24727::FrameworkException &e) {
        std::cerr << "isoframeworkdemo: " << e.what() << " (" << e.code << ")" << std::endl;
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "isoframeworkdemo: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
