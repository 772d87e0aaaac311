#ifndef ISO24727_ASN1_RECORDS_H
#define ISO24727_ASN1_RECORDS_H

// The record types of the module, as asn1c generates them from the module
// text. Records are filled and read through these structures; encoding and
// decoding go through ISO24727_ASN1::OSSC only.
#include <Asn1-AccessControlList.h>
#include <Asn1-AccessRule.h>
#include <Asn1-ContainerEntry.h>
#include <Asn1-ContainerList.h>
#include <Asn1-CryptoMarker.h>
#include <Asn1-DIDAuthenticationState.h>
#include <Asn1-KeyAttributes.h>
#include <Asn1-KeyData.h>
#include <Asn1-KeyPair.h>
#include <Asn1-PKCS11-ATTRIBUTES.h>
#include <Asn1-PinMarker.h>
#include <Asn1-PinParameters.h>
#include <Asn1-RetryCounter.h>
#include <Asn1-SecurityCondition.h>

#endif
