"""Runs the built lumivar binary the way an operator would, with its real
absolute paths, inside private mount and UTS namespaces.

How the sandbox is laid out
---------------------------
The host is never changed. For each run a staging folder is prepared on the
host (under the test's temporary folder) with three trees, ``etc``, ``var``
and ``opt``. This module then re-executes itself as the in-namespace driver
under ``unshare --mount --uts --fork``; the driver

1. makes every mount private, so nothing propagates back to the host;
2. hides or replaces ``/usr/lib/os-release``: a bind-mounted file when the
   test gives one, otherwise an overlay of ``/usr/lib`` whose upper layer
   (on a private tmpfs) deletes the file, so it is really absent (ENOENT);
   where overlays are refused, a socket bound over it makes it unreadable;
3. bind-mounts the staging ``var`` over ``/var``, ``opt`` over ``/opt`` and
   ``etc`` over ``/etc``. The staging ``etc`` holds only what a run needs: the
   dynamic linker cache, nsswitch.conf, passwd and group (with an ``ossec``
   group), hosts, os-release, machine-id and the CA bundle under ``/etc/ssl``
   (the host bundle plus an optional extra CA, also as a hashed link).
   Because ``/var`` is replaced as a whole, ``/var/lib/dbus/machine-id``,
   ``/var/log`` and ``/var/ossec`` come from the staging tree too;
4. remounts the folders a test asks for read-only;
5. sets the host name of the private UTS namespace;
6. starts optional helper services inside the namespace (so that they see
   the sandbox's ``/etc/hosts``), runs the binary with a clean environment
   and the requested umask (standard output to a file or a device such as
   /dev/full, standard error to a file or to a raw pseudo-terminal), then
   stops the services;
7. records, from inside the namespace, the exit status and the state of the
   files the run left (content, mode, owner, modification time, link
   target) in ``result.json`` of a per-run output folder.

The network namespace is shared with the host, so the binary reaches test
services listening on the host's loopback address.

The staged trees are removed after each run unless LUMIVAR_KEEP_SANDBOX is
set; the output folder (plan, standard output and error, result.json) stays.

Tests that cannot create namespaces (not root, or unshare refused) are
skipped with the reason, see :func:`require_namespaces`.
"""

from __future__ import annotations

import base64
import concurrent.futures
import dataclasses
import json
import os
import pty
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import tty
from pathlib import Path
from typing import Optional

TESTS_DIR = Path(__file__).resolve().parent
REPO_DIR = TESTS_DIR.parent
PYTHON = "/usr/bin/python3"

LOG_PATH = "/var/log/lumivar.log"
INSTALLER_DIR = "/opt/lumivar"
INSTALLER_FILE = "/opt/lumivar/ostrel.yml"
TEMPLATE_PATH = "/opt/lumivar/templates/wazuh/agent.conf"
OSSEC_CONF = "/var/ossec/etc/ossec.conf"
STUB_LOG = "/var/ossec/logs/stub-calls.jsonl"

UBUNTU_OS_RELEASE = (
    'PRETTY_NAME="Ubuntu 22.04.4 LTS"\n'
    'NAME="Ubuntu"\n'
    'VERSION_ID="22.04"\n'
    "ID=ubuntu\n"
    "ID_LIKE=debian\n"
)
CENTOS_OS_RELEASE = 'NAME="CentOS Linux"\nVERSION="7 (Core)"\nID="centos"\n'
DEBIAN_OS_RELEASE = 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\nID=debian\n'

MACHINE_ID = "4f1c2e3d5a6b7c8d9e0f1a2b3c4d5e6f"
OSSEC_GID = 990
# Modification time given to every file a test places, so that a test can
# tell whether the run touched it.
STAGED_MTIME_NS = 1_577_836_800 * 10**9  # 2020-01-01T00:00:00Z
OSSEC_UID = 991

# Files copied from the host's /etc when present: what the dynamic linker,
# the resolver and OpenSSL need to start.
HOST_ETC_COPIES = ("ld.so.cache", "ld.so.conf", "ld.so.conf.d", "host.conf",
                   "gai.conf", "localtime", "ssl/openssl.cnf")
HOST_CA_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")

# Paths whose state every run records.
DEFAULT_COLLECT = (LOG_PATH, "/var/log", INSTALLER_DIR, INSTALLER_FILE,
                   OSSEC_CONF, "/var/ossec/etc", STUB_LOG)

_NS_CHECK: Optional[str] = None


def binary() -> str:
    """Path of the lumivar binary under test."""
    return os.environ.get("LUMIVAR_BIN", str(REPO_DIR / "build" / "lumivar"))


def build_setting(name: str, default: str) -> str:
    """A CMake cache setting of the build that made the binary under test."""
    cache = Path(binary()).resolve().parent / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            key, _, value = line.partition("=")
            if key.split(":")[0] == name:
                return value
    return default


def namespace_problem() -> Optional[str]:
    """Why private namespaces cannot be used here, or None when they can."""
    global _NS_CHECK
    if _NS_CHECK is None:
        if os.geteuid() != 0:
            _NS_CHECK = "black-box tests need root to create private mount namespaces"
        elif shutil.which("unshare") is None:
            _NS_CHECK = "the unshare tool is not installed"
        else:
            probe = subprocess.run(
                ["unshare", "--mount", "--uts", "--fork", "/bin/sh", "-c",
                 "mount --make-rprivate / && hostname probe"],
                capture_output=True, timeout=30)
            _NS_CHECK = ("" if probe.returncode == 0 else
                         "unshare --mount --uts failed: " +
                         probe.stderr.decode(errors="replace").strip())
    return _NS_CHECK or None


def require_namespaces() -> None:
    """Skips the calling test when namespaces are not available."""
    import pytest
    problem = namespace_problem()
    if problem:
        pytest.skip(problem)
    if not os.access(binary(), os.X_OK):
        pytest.fail(f"lumivar binary not found at {binary()} (set LUMIVAR_BIN)")


def installer_yaml(api_url: str, log_url: str, log_port: str,
                   environment: str = "dev", log_timeout: int = 5,
                   extra: str = "") -> str:
    """Text of an installer configuration file."""
    return (f"api_url: {api_url}\n"
            f'log_port: "{log_port}"\n'
            f"log_url: {log_url}\n"
            f"log_timeout: {log_timeout}\n"
            f"environment: {environment}\n"
            f"wazuh_config_path: {OSSEC_CONF}\n" + extra)


@dataclasses.dataclass
class FileState:
    """What a run left at one path, seen from inside the sandbox."""
    path: str
    exists: bool
    kind: str = ""          # "file", "dir", "link", "other"
    mode: int = 0           # permission bits only
    uid: int = -1
    gid: int = -1
    mtime_ns: int = 0
    content: Optional[bytes] = None
    link: Optional[str] = None
    entries: Optional[list] = None

    @classmethod
    def from_json(cls, data: dict) -> "FileState":
        data = dict(data)
        if data.get("content") is not None:
            data["content"] = base64.b64decode(data["content"])
        return cls(**data)


@dataclasses.dataclass
class Result:
    status: Optional[int]
    stdout: bytes
    stderr: bytes
    files: dict
    timed_out: bool
    pid: Optional[int]
    out_dir: Path

    def file(self, path: str) -> FileState:
        return self.files[path]

    @property
    def log(self) -> Optional[bytes]:
        return self.files[LOG_PATH].content

    @property
    def stdout_lines(self) -> list:
        return self.stdout.decode().splitlines()

    @property
    def log_lines(self) -> list:
        return (self.log or b"").decode().splitlines()

    def stub_calls(self) -> list:
        content = self.files[STUB_LOG].content or b""
        return [json.loads(line) for line in content.decode().splitlines() if line.strip()]

    def describe(self) -> str:
        return (f"status={self.status} timed_out={self.timed_out}\n"
                f"--- stdout ---\n{self.stdout.decode(errors='replace')}"
                f"--- stderr ---\n{self.stderr.decode(errors='replace')}")


@dataclasses.dataclass
class Service:
    """A helper program started inside the namespace before the binary."""
    argv: list
    ready_port: Optional[int] = None   # loopback TCP port to wait for
    ready_file: Optional[str] = None   # host path that appears when ready


class Sandbox:
    """Describes one sandboxed host. Attributes may be changed before run().

    Path-valued arguments name paths as the binary sees them; only /etc,
    /var and /opt (and /usr/lib/os-release) can be shaped.
    """

    def __init__(self, workdir: Path, *,
                 os_release: Optional[str] = UBUNTU_OS_RELEASE,
                 usr_lib_os_release: Optional[str] = None,
                 etc_machine_id: Optional[str] = MACHINE_ID + "\n",
                 dbus_machine_id: Optional[str] = None,
                 hostname: str = "lumivar-test-host",
                 installer_file: Optional[str | bytes] = None,
                 template: Optional[str | bytes] = None,
                 stubs: bool = True,
                 ossec_group: bool = True,
                 hosts_extra: tuple = (),
                 extra_ca: Optional[Path] = None,
                 env: Optional[dict] = None,
                 umask: int = 0o022,
                 files: Optional[dict] = None,
                 symlinks: Optional[dict] = None,
                 dirs: tuple = (),
                 missing: tuple = (),
                 readonly: tuple = (),
                 collect: tuple = (),
                 services: tuple = (),
                 stdout_device: Optional[str] = None,
                 stderr_tty: bool = False,
                 modes: Optional[dict] = None):
        self.workdir = Path(workdir)
        self.os_release = os_release
        self.usr_lib_os_release = usr_lib_os_release
        self.etc_machine_id = etc_machine_id
        self.dbus_machine_id = dbus_machine_id
        self.hostname = hostname
        self.installer_file = installer_file
        self.template = template
        self.stubs = stubs
        self.ossec_group = ossec_group
        self.hosts_extra = tuple(hosts_extra)
        self.extra_ca = extra_ca
        self.env = dict(env or {})
        self.umask = umask
        self.files = dict(files or {})          # path -> text/bytes
        self.symlinks = dict(symlinks or {})    # path -> target
        self.dirs = tuple(dirs)                 # extra folders to create
        self.missing = tuple(missing)           # folders to leave out
        self.readonly = tuple(readonly)         # folders mounted read-only
        self.collect = tuple(collect)
        self.services = tuple(services)
        self.stdout_device = stdout_device  # e.g. /dev/full instead of a file
        self.stderr_tty = stderr_tty        # standard error on a raw pseudo-terminal
        self.modes = dict(modes or {})      # path -> permission bits to stage
        self._runs = 0

    # ----- staging ------------------------------------------------------

    def _stage(self) -> tuple[Path, Path]:
        self._runs += 1
        base = self.workdir / f"run{self._runs}"
        if base.exists():
            shutil.rmtree(base)
        stage, out = base / "stage", base / "out"
        for sub in ("etc", "var", "opt"):
            (stage / sub).mkdir(parents=True)
        out.mkdir()
        self._stage_etc(stage / "etc")
        self._stage_var_opt(stage)
        for path, content in self.files.items():
            _write(self._host_path(stage, path), content)
            os.utime(self._host_path(stage, path), ns=(STAGED_MTIME_NS, STAGED_MTIME_NS))
        for path, target in self.symlinks.items():
            link = self._host_path(stage, path)
            link.parent.mkdir(parents=True, exist_ok=True)
            if link.exists() or link.is_symlink():
                link.unlink()
            os.symlink(target, link)
        for path, mode in self.modes.items():
            self._host_path(stage, path).chmod(mode)
        for path in self.missing:
            victim = self._host_path(stage, path)
            if victim.is_dir() and not victim.is_symlink():
                shutil.rmtree(victim)
            elif victim.exists() or victim.is_symlink():
                victim.unlink()
        return stage, out

    @staticmethod
    def _host_path(stage: Path, path: str) -> Path:
        top = path.strip("/").split("/")[0]
        if top not in ("etc", "var", "opt"):
            raise ValueError(f"{path}: only /etc, /var and /opt can be shaped")
        return stage / path.strip("/")

    def _stage_etc(self, etc: Path) -> None:
        for name in HOST_ETC_COPIES:
            src = Path("/etc") / name
            dst = etc / name
            dst.parent.mkdir(parents=True, exist_ok=True)
            if src.is_dir():
                shutil.copytree(src, dst, symlinks=False)
            elif src.exists():
                shutil.copyfile(src, dst)
        _write(etc / "nsswitch.conf",
               "passwd: files\ngroup: files\nshadow: files\nhosts: files\n"
               "networks: files\nprotocols: files\nservices: files\n")
        _write(etc / "passwd",
               "root:x:0:0:root:/root:/bin/bash\n"
               "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
               f"ossec:x:{OSSEC_UID}:{OSSEC_GID}::/var/ossec:/sbin/nologin\n")
        group = "root:x:0:\nnogroup:x:65534:\n"
        if self.ossec_group:
            group += f"ossec:x:{OSSEC_GID}:\n"
        _write(etc / "group", group)
        _write(etc / "hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost\n" +
               "".join(line + "\n" for line in self.hosts_extra))
        _write(etc / "hostname", self.hostname + "\n")
        if self.os_release is not None:
            _write(etc / "os-release", self.os_release)
        if self.etc_machine_id is not None:
            _write(etc / "machine-id", self.etc_machine_id)
        certs = etc / "ssl" / "certs"
        certs.mkdir(parents=True, exist_ok=True)
        bundle = HOST_CA_BUNDLE.read_bytes() if HOST_CA_BUNDLE.exists() else b""
        if self.extra_ca is not None:
            ca = Path(self.extra_ca).read_bytes()
            bundle += b"\n" + ca
            digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in",
                                     str(self.extra_ca)], check=True,
                                    capture_output=True, text=True).stdout.strip()
            _write(certs / f"{digest}.0", ca)
        _write(certs / "ca-certificates.crt", bundle)

    def _stage_var_opt(self, stage: Path) -> None:
        var, opt = stage / "var", stage / "opt"
        for sub in ("log", "tmp", "lib/dbus", "ossec/etc", "ossec/bin", "ossec/logs"):
            (var / sub).mkdir(parents=True, exist_ok=True)
        if self.dbus_machine_id is not None:
            _write(var / "lib/dbus/machine-id", self.dbus_machine_id)
        if self.installer_file is not None:
            _write(opt / "lumivar/ostrel.yml", self.installer_file)
            os.utime(opt / "lumivar/ostrel.yml", ns=(STAGED_MTIME_NS, STAGED_MTIME_NS))
        if self.template is not None:
            _write(opt / "lumivar/templates/wazuh/agent.conf", self.template)
        if self.stubs:
            stubs = REPO_DIR / "tools" / "stubs"
            (opt / "nessus_agent/sbin").mkdir(parents=True, exist_ok=True)
            for name, dest in (("manage_agents", var / "ossec/bin/manage_agents"),
                               ("ossec-control", var / "ossec/bin/ossec-control"),
                               ("nessuscli", opt / "nessus_agent/sbin/nessuscli")):
                if (stubs / name).exists():
                    shutil.copyfile(stubs / name, dest)
                    dest.chmod(0o755)
        for path in self.dirs:
            self._host_path(stage, path).mkdir(parents=True, exist_ok=True)

    # ----- running ------------------------------------------------------

    def _plan(self, args: list, stage: Path, out: Path, timeout: float) -> Path:
        usr_lib = None
        if self.usr_lib_os_release is not None:
            usr_lib = str(out / "usr-lib-os-release")
            _write(Path(usr_lib), self.usr_lib_os_release)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
               "LANG": "C.UTF-8", "LUMIVAR_STUB_LOG": STUB_LOG}
        env.update(self.env)
        env = {k: v for k, v in env.items() if v is not None}
        plan = {
            "stage": str(stage), "out": str(out), "usr_lib_os_release": usr_lib,
            "readonly": list(self.readonly), "hostname": self.hostname,
            "argv": [binary(), *args], "env": env, "umask": self.umask,
            "collect": list(dict.fromkeys(DEFAULT_COLLECT + self.collect)),
            "timeout": timeout,
            "services": [dataclasses.asdict(s) for s in self.services],
            "stdout_device": self.stdout_device, "stderr_tty": self.stderr_tty,
        }
        path = out / "plan.json"
        path.write_text(json.dumps(plan))
        return path

    def start(self, args: list, timeout: float = 150) -> "Running":
        """Starts the binary in the sandbox; returns at once."""
        require_namespaces()
        stage, out = self._stage()
        plan = self._plan(list(args), stage, out, timeout)
        proc = subprocess.Popen(
            ["unshare", "--mount", "--uts", "--fork", PYTHON,
             str(Path(__file__).resolve()), "--inner", str(plan)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        return Running(proc, out, timeout, stage)

    def run(self, args: list, timeout: float = 150) -> Result:
        """Runs the binary in the sandbox and waits for the result."""
        return self.start(args, timeout).wait()


class Running:
    """A sandboxed run in progress."""

    def __init__(self, proc: subprocess.Popen, out: Path, timeout: float, stage: Path):
        self._proc = proc
        self.out = out
        self._timeout = timeout
        self._stage = stage

    def pid(self, wait: float = 60) -> int:
        """Process id of the binary (in the host's pid namespace)."""
        path = self.out / "pid"
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if path.exists() and path.read_text().strip():
                return int(path.read_text())
            if self._proc.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError("the sandboxed binary did not start: " + self._driver_output())

    def finished(self) -> bool:
        return (self.out / "result.json").exists() or self._proc.poll() is not None

    def _driver_output(self) -> str:
        if self._proc.poll() is None:
            return "(driver still running)"
        return (self._proc.stdout.read() or b"").decode(errors="replace")

    def wait(self) -> Result:
        try:
            driver_out, _ = self._proc.communicate(timeout=self._timeout + 60)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            driver_out, _ = self._proc.communicate()
        result_path = self.out / "result.json"
        if not result_path.exists():
            raise RuntimeError("sandbox driver failed:\n" + driver_out.decode(errors="replace"))
        data = json.loads(result_path.read_text())
        files = {p: FileState.from_json(s) for p, s in data["files"].items()}
        if not os.environ.get("LUMIVAR_KEEP_SANDBOX"):
            # What the run left is in result.json; the staged trees are
            # only kept on request, for a look by hand.
            shutil.rmtree(self._stage, ignore_errors=True)
        return Result(status=data["status"],
                      stdout=(self.out / "stdout").read_bytes(),
                      stderr=(self.out / "stderr").read_bytes(),
                      files=files, timed_out=data["timed_out"], pid=data["pid"],
                      out_dir=self.out)


def run_all(jobs: list, return_exceptions: bool = False,
            workers: Optional[int] = None, settled: Optional[bytes] = None) -> list:
    """Runs several (sandbox, args) pairs at once; returns their results in order.

    Used for the scenarios that wait through the installer's 30-second pause.
    At most `workers` runs are busy at a time (default: all of them). With
    `settled`, a run stops counting as busy once its standard output holds
    that text (say, the line before a long pause), so the next run can start
    meanwhile. Runs start in the order of `jobs`. With return_exceptions, a
    run that could not be carried out yields its exception in its place
    instead of failing the whole batch.
    """
    if not jobs:
        return []
    limit = workers or len(jobs)
    turn = threading.Condition()
    state = {"next": 0, "busy": 0}

    def settle(running: "Running") -> None:
        while not running.finished():
            out = running.out / "stdout"
            if settled and out.exists() and settled in out.read_bytes():
                return
            time.sleep(0.1)

    def work(index: int, job: tuple):
        sandbox, args = job
        with turn:
            turn.wait_for(lambda: state["next"] == index and state["busy"] < limit)
            state["next"] += 1
            state["busy"] += 1
            turn.notify_all()
        try:
            try:
                running = sandbox.start(args)
                settle(running)
            finally:
                with turn:
                    state["busy"] -= 1
                    turn.notify_all()
            return running.wait()
        except Exception as exc:  # handed to the caller's thread
            return exc

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        results = list(pool.map(work, range(len(jobs)), jobs))
    if not return_exceptions:
        for item in results:
            if isinstance(item, Exception):
                raise item
    return results


def _write(path: Path, content) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, str):
        content = content.encode()
    path.write_bytes(content)


# ----- the in-namespace driver ---------------------------------------------

def _mount(*args: str) -> None:
    subprocess.run(["mount", *args], check=True, capture_output=True)


def _hide_usr_lib_os_release(out: Path) -> None:
    """Makes /usr/lib/os-release absent for this namespace only."""
    target = Path("/usr/lib/os-release")
    if not target.exists() and not target.is_symlink():
        return
    scratch = out / "overlay"
    scratch.mkdir()
    try:
        _mount("-t", "tmpfs", "tmpfs", str(scratch))
        (scratch / "upper").mkdir()
        (scratch / "work").mkdir()
        _mount("-t", "overlay", "overlay", "-o",
               f"lowerdir=/usr/lib,upperdir={scratch}/upper,workdir={scratch}/work",
               "/usr/lib")
        target.unlink()  # a whiteout in the private upper layer
    except (subprocess.CalledProcessError, OSError):
        # Without overlays: a socket bound over the file cannot be opened
        # (ENXIO), so the file still reads as unreadable.
        holder = socket.socket(socket.AF_UNIX)
        holder.bind(str(out / "absent.sock"))
        _mount("--bind", str(out / "absent.sock"), str(target))


def _state(path: str, with_content: bool = True) -> dict:
    try:
        st = os.lstat(path)
    except OSError:
        return {"path": path, "exists": False}
    info = {"path": path, "exists": True, "mode": stat.S_IMODE(st.st_mode),
            "uid": st.st_uid, "gid": st.st_gid, "mtime_ns": st.st_mtime_ns}
    if stat.S_ISLNK(st.st_mode):
        info.update(kind="link", link=os.readlink(path))
    elif stat.S_ISDIR(st.st_mode):
        info.update(kind="dir", entries=sorted(os.listdir(path)))
    elif stat.S_ISREG(st.st_mode):
        info["kind"] = "file"
        if with_content:
            with open(path, "rb") as f:
                info["content"] = base64.b64encode(f.read()).decode()
    else:
        info["kind"] = "other"
    return info


def _wait_ready(service: dict, deadline: float) -> None:
    while time.monotonic() < deadline:
        if service.get("ready_port"):
            try:
                socket.create_connection(("127.0.0.1", service["ready_port"]), 0.2).close()
                return
            except OSError:
                pass
        elif service.get("ready_file"):
            if Path(service["ready_file"]).exists():
                return
        else:
            return
        time.sleep(0.05)
    raise RuntimeError(f"service did not become ready: {service['argv']}")


def _inner(plan_path: str) -> int:
    plan = json.loads(Path(plan_path).read_text())
    out, stage = Path(plan["out"]), Path(plan["stage"])
    _mount("--make-rprivate", "/")
    if plan["usr_lib_os_release"]:
        _mount("--bind", plan["usr_lib_os_release"], "/usr/lib/os-release")
    else:
        _hide_usr_lib_os_release(out)
    for top in ("var", "opt", "etc"):
        _mount("--bind", str(stage / top), "/" + top)
    for path in plan["readonly"]:
        _mount("--bind", path, path)
        _mount("-o", "remount,bind,ro", path)
    socket.sethostname(plan["hostname"])

    services = []
    try:
        deadline = time.monotonic() + 30
        for service in plan["services"]:
            log = open(out / f"service{len(services)}.log", "wb")
            services.append(subprocess.Popen(service["argv"], stdin=subprocess.DEVNULL,
                                             stdout=log, stderr=subprocess.STDOUT))
            _wait_ready(service, deadline)
        status, timed_out, pid = _run_binary(plan, out)
    finally:
        for proc in services:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    files = {p: _state(p) for p in plan["collect"]}
    (out / "result.json").write_text(json.dumps(
        {"status": status, "timed_out": timed_out, "pid": pid, "files": files}))
    return 0


def _run_binary(plan: dict, out: Path) -> tuple:
    stdout_path = plan["stdout_device"] or str(out / "stdout")
    if plan["stdout_device"]:
        (out / "stdout").write_bytes(b"")
    master = slave = None
    if plan["stderr_tty"]:
        master, slave = pty.openpty()
        tty.setraw(slave)
    with open(stdout_path, "wb") as so, open(out / "stderr", "wb") as se:
        proc = subprocess.Popen(plan["argv"], env=plan["env"], cwd="/",
                                stdin=subprocess.DEVNULL, stdout=so,
                                stderr=slave if slave is not None else se,
                                umask=plan["umask"])
        if slave is not None:
            os.close(slave)
        tmp = out / "pid.tmp"
        tmp.write_text(str(proc.pid))
        tmp.rename(out / "pid")
        try:
            status, timed_out = proc.wait(plan["timeout"]), False
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGKILL)
            status, timed_out = proc.wait(), True
        if master is not None:
            se.write(_drain(master))
            os.close(master)
        return (None if timed_out else status), timed_out, proc.pid


def _drain(fd: int) -> bytes:
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO once the terminal has no writer left
            return data
        if not chunk:
            return data
        data += chunk


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--inner":
        sys.exit(_inner(sys.argv[2]))
    sys.exit("usage: sandbox.py --inner PLAN")
