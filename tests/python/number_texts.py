"""Number texts with white space around them, and what the host's own int() makes of them: it
drops ASCII white space and every other code point that str.isspace() takes, but not U+001C to
U+001F, which str.strip() drops."""

SPACES = [chr(c) for c in range(0x110000) if chr(c).isspace()]


def spaced(digits):
    """`digits` between two of each of the host's white-space characters, one text per character."""
    return [f"{s}{digits}{s}" for s in SPACES]


def text_id(text):
    return f"U+{ord(text[0]):04X}"


def host_int(text):
    """int(text), or None where int() refuses the text; float() draws the same line."""
    try:
        value = int(text)
    except ValueError:
        value = None
    try:
        float(text)
    except ValueError:
        assert value is None, text
    else:
        assert value is not None, text
    return value
