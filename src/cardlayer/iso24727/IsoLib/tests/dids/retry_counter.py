"""Prints the retryCounter of each retry-counter record given in hex
(asn1_RetryCounter: SEQUENCE { retryCounter INTEGER OPTIONAL }), decoded by
pyasn1 with DER rules; "absent" when the field is missing, "error" when the
bytes are no such record."""
import sys

from pyasn1.codec.der import decoder
from pyasn1.error import PyAsn1Error
from pyasn1.type import namedtype, univ


class RetryCounter(univ.Sequence):
    componentType = namedtype.NamedTypes(namedtype.OptionalNamedType("retryCounter", univ.Integer()))


for text in sys.argv[1:]:
    try:
        record, rest = decoder.decode(bytes.fromhex(text), asn1Spec=RetryCounter())
    except (PyAsn1Error, ValueError):
        print("error")
        continue
    if rest:
        print("error")
    elif record["retryCounter"].isValue:
        print(int(record["retryCounter"]))
    else:
        print("absent")
