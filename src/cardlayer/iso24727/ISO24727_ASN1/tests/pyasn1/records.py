"""The module's types written once more with pyasn1, as an independent
decoder and encoder for the cross-check of the C++ codec."""
from pyasn1.type import char, constraint, namedtype, tag, univ, useful

_PDU1 = """class:I token:B private:B label:O application:O value:O objectId:D certificateType:I issuer:O
serialNumber:O acIssuer:O owner:O attrTypes:I trusted:B certificateCategory:I javaMidpSecurityDomain:I url:O
hashOfSubjectPublicKey:O hashOfIssuerPublicKey:O checkValue:O keyType:I subject:O id:O sensitive:B encrypt:B
decrypt:B wrap:B unwrap:B sign:B signRecover:B verify:B verifyRecover:B derive:B startDate:T endDate:T
modulus:O modulusBits:I publicExponent:O privateExponent:O prime1:O prime2:O exponent1:O exponent2:O
coefficient:O prime:O subprime:O base:O primeBits:I subprimeBits:I valueBits:I valueLen:I extractable:B
local:B neverExtractable:B alwaysSensitive:B keyGenMechanism:I modifiable:B attribute57:I attribute58:I
attribute59:I attribute60:B attribute61:I attribute62:B attribute63:B attribute64:I attribute65:I
attribute66:I attribute67:B attribute68:B attribute69:B attribute70:B attribute71:B attribute72:I
attribute73:B attribute74:I attribute75:I attribute76:I attribute77:I attribute78:I attribute79:B
attribute80:B attribute81:I attribute82:I attribute83:I attribute84:I attribute85:I attribute86:I
attribute87:I attribute88:I attribute89:I attribute90:I attribute91:I attribute92:I attribute93:I
attribute94:I"""
PDU1_FIELDS = [tuple(item.split(":")) for item in _PDU1.split()]
_KINDS = {"I": univ.Integer, "B": univ.Boolean, "O": univ.OctetString, "D": univ.ObjectIdentifier,
          "T": useful.GeneralizedTime}


def _x(n):
    return tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, n)


def _is(n):
    return tag.Tag(tag.tagClassContext, tag.tagFormatSimple, n)


def _ic(n):
    return tag.Tag(tag.tagClassContext, tag.tagFormatConstructed, n)


def exp(t, n):
    return t.subtype(explicitTag=_x(n))


def opt(name, t):
    return namedtype.OptionalNamedType(name, t)


def req(name, t):
    return namedtype.NamedType(name, t)


def vs256():
    return char.VisibleString().subtype(subtypeSpec=constraint.ValueSizeConstraint(0, 256))


def seq(*fields):
    s = univ.Sequence(componentType=namedtype.NamedTypes(*fields))
    return s


def choice(*fields):
    return univ.Choice(componentType=namedtype.NamedTypes(*fields))


PKCS11Attributes = seq(*[opt(name, exp(_KINDS[kind](), i)) for i, (name, kind) in enumerate(PDU1_FIELDS)])

PinMarker = seq(opt("label", exp(univ.OctetString(), 0)),
                *[opt(name, exp(univ.Boolean(), i + 1)) for i, name in enumerate(
                    "caseSensitive local changeDisabled unblockDisabled initialized needsPadding unblockingPin soPin "
                    "disableAllowed integrityProtected confidentialityProtected exchangeRefData".split())])

ContainerEntry = seq(req("name", vs256()), req("content", univ.OctetString()))
ContainerList = univ.SetOf(componentType=ContainerEntry)


DIDAuthenticationState = seq(
    req("didName", choice(req("bounded", vs256().subtype(implicitTag=_is(0))),
                          req("unbounded", char.VisibleString().subtype(implicitTag=_is(1))))),
    req("didScope", choice(req("local", univ.Null().subtype(implicitTag=_is(0))),
                           req("global", univ.Null().subtype(implicitTag=_is(1))))),
    req("authenticated", univ.Boolean()))

_bounded = constraint.ValueSizeConstraint(0, 255)


def security_condition(depth):
    """The recursive condition CHOICE, unrolled to the given nesting depth
    (pyasn1 has no recursive types)."""
    fields = [req("didAuthentication", DIDAuthenticationState.subtype(implicitTag=_ic(1))),
              req("always", univ.Boolean().subtype(implicitTag=_is(2))),
              req("never", univ.Boolean().subtype(implicitTag=_is(3)))]
    if depth:
        inner = security_condition(depth - 1)
        fields += [req("not", inner.subtype(explicitTag=_x(4))),
                   req("and", univ.SequenceOf(componentType=inner).subtype(implicitTag=_ic(5), subtypeSpec=_bounded)),
                   req("or", univ.SequenceOf(componentType=inner).subtype(implicitTag=_ic(6), subtypeSpec=_bounded))]
    return choice(*fields)


SecurityCondition = security_condition(6)

AccessRule = seq(req("serviceName", char.VisibleString()),
                 req("actions", univ.SetOf(componentType=univ.Integer())),
                 req("condition", SecurityCondition))
AccessControlList = univ.SetOf(componentType=AccessRule)

PinParameters = seq(req("protocol", univ.ObjectIdentifier()), req("protocol2", univ.ObjectIdentifier()),
                    req("minLength", univ.Integer()), req("maxLength", univ.Integer()),
                    req("data", univ.OctetString()), req("maxRetries", univ.Integer()),
                    req("retriesLeft", univ.Integer()))

RetryCounter = seq(opt("retryCounter", univ.Integer()))

KeyData = choice(
    req("privateKey", exp(seq(*[req("value%d" % i, univ.OctetString()) for i in range(1, 8)]), 0)),
    req("publicKey", exp(seq(req("modulus", univ.OctetString()), req("publicExponent", univ.OctetString())), 1)))

KeyAttributes = seq(
    opt("usage", exp(univ.BitString(), 0)),
    opt("label", exp(univ.OctetString(), 1)),
    opt("accessFlags", exp(univ.BitString(), 2)),
    opt("keyReference", exp(univ.Integer(), 3)),
    opt("startDate", exp(useful.GeneralizedTime(), 4)),
    opt("endDate", exp(useful.GeneralizedTime(), 5)),
    opt("subject", exp(vs256(), 6)),
    opt("otherFlags", exp(univ.BitString(), 7)),
    opt("otherIdentifiers", exp(univ.SequenceOf(componentType=univ.ObjectIdentifier()), 8)))

_octets = "modulus publicExponent privateExponent prime1 prime2 exponent1 exponent2 coefficient".split()
KeyPair = seq(
    opt("publicKey", exp(seq(
        opt("publicKeyValue", exp(seq(req("modulus", univ.OctetString()),
                                      req("publicExponent", univ.OctetString())), 0)),
        opt("publicKeyAttributes", exp(KeyAttributes, 1))), 0)),
    opt("privateKey", exp(seq(
        opt("privateKeyValue", exp(seq(req("version", univ.Integer()),
                                       *[req(n, univ.OctetString()) for n in _octets]), 0)),
        opt("privateKeyAttributes", exp(KeyAttributes, 1))), 1)))

CryptoMarker = seq(
    req("didName", univ.OctetString()),
    opt("algorithm", exp(seq(req("algorithmId", univ.ObjectIdentifier()),
                             opt("algorithmText", vs256())), 0)),
    opt("keyInfo", exp(choice(
        req("keyContent", exp(seq(
            req("keys", choice(
                req("asymmetricKey", exp(choice(
                    req("keyPair", exp(KeyPair, 0)),
                    req("generateKey", exp(seq(
                        req("modulusBits", univ.Integer()), req("parameter", univ.Integer()),
                        opt("privateKeyAttributes", exp(KeyAttributes, 0)),
                        opt("publicKeyAttributes", exp(KeyAttributes, 1))), 1)),
                    req("choice2", exp(univ.Null(), 2)),
                    req("choice3", exp(univ.Null(), 3))), 0)),
                req("otherKey", exp(seq(req("data", univ.OctetString())), 1)))),
            opt("containerName", vs256())), 0)),
        req("otherInfo", exp(seq(req("data", univ.OctetString())), 1))), 1)))

PDUS = {1: PKCS11Attributes, 2: PinMarker, 4: ContainerList, 5: AccessControlList, 13: PinParameters,
        15: RetryCounter, 23: KeyData, 24: CryptoMarker}
