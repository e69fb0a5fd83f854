"""A real FTP server on loopback (pyftpdlib), which records its commands and can misbehave."""

import threading
import time

USER, PASSWORD = "cam", "p4ss"
IDLE = 0.01


class FtpServer:
    """Serves `home` for one user until stop(). lines: the commands so far; at_rename: called at each RNFR.

    permissions   of the user, in pyftpdlib's notation
    stall         it accepts an upload and does not read it
    drop_data     it closes the data connection after the first bytes
    refuse_rename it answers RNFR with an error
    data_port     the only port for data connections (None: any)
    """

    def __init__(self, home, *, permissions="elradfmwMT", stall=False, drop_data=False, refuse_rename=False,
                 data_port=None):
        from pyftpdlib import authorizers, handlers, servers  # may not be installed

        self.home, self.lines, self.at_rename = home, [], None
        (home / "dumps").mkdir(parents=True)
        outer = self

        class Data(handlers.DTPHandler):
            def handle_read_event(self):
                if stall:
                    time.sleep(IDLE)  # the data stays unread
                elif drop_data:
                    self._resp = ("426 Connection closed; transfer aborted.", handlers.logger.info)
                    self.close()
                else:
                    self.handle_read()

        class Session(handlers.FTPHandler):
            dtp_handler = Data
            auth_failed_timeout = 0
            passive_ports = data_port and [data_port]

            def pre_process_command(self, line, command, argument):
                outer.lines.append(line)
                super().pre_process_command(line, command, argument)

            def ftp_RNFR(self, path):
                if outer.at_rename:
                    outer.at_rename()
                if refuse_rename:
                    self.respond("550 No such name.")
                    return None
                return super().ftp_RNFR(path)

        Session.authorizer = authorizers.DummyAuthorizer()
        Session.authorizer.add_user(USER, PASSWORD, str(home), perm=permissions)
        self.server = servers.FTPServer(("127.0.0.1", 0), Session)
        self.port = self.server.address[1]
        self.url = f"ftp://{USER}:{PASSWORD}@127.0.0.1:{self.port}"
        self.ending = False
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        while not self.ending:
            self.server.serve_forever(timeout=IDLE, blocking=False, handle_exit=False)

    def stop(self):
        self.ending = True
        self.thread.join()
        self.server.close_all()

    def commands(self, *names):
        return [line for line in self.lines if line.split()[0] in names]

    def files(self):
        """The stored files: {path below the home folder: content}."""
        paths = [path for path in self.home.rglob("*") if path.is_file()]
        return {str(path.relative_to(self.home)): path.read_bytes() for path in paths}
