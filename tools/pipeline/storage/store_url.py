"""A store's address: the store a --store URL (or $ZANDREL_STORE) names
(parse: SQLite, the default one, or PostgreSQL; BadURL, one line without
its password, for anything else), and the same as a user reads it
(shown).  Every line the tools print goes through scrubbed, which takes
out the passwords hide remembered (of the command line and the
environment) and any written as one: user:PASSWORD@ in the authority
(percent-encoded or not), password=... or sslpassword=... in the query or
a keyword/value string (quoted or not), behind any scheme.  The database
library's errors quote the text they were given, a malformed one
included, which is why every line is scrubbed, not only those that name
the store.

The manual's page: docs/comparing.md ("Progress and the files it writes")."""

import os
import re
from urllib.parse import unquote, unquote_plus

# The variable that names the store where --store does not.
ENVIRONMENT = "ZANDREL_STORE"
POSTGRESQL = ("postgresql", "postgres")
SQLITE_PREFIX = "sqlite://"
# What stands where a password was.
MASK = "***"
# Passwords shorter than this are hidden where they are written as one
# (user:...@, password=...), not wherever their letters occur.
SHORTEST_LITERAL = 4


class BadURL(ValueError):
    """A text that names no store."""


# user:password@ in an authority (scheme://user:password@host...): the user
# kept, the password up to the first @ (libpq reads the credentials up to
# the first @ before a /).
AUTHORITY = re.compile(r"(\b[A-Za-z][A-Za-z0-9+.-]*://[^:/?#@\s]*):([^@\s/]*)@")
# password=VALUE in a query or a keyword/value string, quoted or not.
KEYWORD = re.compile(r"(?i)\b((?:ssl)?password)(\s*=\s*)('(?:[^'\\]|\\.)*'?|[^\s&'\"#]*)")
# password=VALUE as one parameter of a URL's query, to leave out.
QUERY_PARAMETER = re.compile(r"(?i)([?&])(?:ssl)?password=[^&#]*(&?)")

_secrets = set()


def parse(url):
    """Which store url names: ("sqlite", PATH), ("sqlite", None) for the
    default one, ("postgresql", url); BadURL otherwise.  sqlite:///PATH
    names /PATH; sqlite:////PATH too, as SQLAlchemy reads four slashes
    (what sqlite:/// followed by an absolute path gives)."""
    if not url:
        return "sqlite", None
    if url.startswith(SQLITE_PREFIX + "/"):
        return "sqlite", sqlite_path(url)
    if url.split(":", 1)[0] in POSTGRESQL and "://" in url:
        return "postgresql", url
    raise BadURL("store %s: not a store; name sqlite:///PATH or postgresql://..." % shown(url))


def sqlite_path(url):
    """The path of a sqlite:///PATH or sqlite:////PATH url: absolute, its
    leading slashes one."""
    return "/" + url[len(SQLITE_PREFIX):].lstrip("/")


def is_postgresql(url):
    try:
        return parse(url)[0] == "postgresql"
    except BadURL:
        return False


def shown(url):
    """url as a user reads it: a SQLite store's path, any other without its
    password (the user, host, database and other parameters kept)."""
    if url and url.startswith(SQLITE_PREFIX + "/"):
        return scrubbed(sqlite_path(url))
    hide([url])
    text = AUTHORITY.sub(r"\1@", str(url), count=1)
    text = QUERY_PARAMETER.sub(lambda m: m.group(1) if m.group(2) else "", text)
    return scrubbed(text.rstrip("?&"))


def shown_path(path):
    """A SQLite store named by its path (relative or not) as shown() shows
    one named by its URL: the path."""
    return scrubbed(path)


def secrets_of(text):
    """The passwords a text gives, each as written and as the library
    reads it (percent-decoded, unquoted)."""
    found = set()
    text = str(text or "")
    for pattern in (r"://([^/@\s]*)@", r"://(\S*)@"):
        for m in re.finditer(pattern, text):
            if ":" in m.group(1):
                found.add(m.group(1).split(":", 1)[1])
    for m in KEYWORD.finditer(text):
        value = m.group(3)
        found.add(value)
        if value.startswith("'"):
            found.add(re.sub(r"\\(.)", r"\1", value.strip("'")))
    out = set()
    for s in found:
        for form in (s, unquote(s), unquote_plus(s)):
            if form:
                out.add(form)
    return out


def hide(texts):
    """Remembers the passwords in texts (None passed over), which scrubbed
    then removes from any line."""
    for text in texts:
        if text:
            _secrets.update(secrets_of(text))


def hide_command_line(argv):
    """Remembers the passwords of a tool's command line and of
    $ZANDREL_STORE: whatever a line quotes from then on, they are not in it."""
    hide(list(argv) + [os.environ.get(ENVIRONMENT)])


def scrubbed(text):
    """text with every password removed: those written as one (see
    AUTHORITY, KEYWORD) and those hide remembered, wherever they occur."""
    text = str(text)
    for secret in sorted(_secrets, key=len, reverse=True):
        if len(secret) >= SHORTEST_LITERAL:
            text = text.replace(secret, MASK)
    text = AUTHORITY.sub(lambda m: m.group(1) + ":" + MASK + "@", text)
    return KEYWORD.sub(_masked, text)


def _masked(m):
    value = m.group(3)
    if not value or (value.startswith(MASK) and not value[len(MASK):].strip(":;,.)")):
        # Nothing, or masked already (a line scrubbed twice keeps its stops).
        return m.group(0)
    return m.group(1) + m.group(2) + MASK
