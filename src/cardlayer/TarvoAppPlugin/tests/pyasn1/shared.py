"""Helpers of the cross-check: pyasn1 values from nested dicts, lists and
scalars (build), and DER rewritten into other BER forms (rewrite)."""
from pyasn1.type import univ


def build(spec, value):
    """A pyasn1 value of the type spec; a CHOICE is a one-entry dict."""
    if isinstance(spec, univ.Choice):
        (name, inner), = value.items()
        result = spec.clone()
        position = spec.componentType.getPositionByName(name)
        result[name] = build(spec.componentType[position].asn1Object, inner)
        return result
    if isinstance(spec, univ.Sequence):
        result = spec.clone()
        for name, inner in value.items():
            position = spec.componentType.getPositionByName(name)
            result[name] = build(spec.componentType[position].asn1Object, inner)
        return result
    if isinstance(spec, univ.SequenceOf):
        result = spec.clone()
        result.clear()
        for inner in value:
            result.append(build(spec.componentType, inner))
        return result
    if isinstance(spec, univ.Null):
        return spec.clone("")
    return spec.clone(value)


def _tlvs(data):
    """(tag octets, content) of each TLV of DER data."""
    at = 0
    while at < len(data):
        start = at
        if data[at] & 0x1F == 0x1F:
            at += 1
            while data[at] & 0x80:
                at += 1
        at += 1
        tag = data[start:at]
        first = data[at]
        at += 1
        length = first
        if first & 0x80:
            length = int.from_bytes(data[at:at + (first & 0x7F)], "big")
            at += first & 0x7F
        yield tag, data[at:at + length]
        at += length


def rewrite(data, indefinite):
    """The same TLVs, every constructed one in indefinite form (indefinite),
    or every length in the four-octet long form. pyasn1's own indefinite
    encoder is not used: it misplaces end-of-contents after explicit tags."""
    out = bytearray()
    for tag, content in _tlvs(data):
        constructed = tag[0] & 0x20
        if constructed:
            content = rewrite(content, indefinite)
        if constructed and indefinite:
            out += tag + b"\x80" + content + b"\x00\x00"
        else:
            out += tag + b"\x84" + len(content).to_bytes(4, "big") + content
    return bytes(out)
