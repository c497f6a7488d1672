"""A PostgreSQL server of the tests' own (and the benchmarks'), in a scratch
folder: initdb and pg_ctl from Debian's postgresql, a Unix socket in that
folder and no TCP port, run as an unprivileged user (nobody, when the
tests run as root), stopped at the end.  Nothing outside the folder is
touched: no system cluster, no service.

    with pgserver.Server(folder) as server:   # Unavailable: why not
        url = server.url                     # postgresql://...?host=FOLDER/socket
"""

import glob
import os
import pwd
import shutil
import subprocess
import tempfile

BINARIES = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda p: [int(x) for x in p.split("/")[4].split(".")
                                                                         if x.isdigit()])
# The longest path of a Unix socket the kernel takes, less the name
# PostgreSQL gives it (.s.PGSQL.5432).
SOCKET_ROOM = 107 - len("/.s.PGSQL.5432")


class Unavailable(Exception):
    """No server can be had here: why."""


def binary(name):
    for folder in reversed(BINARIES):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    raise Unavailable("no %s (Debian's postgresql is not installed)" % name)


class Server:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.data = os.path.join(self.folder, "data")
        self.socket = os.path.join(self.folder, "socket")
        self.started = False
        self.short = None

    def as_user(self, argv):
        """argv run as the unprivileged user when this process is root."""
        if os.geteuid() != 0:
            return argv
        return [shutil.which("runuser") or "/sbin/runuser", "-u", "nobody", "--"] + argv

    def __enter__(self):
        try:
            import psycopg  # noqa: F401
        except ImportError:
            raise Unavailable("python3-psycopg is not installed")
        initdb, pg_ctl = binary("initdb"), binary("pg_ctl")
        if os.geteuid() == 0 and not (shutil.which("runuser") or os.path.exists("/sbin/runuser")):
            raise Unavailable("no runuser to start the server as an unprivileged user")
        # A server an earlier run left behind (killed before it could stop
        # it) is stopped before its folder goes.
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        if len(self.socket) > SOCKET_ROOM:
            # A socket path the kernel cannot take: a short folder of the
            # server's own instead, removed with it.
            self.short = tempfile.mkdtemp(prefix="zpg-")
            self.socket = self.short
        else:
            os.makedirs(self.socket)
        if os.geteuid() == 0:
            user = pwd.getpwnam("nobody")
            for path in (self.folder, self.socket):
                os.chown(path, user.pw_uid, user.pw_gid)
            # nobody must reach the folder through its parents.
            parent = self.folder
            while parent != "/":
                parent = os.path.dirname(parent)
                if not os.stat(parent).st_mode & 0o001:
                    raise Unavailable("%s cannot be entered by an unprivileged user" % parent)
        done = subprocess.run(self.as_user([initdb, "-D", self.data, "-A", "trust", "-U", "zandrel",
                                            "--no-sync", "-E", "UTF8", "--locale", "C"]),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=self.folder)
        if done.returncode != 0:
            raise Unavailable("initdb failed: %s" % (done.stdout.strip().splitlines() or ["?"])[-1])
        options = "-c listen_addresses='' -k %s -c fsync=off -c max_connections=40" % self.socket
        done = subprocess.run(self.as_user([pg_ctl, "-D", self.data, "-l", os.path.join(self.folder, "log"),
                                            "-o", options, "-w", "-t", "60", "start"]),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=self.folder)
        if done.returncode != 0:
            self.stop()
            raise Unavailable("the server did not start: %s" % (done.stdout.strip().splitlines() or ["?"])[-1])
        self.started = True
        self.url = "postgresql://zandrel@/postgres?host=%s" % self.socket
        return self

    def stop(self):
        pg_ctl = binary("pg_ctl")
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            subprocess.run(self.as_user([pg_ctl, "-D", self.data, "-m", "immediate", "-w", "stop"]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.folder)
        self.started = False
        if self.short:
            shutil.rmtree(self.short, ignore_errors=True)

    def __exit__(self, *exc):
        self.stop()
        return False

    def fresh_database(self, name):
        """A new empty database of that name; its url."""
        import psycopg
        with psycopg.connect(self.url, autocommit=True) as c:
            c.execute('DROP DATABASE IF EXISTS "%s"' % name)
            c.execute('CREATE DATABASE "%s"' % name)
        return self.url.replace("/postgres?", "/%s?" % name)
