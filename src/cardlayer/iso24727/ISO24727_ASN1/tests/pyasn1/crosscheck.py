"""Cross-checks the C++ codec against pyasn1 and openssl asn1parse.

For every record of the table: pyasn1 encodes it (DER, then the same with
every constructed TLV in indefinite form, then with every length in the long
form); the round-trip program decodes each through OSSC and encodes it
again. All three must give the same bytes A, pyasn1 must decode A to the
same value, A must equal pyasn1's DER encoding, and openssl asn1parse must
read A.

usage: crosscheck.py ROUNDTRIP_PROGRAM
"""
import subprocess
import sys

from pyasn1.codec.ber import decoder as ber_decoder
from pyasn1.codec.der import encoder as der_encoder
from pyasn1.type import univ

import records

OID = "1.2.840.113549.1.1.1"
TIME = "20240131000000Z"


def build(spec, value):
    """A pyasn1 value of the type spec from nested dicts, lists and scalars."""
    if isinstance(spec, univ.Choice):
        (name, inner), = value.items()
        result = spec.clone()
        result[name] = build(spec.componentType[spec.componentType.getPositionByName(name)].asn1Object, inner)
        return result
    if isinstance(spec, univ.Sequence):
        result = spec.clone()
        for name, inner in value.items():
            position = spec.componentType.getPositionByName(name)
            result[name] = build(spec.componentType[position].asn1Object, inner)
        return result
    if isinstance(spec, (univ.SequenceOf, univ.SetOf)):
        result = spec.clone()
        result.clear()
        for inner in value:
            result.append(build(spec.componentType, inner))
        return result
    if isinstance(spec, univ.Null):
        return spec.clone("")
    return spec.clone(value)


def pdu1_all():
    value = {}
    for i, (name, kind) in enumerate(records.PDU1_FIELDS):
        value[name] = {"I": i * 1000 - 7, "B": i % 2 == 0, "O": bytes([i, 0, 255]) * (i % 4),
                       "D": OID + "." + str(i), "T": TIME}[kind]
    return value


ATTRS_ALL = {"usage": "'1011000001'B", "label": b"key label", "accessFlags": "'110000011'B",
             "keyReference": 2, "startDate": TIME, "endDate": "20341231235959Z", "subject": "CN=Someone",
             "otherFlags": "'1'B", "otherIdentifiers": [OID, "2.5.4.3", "1.3.14.3.2.26"]}
PRIVATE_VALUE = {"version": 0, "modulus": b"\xc0" * 256, "publicExponent": b"\x01\x00\x01",
                 "privateExponent": b"\x11" * 256, "prime1": b"\x21" * 128, "prime2": b"\x22" * 128,
                 "exponent1": b"\x31" * 128, "exponent2": b"\x32" * 128, "coefficient": b"\x41" * 128}


def cond_did(name, bounded=False, local=True):
    return {"didAuthentication": {"didName": {"bounded" if bounded else "unbounded": name},
                                  "didScope": {"local" if local else "global": None}, "authenticated": True}}


# (PDU, value, pyasn1's DER is exact)
CASES = [
    (1, {}, True),
    (1, {"class": 1}, True),
    (1, {"class": 1, "token": True, "label": b"My certificate", "value": b"\x30\x82" + b"\x00" * 300,
         "certificateType": 0, "issuer": b"\x30\x00", "subject": b"\x30\x00", "id": b"\x01\x02",
         "serialNumber": b"\x02\x01\x05", "trusted": False, "certificateCategory": 2}, True),
    (1, pdu1_all(), True),
    (1, {"attribute57": 5, "attribute60": True, "attribute94": -1}, True),
    (2, {}, True),
    (2, {"label": b"User PIN", "caseSensitive": True, "local": False, "changeDisabled": False,
         "unblockDisabled": True, "initialized": True, "needsPadding": False, "unblockingPin": False,
         "soPin": False, "disableAllowed": True, "integrityProtected": False, "confidentialityProtected": False,
         "exchangeRefData": True}, True),
    (4, [], True),
    (4, [{"name": "a", "content": b"\x01"}], True),
    (4, [{"name": "c", "content": b""}, {"name": "b" * 256, "content": b"\xff" * 2000},
         {"name": "a", "content": b"\x00"}], True),
    (5, [], True),
    (5, [{"serviceName": "any service", "actions": [], "condition": {"always": True}}], True),
    (5, [{"serviceName": "Named Data Service", "actions": [0x0201], "condition": {"never": True}}], True),
    (5, [{"serviceName": "Card Application Service", "actions": [0x0102, 0x0101, 0x0103],
          "condition": {"or": [cond_did("PIN1"), cond_did("B" * 256, bounded=True, local=False),
                               {"not": {"and": [{"always": True}, cond_did("P")]}}]}},
         {"serviceName": "Cryptographic Service", "actions": [0x0501],
          "condition": {"and": [cond_did("K"), {"or": []}]}},
         {"serviceName": "Authorization Service", "actions": [7], "condition": {"and": []}}], True),
    (13, {"protocol": "1.0.24727.3.0.0.7", "protocol2": "1.0.24727.3.0.0.7", "minLength": 4, "maxLength": 0,
          "data": b"", "maxRetries": 3, "retriesLeft": -1}, True),
    (15, {}, True),
    (15, {"retryCounter": 3}, True),
    # pyasn1 writes -32768 as 02 03 FF 80 00, one octet longer than DER.
    (15, {"retryCounter": -32768}, False),
    (15, {"retryCounter": 2 ** 31 - 1}, True),
    (23, {"privateKey": {"value%d" % i: bytes([i]) * (i * 20) for i in range(1, 8)}}, True),
    (23, {"publicKey": {"modulus": b"\xc1" * 256, "publicExponent": b"\x03"}}, True),
    (24, {"didName": b"\x01\x02"}, True),
    (24, {"didName": b"KEY", "algorithm": {"algorithmId": OID}}, True),
    (24, {"didName": b"KEY", "algorithm": {"algorithmId": OID, "algorithmText": "RSA"},
          "keyInfo": {"keyContent": {"keys": {"asymmetricKey": {"keyPair": {
              "publicKey": {"publicKeyValue": {"modulus": b"\xc0" * 256, "publicExponent": b"\x01\x00\x01"},
                            "publicKeyAttributes": ATTRS_ALL},
              "privateKey": {"privateKeyValue": PRIVATE_VALUE, "privateKeyAttributes": ATTRS_ALL}}}},
              "containerName": "0f8fad5b-d9cb-469f-a165-70867728950e"}}}, True),
    (24, {"didName": b"KEY", "keyInfo": {"keyContent": {"keys": {"asymmetricKey": {"keyPair": {
        "publicKey": {"publicKeyValue": {"modulus": b"\xc0" * 128, "publicExponent": b"\x03"}}}}}}}}, True),
    (24, {"didName": b"KEY", "keyInfo": {"keyContent": {"keys": {"asymmetricKey": {"generateKey": {
        "modulusBits": 2048, "parameter": 0, "privateKeyAttributes": {"usage": "'0010000001'B"},
        "publicKeyAttributes": {"otherIdentifiers": []}}}}}}}, True),
    (24, {"didName": b"KEY", "keyInfo": {"keyContent": {"keys": {"asymmetricKey": {"choice2": None}}}}}, True),
    (24, {"didName": b"KEY", "keyInfo": {"keyContent": {"keys": {"asymmetricKey": {"choice3": None}}}}}, True),
    (24, {"didName": b"KEY", "keyInfo": {"keyContent": {"keys": {"otherKey": {"data": b"\x05"}}}}}, True),
    (24, {"didName": b"KEY", "keyInfo": {"otherInfo": {"data": b"req"}}}, True),
]


def rewrite(data, indefinite):
    """The same TLVs with every length in the four-octet long form, or with
    every constructed one in indefinite form."""
    out = bytearray()
    at = 0
    while at < len(data):
        start = at
        constructed = data[at] & 0x20
        if data[at] & 0x1F == 0x1F:
            at += 1
            while data[at] & 0x80:
                at += 1
        at += 1
        tag_octets = data[start:at]
        first = data[at]
        at += 1
        if first & 0x80:
            count = first & 0x7F
            length = int.from_bytes(data[at:at + count], "big")
            at += count
        else:
            length = first
        content = data[at:at + length]
        at += length
        if constructed:
            content = rewrite(content, indefinite)
        if constructed and indefinite:
            out += tag_octets + b"\x80" + content + b"\x00\x00"
        else:
            out += tag_octets + b"\x84" + len(content).to_bytes(4, "big") + content
    return bytes(out)


def bound_holds_in_a_fresh_process(program):
    """A 257-character container name fails when a decoding is the first
    thing the process does (asn1c once dropped the bound after a decoding)."""
    entry = b"\x1a\x82\x01\x01" + b"n" * 257 + b"\x04\x01\x6e"
    entry = b"\x30\x82" + len(entry).to_bytes(2, "big") + entry
    record = b"\x31\x82" + len(entry).to_bytes(2, "big") + entry
    run = subprocess.run([program], input="4 %s\n" % record.hex(), capture_output=True, text=True)
    if not run.stdout.startswith("error 5 "):
        print("a 257-character name decoded first passed:", run.stdout[:80], run.stderr)
        return False
    return True


def main():
    program = sys.argv[1]
    if not bound_holds_in_a_fresh_process(program):
        return 1
    inputs = []
    for pdu, value, _ in CASES:
        v = build(records.PDUS[pdu], value)
        # DER, a form of BER: pyasn1's BER encoder writes empty SEQUENCEs for
        # absent optional fields whose own fields are all optional.
        definite = der_encoder.encode(v)
        # pyasn1's own indefinite form (defMode=False) is not used: it closes an
        # explicit tag around a primitive value with an end-of-contents that
        # its definite length already ended, which its own decoder misreads.
        inputs += [(pdu, definite), (pdu, rewrite(definite, True)), (pdu, rewrite(definite, False))]
    text = "".join("%d %s\n" % (pdu, data.hex()) for pdu, data in inputs)
    run = subprocess.run([program], input=text, capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout, run.stderr)
        return 1
    answers = run.stdout.splitlines()
    assert len(answers) == len(inputs), (len(answers), len(inputs))
    failures = 0
    for index, (pdu, value, single) in enumerate(CASES):
        label = "case %d (PDU %d)" % (index, pdu)
        got = answers[3 * index:3 * index + 3]
        if any(not a.startswith("ok ") for a in got):
            print(label, "OSSC refused a pyasn1 encoding:", got)
            failures += 1
            continue
        encoded = [bytes.fromhex(a[3:]) for a in got]
        if len(set(encoded)) != 1:
            print(label, "definite, indefinite and long-form inputs differ after OSSC:", [e.hex() for e in encoded])
            failures += 1
            continue
        ours = encoded[0]
        spec = records.PDUS[pdu]
        v = build(spec, value)
        decoded, rest = ber_decoder.decode(ours, asn1Spec=spec)
        if rest or der_encoder.encode(decoded) != der_encoder.encode(v):
            print(label, "pyasn1 reads another value from OSSC's bytes", ours.hex())
            failures += 1
        if single and ours != der_encoder.encode(v):
            print(label, "OSSC's bytes differ from DER:", ours.hex(), der_encoder.encode(v).hex())
            failures += 1
        parse = subprocess.run(["openssl", "asn1parse", "-inform", "DER"], input=ours, capture_output=True)
        if parse.returncode != 0 or b"Error" in parse.stderr:
            print(label, "openssl asn1parse refuses OSSC's bytes:", parse.stderr.decode(errors="replace"))
            failures += 1
    print("%d records, %d failures" % (len(CASES), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
