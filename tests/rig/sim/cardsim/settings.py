"""Settings files of the card profiles: one setting a line, its words
separated by white space, "#" starting a comment."""


def setting_lines(path):
    """The words of each setting line of the file, blank lines passed over."""
    with open(path, encoding="ascii") as settings:
        for line in settings:
            words = line.split("#", 1)[0].split()
            if words:
                yield words
