/* Forced into every generated codec file. asn1c's ASN_DEBUG, left
 * undefined, is an empty function: its arguments are still computed, so
 * every tag written is first formatted into text with snprintf. As a macro
 * that drops its arguments, nothing is computed. */
#ifndef ISO24727_ASN1_NODEBUG_H
#define ISO24727_ASN1_NODEBUG_H
#define ASN_DEBUG(...) ((void)0)
#endif
