"""Card profiles by name.

A profile is a cardsim.card.Card subclass: it sets its ATR, registers one
handler per instruction byte (or overrides process() for secure messaging or
proprietary class bytes) and resets its session state in reset_state(). Its
module calls register(name, factory) when imported; add the import to
_load() below so that --profile finds it.
"""

_PROFILES = {}


def register(name, factory):
    _PROFILES[name] = factory


def create(name):
    # "name:argument" hands the argument to the profile (a file, for "scripted").
    _load()
    base, _, argument = name.partition(":")
    try:
        factory = _PROFILES[base]
    except KeyError:
        raise ValueError("unknown card profile %r (known: %s)" % (name, ", ".join(names())))
    return factory(argument) if argument else factory()


def names():
    _load()
    return sorted(_PROFILES)


def _load():
    # Importing a profile module registers its profiles.
    from . import iso7816  # noqa: F401
    from . import javacard  # noqa: F401
    from . import scripted  # noqa: F401
    from . import gp  # noqa: F401
    from . import brellin  # noqa: F401
    from . import recognition  # noqa: F401
    from . import detection  # noqa: F401
    from . import halcyte  # noqa: F401
    from . import qvapplet  # noqa: F401
    from . import pkcs15  # noqa: F401
