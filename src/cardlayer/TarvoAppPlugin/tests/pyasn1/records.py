"""The PKCS#15 module's types written once more with pyasn1, as an
independent decoder and encoder for the cross-check of the C++ codec."""
from pyasn1.type import char, namedtype, namedval, tag, univ, useful


def _c(n):  # context tag, constructed
    return tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, n)


def _s(n):  # context tag, primitive
    return tag.Tag(tag.tagClassContext, tag.tagFormatSimple, n)


def imp(t, n, constructed=False):
    return t.subtype(implicitTag=(_c if constructed else _s)(n))


def exp(t, n):
    return t.subtype(explicitTag=_c(n))


def opt(name, t):
    return namedtype.OptionalNamedType(name, t)


def req(name, t):
    return namedtype.NamedType(name, t)


def dflt(name, t):
    return namedtype.DefaultedNamedType(name, t)


def seq(*fields):
    return univ.Sequence(componentType=namedtype.NamedTypes(*fields))


def choice(*fields):
    return univ.Choice(componentType=namedtype.NamedTypes(*fields))


def seq_of(t):
    return univ.SequenceOf(componentType=t)


class Any(univ.Any):
    pass


def bits(*names):
    return univ.BitString(namedValues=namedval.NamedValues(*[(n, i) for i, n in enumerate(names)]))


Identifier = univ.OctetString
Reference = univ.Integer
Label = char.UTF8String
Time = useful.GeneralizedTime


def Name():
    return seq_of(univ.Any())


Path = seq(req("efidOrPath", univ.OctetString()), opt("index", univ.Integer()),
           opt("length", imp(univ.Integer(), 0)))
URL = choice(req("url", char.PrintableString()), req("urlWithDigest", imp(seq_of(univ.Any()), 3, True)))
ReferencedValue = choice(req("path", Path), req("url", URL))


def ObjectValue(direct):
    return choice(req("indirect", ReferencedValue), req("direct", exp(direct, 0)),
                  req("indirect-protected", exp(ReferencedValue, 1)),
                  req("direct-protected", imp(seq_of(univ.Any()), 2, True)))


PathOrObjects = choice(req("path", Path), req("objects", imp(seq_of(univ.Any()), 0, True)),
                       req("indirect-protected", exp(ReferencedValue, 1)),
                       req("direct-protected", imp(seq_of(univ.Any()), 2, True)))
PKCS15Objects = choice(*[req(n, exp(PathOrObjects, t)) for n, t in
                         [("privateKeys", 0), ("publicKeys", 1), ("certificates", 4), ("dataObjects", 7),
                          ("authObjects", 8)]])

CommonObjectFlags = bits("private", "modifiable")
AccessMode = bits("read", "update", "execute")


def security_condition(depth=8):
    """SecurityCondition, nesting up to depth levels (pyasn1 types do not
    refer to themselves)."""
    if depth == 0:
        return choice(req("authId", Identifier()))
    inner = security_condition(depth - 1)
    return choice(req("authId", Identifier()), req("not", exp(inner, 0)),
                  req("and", imp(seq_of(inner), 1, True)), req("or", imp(seq_of(inner), 2, True)))


SecurityCondition = security_condition

AccessControlRule = seq(req("accessMode", AccessMode), req("securityCondition", SecurityCondition()))
CommonObjectAttributes = seq(opt("label", imp(Label(), 0)), opt("flags", CommonObjectFlags),
                             opt("authId", Identifier()), opt("userConsent", univ.Integer()),
                             opt("accessControlRules", seq_of(AccessControlRule)))


def PKCS15Object(class_attributes, sub_class_attributes, type_attributes):
    return seq(req("commonObjectAttributes", CommonObjectAttributes), req("classAttributes", class_attributes),
               opt("subClassAttributes", exp(sub_class_attributes, 0)),
               req("typeAttributes", exp(type_attributes, 1)))


OtherObject = PKCS15Object(univ.Any(), univ.Any(), univ.Any())
CredentialIdentifier = seq(req("idType", univ.Integer()), req("idValue", univ.Any()))
Operations = bits("compute-checksum", "compute-signature", "verify-checksum", "verify-signature", "encipher",
                  "decipher", "hash", "generate-key")
KeyInfo = choice(req("reference", Reference()),
                 req("paramsAndOps", seq(req("parameters", univ.Any()), opt("supportedOperations", Operations))))
Usage = seq(opt("keyUsage", bits("digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment",
                                 "keyAgreement", "keyCertSign", "cRLSign", "encipherOnly", "decipherOnly")),
            opt("extKeyUsage", seq_of(univ.ObjectIdentifier())))

KeyUsageFlags = bits("encrypt", "decrypt", "sign", "signRecover", "wrap", "unwrap", "verify", "verifyRecover",
                     "derive", "nonRepudiation")
KeyAccessFlags = bits("sensitive", "extractable", "alwaysSensitive", "neverExtractable", "local")
CommonKeyAttributes = seq(req("iD", Identifier()), req("usage", KeyUsageFlags),
                          dflt("native", univ.Boolean(True)), opt("accessFlags", KeyAccessFlags),
                          opt("keyReference", Reference()), opt("startDate", Time()),
                          opt("endDate", imp(Time(), 0)))
CommonPrivateKeyAttributes = seq(opt("subjectName", Name()),
                                 opt("keyIdentifiers", imp(seq_of(CredentialIdentifier), 0, True)))
CommonPublicKeyAttributes = seq(opt("subjectName", Name()), opt("trustedUsage", imp(Usage, 0, True)))
RSAKeyAttributes = seq(req("value", ObjectValue(univ.Any())), req("modulusLength", univ.Integer()),
                       opt("keyInfo", KeyInfo))


def other_alternatives(first_tag, names):
    return [req(n, imp(OtherObject, first_tag + i, True)) for i, n in enumerate(names)]


PrivateKeyType = choice(req("privateRSAKey", PKCS15Object(CommonKeyAttributes, CommonPrivateKeyAttributes,
                                                          RSAKeyAttributes)),
                        *other_alternatives(0, ["privateECKey", "privateDHKey", "privateDSAKey", "privateKEAKey"]))
PublicKeyType = choice(req("publicRSAKey", PKCS15Object(CommonKeyAttributes, CommonPublicKeyAttributes,
                                                        RSAKeyAttributes)),
                       *other_alternatives(0, ["publicECKey", "publicDHKey", "publicDSAKey", "publicKEAKey"]))

OOBCertHash = seq(opt("hashAlg", imp(seq_of(univ.Any()), 0, True)), opt("certId", exp(univ.Any(), 1)),
                  req("hashVal", univ.BitString()))
CommonCertificateAttributes = seq(req("iD", Identifier()), dflt("authority", univ.Boolean(False)),
                                  opt("identifier", CredentialIdentifier), opt("certHash", imp(OOBCertHash, 0, True)),
                                  opt("trustedUsage", imp(Usage, 1, True)),
                                  opt("identifiers", imp(seq_of(CredentialIdentifier), 2, True)),
                                  dflt("implicitTrust", imp(univ.Boolean(False), 3)))
X509CertificateAttributes = seq(req("value", ObjectValue(univ.Any())), opt("subject", Name()),
                                opt("issuer", exp(Name(), 0)), opt("serialNumber", univ.Integer()))
CertificateType = choice(req("x509Certificate", PKCS15Object(CommonCertificateAttributes, univ.Null(),
                                                             X509CertificateAttributes)),
                         *other_alternatives(0, ["x509AttributeCertificate", "spkiCertificate", "pgpCertificate",
                                                 "wtlsCertificate", "x9-68Certificate", "cvCertificate"]))

CommonDataObjectAttributes = seq(opt("applicationName", Label()), opt("applicationOID", univ.ObjectIdentifier()),
                                 opt("iD", univ.OctetString()))
DataType = choice(req("opaqueDO", PKCS15Object(CommonDataObjectAttributes, univ.Null(),
                                               ObjectValue(univ.OctetString()))),
                  *other_alternatives(0, ["externalIDO", "oidDO"]))

PinFlags = bits("case-sensitive", "local", "change-disabled", "unblock-disabled", "initialized", "needs-padding",
                "unblockingPin", "soPin", "disable-allowed", "integrity-protected", "confidentiality-protected",
                "exchangeRefData")
PinAttributes = seq(req("pinFlags", PinFlags), req("pinType", univ.Enumerated()),
                    req("minLength", univ.Integer()), req("storedLength", univ.Integer()),
                    opt("maxLength", univ.Integer()), dflt("pinReference", imp(univ.Integer(0), 0)),
                    opt("padChar", univ.OctetString()), opt("lastPinChange", Time()), opt("path", Path))
AuthenticationType = choice(req("pin", PKCS15Object(seq(req("authId", Identifier())), univ.Null(), PinAttributes)),
                            *other_alternatives(0, ["biometricTemplate", "authKey", "external"]))

TokenFlags = bits("readonly", "loginRequired", "prnGeneration", "eidCompliant")
SecurityEnvironmentInfo = seq(req("se", univ.Integer()), req("owner", univ.ObjectIdentifier()))
RecordInfo = seq(*[opt(n, imp(univ.Integer(), i)) for i, n in enumerate(
    ["oDFRecordLength", "prKDFRecordLength", "puKDFRecordLength", "sKDFRecordLength", "cDFRecordLength",
     "dODFRecordLength", "aODFRecordLength"])])
AlgorithmInfo = seq(req("reference", Reference()), req("algorithm", univ.Integer()), req("parameters", univ.Any()),
                    req("supportedOperations", Operations), opt("algId", univ.ObjectIdentifier()),
                    opt("algRef", Reference()))
LastUpdate = choice(req("generalizedTime", Time()), req("referencedTime", Path))
TokenInfo = seq(req("version", univ.Integer()), req("serialNumber", univ.OctetString()),
                opt("manufacturerID", Label()), opt("label", imp(Label(), 0)), req("tokenflags", TokenFlags),
                opt("seInfo", seq_of(SecurityEnvironmentInfo)), opt("recordInfo", imp(RecordInfo, 1, True)),
                opt("supportedAlgorithms", imp(seq_of(AlgorithmInfo), 2, True)),
                opt("issuerId", imp(Label(), 3)), opt("holderId", imp(Label(), 4)),
                opt("lastUpdate", LastUpdate), opt("preferredLanguage", char.PrintableString()))

PDUS = {2: PKCS15Objects, 3: PrivateKeyType, 5: PublicKeyType, 7: CertificateType, 8: DataType,
        9: AuthenticationType, 11: TokenInfo}
