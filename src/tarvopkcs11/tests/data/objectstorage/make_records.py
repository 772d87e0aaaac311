"""Known-answer DER of PKCS#11 attribute records (PDU 1), made with pyasn1.

Only the fields the records below hold are declared: every field of the
record is OPTIONAL and EXPLICITLY tagged, so the subset encodes the same.
Writes data_record.hex: a data object's record.
"""
from pyasn1.codec.der import encoder
from pyasn1.type import namedtype, tag, univ


def explicit(number, kind):
    return kind.subtype(explicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, number))


class Record(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.OptionalNamedType("class", explicit(0, univ.Integer())),
        namedtype.OptionalNamedType("token", explicit(1, univ.Boolean())),
        namedtype.OptionalNamedType("private", explicit(2, univ.Boolean())),
        namedtype.OptionalNamedType("label", explicit(3, univ.OctetString())),
        namedtype.OptionalNamedType("application", explicit(4, univ.OctetString())),
        namedtype.OptionalNamedType("objectId", explicit(6, univ.ObjectIdentifier())),
        namedtype.OptionalNamedType("subject", explicit(21, univ.OctetString())),
        namedtype.OptionalNamedType("id", explicit(22, univ.OctetString())),
        namedtype.OptionalNamedType("modifiable", explicit(56, univ.Boolean())),
    )


def main():
    record = Record()
    record["class"] = 0
    record["token"] = True
    record["private"] = True
    record["label"] = b""
    record["application"] = b"app"
    record["objectId"] = "1.2.3.4"
    record["subject"] = b"subject"
    record["id"] = b"card name"
    record["modifiable"] = True
    with open("data_record.hex", "w") as out:
        out.write(encoder.encode(record).hex().upper() + "\n")


if __name__ == "__main__":
    main()
