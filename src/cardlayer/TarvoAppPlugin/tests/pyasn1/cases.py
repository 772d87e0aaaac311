"""The records of the cross-check, per PDU: every optional component the
object classes use, minimal records, lists of 0, 1 and more elements, and
entries of the alternatives nobody here writes."""
NAME = b"\x31\x0f\x30\x0d\x06\x03\x55\x04\x03\x0c\x06Tarvo1"  # one RDN, CN=Tarvo1 (kept as bytes)
NULL = b"\x05\x00"


def path(efid, index=None, length=None):
    p = {"efidOrPath": efid}
    if index is not None:
        p["index"] = index
    if length is not None:
        p["length"] = length
    return p


def auth(i):
    return {"authId": bytes([i])}


RULES = [
    {"accessMode": "'101'B", "securityCondition": auth(1)},
    {"accessMode": "'010'B", "securityCondition": {"and": [auth(1), auth(2)]}},
    {"accessMode": "'001'B", "securityCondition": {"or": [auth(3), {"not": auth(4)}, {"and": []}]}},
    {"accessMode": "'000'B", "securityCondition": {"not": {"or": [{"not": {"not": auth(5)}}]}}},
    {"accessMode": "'111'B", "securityCondition": {"authId": b""}},
]
COMMON_FULL = {"label": b"Signing key", "flags": "'11'B", "authId": b"\x01", "accessControlRules": RULES}
COMMON_RULE = {"label": b"x", "accessControlRules": [RULES[1]]}
KEY_FULL = {"iD": b"\x45\x01", "usage": "'0010000000'B", "native": False, "accessFlags": "'10011'B",
            "keyReference": 0x81, "startDate": "20240131000000Z", "endDate": "20341231000000Z"}
KEY_MIN = {"iD": b"", "usage": "'00000000'B"}
RSA_FULL = {"value": {"indirect": {"path": path(b"\x3f\x00\x50\x15\x44\x01", 0, 0)}}, "modulusLength": 2048,
            "keyInfo": {"paramsAndOps": {"parameters": NULL, "supportedOperations": "'01100000'B"}}}
RSA_MIN = {"value": {"indirect": {"path": path(b"")}}, "modulusLength": 1024}
OTHER = {"commonObjectAttributes": {}, "classAttributes": b"\x30\x03\x04\x01\x01", "typeAttributes": NULL}

CASES = [
    # ODF entries
    (2, {"privateKeys": {"path": path(b"\x40\x01")}}),
    (2, {"publicKeys": {"path": path(b"\x3f\x00\x50\x15\x40\x02", 2, 30)}}),
    (2, {"certificates": {"path": path(b"\x40\x04")}}),
    (2, {"dataObjects": {"path": path(b"\x40\x05")}}),
    (2, {"authObjects": {"path": path(b"\x40\x03")}}),
    (2, {"certificates": {"objects": []}}),
    (2, {"privateKeys": {"objects": [NAME, NAME]}}),
    (2, {"dataObjects": {"indirect-protected": {"path": path(b"\x40\x09")}}}),
    (2, {"authObjects": {"direct-protected": [b"\x02\x01\x00"]}}),
    # private keys
    (3, {"privateRSAKey": {"commonObjectAttributes": COMMON_FULL, "classAttributes": KEY_FULL,
                           "subClassAttributes": {"subjectName": [NAME]}, "typeAttributes": RSA_FULL}}),
    (3, {"privateRSAKey": {"commonObjectAttributes": {}, "classAttributes": KEY_MIN, "typeAttributes": RSA_MIN}}),
    (3, {"privateRSAKey": {"commonObjectAttributes": {"accessControlRules": []},
                           "classAttributes": KEY_MIN, "subClassAttributes": {},
                           "typeAttributes": {"value": {"direct": b"\x30\x00"}, "modulusLength": 512,
                                              "keyInfo": {"reference": 3}}}}),
    (3, {"privateECKey": OTHER}),
    (3, {"privateKEAKey": OTHER}),
    # public keys
    (5, {"publicRSAKey": {"commonObjectAttributes": COMMON_RULE, "classAttributes": KEY_FULL,
                          "subClassAttributes": {"subjectName": [NAME, NAME], "trustedUsage": {"keyUsage": "'1'B"}},
                          "typeAttributes": RSA_FULL}}),
    (5, {"publicRSAKey": {"commonObjectAttributes": {}, "classAttributes": KEY_MIN, "typeAttributes": RSA_MIN}}),
    (5, {"publicDSAKey": OTHER}),
    # certificates
    (7, {"x509Certificate": {
        "commonObjectAttributes": COMMON_FULL,
        "classAttributes": {"iD": b"\x45\x01", "authority": True,
                            "trustedUsage": {"keyUsage": "'100000000'B",
                                             "extKeyUsage": ["1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"]}},
        "typeAttributes": {"value": {"indirect": {"path": path(b"\x3f\x00\x50\x15\x43\x01")}},
                           "subject": [NAME], "issuer": [NAME, NAME], "serialNumber": 0x1234567890}}}),
    (7, {"x509Certificate": {"commonObjectAttributes": {}, "classAttributes": {"iD": b"\x01"},
                             "typeAttributes": {"value": {"indirect": {"path": path(b"\x43\x01")}}}}}),
    (7, {"x509Certificate": {"commonObjectAttributes": {"flags": "'00'B"},
                             "classAttributes": {"iD": b"\x01", "authority": False,
                                                 "trustedUsage": {"extKeyUsage": []}},
                             "typeAttributes": {"value": {"direct": b"\x30\x03\x02\x01\x01"},
                                                "issuer": []}}}),
    # serial numbers beyond a long: openssl's 20 random bytes, a 160-bit
    # value whose top bit takes a leading 00, a long negative one
    (7, {"x509Certificate": {"commonObjectAttributes": {}, "classAttributes": {"iD": b"\x01"},
                             "typeAttributes": {"value": {"indirect": {"path": path(b"\x43\x01", 0, 700)}},
                                                "serialNumber": 0x4F1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839}}}),
    (7, {"x509Certificate": {"commonObjectAttributes": {}, "classAttributes": {"iD": b"\x01"},
                             "typeAttributes": {"value": {"indirect": {"path": path(b"\x43\x01")}},
                                                "serialNumber": 0x9A1C2D3E4A5B6C7D8E9FA0B1C2D3E4F506172839}}}),
    (7, {"x509Certificate": {"commonObjectAttributes": {}, "classAttributes": {"iD": b"\x01"},
                             "typeAttributes": {"value": {"indirect": {"path": path(b"\x43\x01")}},
                                                "serialNumber": -(2 ** 100) - 5}}}),
    (7, {"x509AttributeCertificate": OTHER}),
    (7, {"cvCertificate": OTHER}),
    # data objects
    (8, {"opaqueDO": {"commonObjectAttributes": COMMON_FULL,
                      "classAttributes": {"applicationName": b"Data set", "applicationOID": "1.2.3.4"},
                      "typeAttributes": {"indirect": {"path": path(b"\x3f\x00\x50\x15\x45\x01", 0, 120)}}}}),
    (8, {"opaqueDO": {"commonObjectAttributes": {}, "classAttributes": {},
                      "typeAttributes": {"direct": b"secret value"}}}),
    (8, {"opaqueDO": {"commonObjectAttributes": COMMON_RULE, "classAttributes": {},
                      "typeAttributes": {"indirect": {"url": {"url": "http://example.org/x"}}}}}),
    (8, {"oidDO": OTHER}),
    # authentication objects
    (9, {"pin": {"commonObjectAttributes": {"label": b"User PIN", "flags": "'11'B", "authId": b"\x04"},
                 "classAttributes": {"authId": b"\x05"},
                 "typeAttributes": {"pinFlags": "'110001000001'B", "pinType": 1, "minLength": 4,
                                    "storedLength": 8, "maxLength": 15, "pinReference": 0x85,
                                    "padChar": b"\x00", "lastPinChange": "20250101000000Z",
                                    "path": path(b"\x3f\x00")}}}),
    (9, {"pin": {"commonObjectAttributes": {}, "classAttributes": {"authId": b""},
                 "typeAttributes": {"pinFlags": "''B", "pinType": 0, "minLength": 0, "storedLength": 0}}}),
    (9, {"authKey": OTHER}),
    (9, {"external": OTHER}),
    # token information
    (11, {"version": 2, "serialNumber": b"12345678", "manufacturerID": b"Tarvo", "label": b"Token label",
          "tokenflags": "'0110'B", "seInfo": [{"se": 1, "owner": "1.2.3"}, {"se": 2, "owner": "1.2.4"}],
          "recordInfo": {"oDFRecordLength": 0, "aODFRecordLength": 60},
          "supportedAlgorithms": [{"reference": 1, "algorithm": 1, "parameters": NULL,
                                   "supportedOperations": "'01'B", "algId": "1.2.840.113549.1.1.1", "algRef": 2}],
          "issuerId": b"issuer", "holderId": b"holder", "lastUpdate": {"generalizedTime": "20240131000000Z"},
          "preferredLanguage": "en"}),
    (11, {"version": 0, "serialNumber": b"", "tokenflags": "''B"}),
    # A referenced last update reads only after seInfo: the standard gives
    # seInfo and the path form the same tag.
    (11, {"version": 2, "serialNumber": b"1", "tokenflags": "'1111'B", "seInfo": [{"se": 0, "owner": "1.2"}],
          "supportedAlgorithms": [],
          "lastUpdate": {"referencedTime": path(b"\x50\x32")}}),
]
