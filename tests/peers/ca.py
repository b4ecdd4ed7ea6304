"""A throw-away certificate authority for the test peers, made with the openssl CLI.

The program under test trusts it through SSL_CERT_FILE=<ca.ca_file>; the peers present
certificates that it issues.

    ca = make_ca(tmp_dir)
    ca.ca_file                          # PEM of the CA certificate
    ca.server_cert, ca.server_key       # localhost, 127.0.0.1..127.0.0.20 and ::1
    ca.wrong_cert, ca.wrong_key         # only "wrong.example": every host check fails
    ca.issue("name", dns=[...], ips=[...]) -> (cert_path, key_path)
    ca.env()                            # os.environ plus SSL_CERT_FILE, for subprocesses
"""

import os
import pathlib
import secrets
import subprocess

# Loopback addresses the tests bind peers and the server to.
LOOPBACK_IPS = [f"127.0.0.{i}" for i in range(1, 21)] + ["::1"]


def _openssl(*args, cwd):
    proc = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed: {proc.stderr.strip()}")


class CA:
    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.ca_key = str(self.dir / "ca.key")
        self.ca_file = str(self.dir / "ca.pem")
        ext = self.dir / "ca.ext"
        ext.write_text(
            "[req]\ndistinguished_name=dn\n[dn]\n"
            "[v3_ca]\nbasicConstraints=critical,CA:TRUE\n"
            "keyUsage=critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier=hash\n"
        )
        _openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", self.ca_key,
                 cwd=self.dir)
        _openssl("req", "-x509", "-new", "-key", self.ca_key, "-sha256", "-days", "3",
                 "-subj", "/CN=KVT Test CA " + secrets.token_hex(4), "-config", str(ext),
                 "-extensions", "v3_ca", "-out", self.ca_file, cwd=self.dir)
        self.server_cert, self.server_key = self.issue("localhost", dns=["localhost"],
                                                       ips=LOOPBACK_IPS)
        self.wrong_cert, self.wrong_key = self.issue("wrong.example", dns=["wrong.example"])

    def issue(self, name, dns=(), ips=()):
        """Issues a server certificate for the given DNS names and IP addresses;
        returns (cert_path, key_path)."""
        stem = "".join(c if c.isalnum() or c in "-." else "_" for c in name)
        key = self.dir / f"{stem}.key"
        csr = self.dir / f"{stem}.csr"
        cert = self.dir / f"{stem}.pem"
        ext = self.dir / f"{stem}.ext"
        alt = [f"DNS:{d}" for d in dns] + [f"IP:{i}" for i in ips]
        lines = ["basicConstraints=critical,CA:FALSE",
                 "keyUsage=critical,digitalSignature,keyEncipherment",
                 "extendedKeyUsage=serverAuth",
                 "subjectKeyIdentifier=hash",
                 "authorityKeyIdentifier=keyid"]
        if alt:
            lines.append("subjectAltName=" + ",".join(alt))
        ext.write_text("\n".join(lines) + "\n")
        _openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", str(key),
                 cwd=self.dir)
        _openssl("req", "-new", "-key", str(key), "-subj", f"/CN={name}", "-out", str(csr),
                 cwd=self.dir)
        _openssl("x509", "-req", "-in", str(csr), "-CA", self.ca_file, "-CAkey", self.ca_key,
                 "-set_serial", str(secrets.randbits(63)), "-days", "2", "-sha256",
                 "-extfile", str(ext), "-out", str(cert), cwd=self.dir)
        os.chmod(key, 0o600)
        return str(cert), str(key)

    def env(self, base=None):
        """A copy of the environment (or of base) that trusts this CA."""
        env = dict(os.environ if base is None else base)
        env["SSL_CERT_FILE"] = self.ca_file
        env.pop("SSL_CERT_DIR", None)
        return env


def make_ca(directory):
    """Creates a CA with its default certificates in directory (created when missing)."""
    return CA(directory)
