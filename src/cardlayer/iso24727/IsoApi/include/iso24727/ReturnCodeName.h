/*
 * Turns a numeric return code into text by using the code as an index into a fixed table of names.
 * The code arrives as a wide signed integer, is checked against both ends of the table and only
 * then used, so values that match no enumerator get a fallback text instead. Nothing is allocated
 * and no state changes, so the lookup can be used from several threads at once.
 */
#ifndef ISO24727_RETURNCODENAME_H
#define ISO24727_RETURNCODENAME_H

namespace iso24727
{

// The log text of a return code: its enumerator's name, or "no iso24727
// error code" for a value outside 0 to 26 (a service may answer anything).
inline const char *returnCodeName(long long code) noexcept
{
    // The position in this table is the code: the names must stay in the numeric order of
    // iso24727ReturnCode, without gaps. A new code needs its name at the matching index, or the
    // later names shift.
    static const char *const names[] = {"API_OK",
                                        "API_ALREADY_INITIALIZED",
                                        "API_INCORRECT_PARAMETER",
                                        "API_NOT_INITIALIZED",
                                        "API_COMMUNICATION_FAILURE",
                                        "API_DID_ALREADY_AUTHENTICATED",
                                        "API_INAPPROPRIATE_PROTOCOL_FOR_ACTION",
                                        "API_INSUFFICIENT_RESOURCES",
                                        "API_INVALID_SIGNATURE",
                                        "API_NAME_EXISTS",
                                        "API_NAMED_ENTITY_NOT_FOUND",
                                        "API_NEXT_REQUEST",
                                        "API_NO_ACTIVE_SESSION",
                                        "API_PREREQUISITE_NOT_SATISFIED",
                                        "API_PROTOCOL_NOT_RECOGNIZED",
                                        "API_SECURITY_CONDITION_NOT_SATISFIED",
                                        "API_TOO_MANY_RESULTS",
                                        "API_WARNING_CONNECTION_DISCONNECTED",
                                        "API_WARNING_SESSION_ENDED",
                                        "API_NOT_IMPLEMENTED",
                                        "API_INTERNAL_ERROR",
                                        "API_MORE_EVENTS",
                                        "API_FATAL_ERROR",
                                        "API_INVALID_HANDLE",
                                        "API_INVALID_UAD",
                                        "API_WARNING_AUTHENTICATION_LOST",
                                        "API_MAX"};
    // The table has 27 entries, so 26 still gives "API_MAX" while 27 and -1 get the fallback. The
    // size is cast to the signed type so that both sides compare as signed numbers.
    if (code < 0 || code >= static_cast<long long>(sizeof names / sizeof names[0]))
        return "no iso24727 error code";
    // The result points to a string literal: it is never null, stays valid for the whole run and
    // must not be freed.
    return names[code];
}

} // namespace iso24727

#endif
