"""Java cards for card recognition: each is told apart by its ATR or by its
answer to the GET DATA CPLC probe of the card plug-in's recognition file.

Profiles:
  rec-gemalto        a Gemalto model, named by its ATR
  rec-oberthur       an Oberthur model, named by its ATR
  rec-brellin64k     a BrellinExpert64K, named by its ATR, whose historical
                     bytes carry its configuration
  rec-brellin-cplc   a Brellin card named by its CPLC (IC type B7E1)
  rec-unknown-java   a Java card whose card manager answers but which
                     nothing names
  rec-cm-640b        a Java card whose card manager refuses with 640B
"""

from . import register
from .javacard import CM_AID, CPLC, JavaCard
from ..apdu import response
from ..card import build_atr

# Historical bytes of the BrellinExpert64K configuration "Config4".
BRELLIN64K_HISTORICAL = bytes.fromhex("80730021 13574A54 4861314B 00")
# The default CPLC with another IC type: 47 90 B7 E1 names the Brellin card.
BRELLIN_CPLC = CPLC[:2] + bytes.fromhex("B7E1") + CPLC[4:]


class RecognitionCard(JavaCard):
    def __init__(self, name, historical, cplc=CPLC, refuse_cm=None):
        super().__init__()
        self.name = name
        self.atr = build_atr(historical)
        self.cplc_bytes = cplc
        self.refuse_cm = refuse_cm

    def select(self, cmd):
        if self.refuse_cm is not None and cmd.p1 == 0x04 and (not cmd.data or CM_AID.startswith(cmd.data)):
            return response(self.refuse_cm)
        return super().select(cmd)

    def get_data(self, cmd):
        answer = super().get_data(cmd)
        if answer[-2:] == b"\x90\x00":
            return bytes([0x9F, 0x7F, len(self.cplc_bytes)]) + self.cplc_bytes + b"\x90\x00"
        return answer


register("rec-gemalto", lambda: RecognitionCard("rec-gemalto", b"QV-REC-GEMALTO"))
register("rec-oberthur", lambda: RecognitionCard("rec-oberthur", b"QV-REC-OBERTHUR"))
register("rec-brellin64k", lambda: RecognitionCard("rec-brellin64k", BRELLIN64K_HISTORICAL))
register("rec-brellin-cplc", lambda: RecognitionCard("rec-brellin-cplc", b"QV-REC-BRELLIN", cplc=BRELLIN_CPLC))
register("rec-unknown-java", lambda: RecognitionCard("rec-unknown-java", b"QV-REC-JAVA"))
register("rec-cm-640b", lambda: RecognitionCard("rec-cm-640b", b"QV-REC-640B", refuse_cm=0x640B))
