#!/usr/bin/env python3
"""Power-cut sweep of the update agent, under several crash models and on several updates.

Scenarios (reference updates; each also as "NAME-nm", the same package rebuilt without its
manifest, which a device without a key accepts and installs as packages were installed before
manifests existed):

  system            every kind of entry (root file system records that add, patch, remove and
                    chmod files and folders, add, re-point and remove links, change owners, set
                    file capabilities, patch gzip files as their content and rebuild them (from
                    zlib's parameters and from a stream's own choices); cpuap,
                    cpuphy and recovery-kernel patches; nvrw and
                    cpurpm whole images; a boot loader patch; the recovery program), run as the
                    update scripts run it: verify, update_recoveryfs, then update_system again
                    after every reboot until it is done
  recovery-kernel   a new release that differs only in the recovery kernel: verify, then
                    update_recovery_kernel (again after a cut, until one run completes)
  records           the system update with every record kind on both sides of the version file
                    (/etc_ro/dwo_version): a changed file written whole, a patched file, an
                    added file and folder, a folder's mode, a removed file, folder and link,
                    links added and re-pointed, an owner, a file capability, rebuilt gzip
                    files; the removals past the version file are moved after it in the package
                    (delta writes every removal first), so that a cut after the version file
                    finds each kind done or not yet done
  road              the system update run as verify, update_recoveryfs, update_recovery_kernel,
                    update_system: the system update after the recovery kernel's status 2

Each scenario also as "NAME-tight": the device's /mnt/imagefs and /cache each sized to the
smallest (in 4 KiB steps) on which the uncut update works, their room counted from what they
hold as a kernel counts it; every run after a cut started twice at once (two agents: one runs,
the other finds the lock held); the recovery kernel update run twice; and after every N-th trial
(--next-every) the next release's package installed, every run of it, from its first, started
twice at once too, which must end new with nothing left in the work folder but the package, the
state files and the logs. The system release carries links,
owners, set-user-ID programs and file capabilities, one of them on a program whose owner changes.

Each run of the reference update is counted by the cutter (every state-changing system call of
the agent and of the commands it starts). A cut point is named by its call, its target and the
occurrence of that call on that target in the run ("pwrite dev/mtd2 #3"), so that it does not
move when calls that depend on timing (the progress file) come and go; a trial whose run ends
before its cut point is told as such ("no cut") and its sequence is finished and checked like
any other. For each run R and cut point P of R, a trial starts from the device as it was before
R, cuts the power at P under the trial's model, checks what the next boot would find (below),
"reboots" (empties /dev/shm), and goes on as the scripts would: the same command again until
its step is done (update_system only while the status says the update is pending), then the
rest of the sequence. The device must end equal to the uncut
reference.

Models (what persists of the run that was cut):

  kill       every completed call (the page cache survives: a process killed, or a file system
             that writes everything through before the cut, like a synchronously mounted one)
  lost       also loses what was not fsynced: files created or truncated since their last fsync
             become empty, files written since then go back to their synced size; renames and
             removals persist (ext4 data=writeback after a crash, JFFS2/UBIFS write buffers
             not flushed); raw flash and /dev/shm are exempt
  torn-half, torn-512, torn-4k
             kill, and the data call at the cut persists in part: its first half, 512 bytes or
             4 KiB (a file system writing in place at sector or page granularity, or JFFS2/UBIFS
             writing a large write as a sequence of nodes); raw flash: an interrupted erase
             leaves the block partly erased, an interrupted program a page partly programmed.
             Cut only at data calls (512 and 4k only where the call is longer than 1 and 8 KiB,
             where they differ from half)
  torn-size  kill, and a data call on a file at the cut persists only as its size change, the new
             range reading as zeros (ext4 data=writeback, XFS: the size committed before the
             data). Cut only at data calls on files
  lost-torn  lost, and the raw-flash call at the cut torn as above: the closest to a real power
             cut on the device. Cut only at raw-flash data calls (elsewhere it is lost)
  reorder    of what changed since the last journal commit, the metadata and namespace changes
             persist as a random prefix of their order and each data call since its file's
             last fsync persists with probability 1/2 (ext4 data=ordered / UBIFS: a journal that
             keeps the order of metadata, writeback of data in any order)
  chain      lost-torn, and then a random cut in each of the next K-1 runs (K = --chain-length,
             default 4; each at a call uniform in [1, M], M uniform in [20, the longest
             reference run], so early cuts, in the recovery of the cut before, weigh more); a
             run that ends before its cut point is an ordinary run

Boot windows: after every cut, before anything runs again, the sweep checks what the next boot
would find: the boot loader (the "uboot" partition: the boot ROM loads it) and the kernel the
flags select (the recovery system's ap_recovery.bin when the recovery request is set or the
boot-mode byte is 1, else the normal system's ap_cpuap.bin) must each be the old or the new one.
Every cut point where one is neither is reported; any such window other than the boot loader's
own erase-and-program (docs/flash.md) fails the trial.
"""

import argparse
import collections
import hashlib
import json
import multiprocessing
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

MAX_RUNS_PER_STEP = 8
WORK = "cache/dwo_fota"
RECOVERY_REQUEST = b"FOTA-RECOVERY"
# The device's partitions as the sweep lays them out and checks them, in one table. Kept here
# rather than read from the agent (its table is include/dwo_partitions.h): the sweep judges the
# agent's work from outside, so its expectations must not come from the code it checks.
# Flash partitions in /proc/mtd order, with their size (None: --rootfs-size).
FLASH = [("rootfs", None), ("rootfs-mirror", None), ("uboot", 0x40000), ("uboot-mirr", 0x40000)]
# The kernel image each boot starts, on /mnt/imagefs.
BOOT_KERNELS = {"normal": "ap_cpuap.bin", "recovery": "ap_recovery.bin"}
UBOOT_DEVICE = f"dev/mtd{[name for name, _ in FLASH].index('uboot')}"
SCENARIO_STEPS = {
    "system": ["verify", "update_recoveryfs", "update_system"],
    "recovery-kernel": ["verify", "update_recovery_kernel"],
    "records": ["verify", "update_recoveryfs", "update_system"],
    "road": ["verify", "update_recoveryfs", "update_recovery_kernel", "update_system"],
}
SCENARIOS = [n + v for n in SCENARIO_STEPS for v in ("", "-nm")] + ["system-tight",
                                                                   "recovery-kernel-tight"]
# The work folder after an update: the package, the state files, the logs.
WORK_KEPT = {"delta.package", "update_status", "backup_info", "updateflag", "log_qel",
             "log_qel_reco", "fota_flag", "progress", "finished_entries", ".lock"}


def plain_of(scenario):
    return scenario.removesuffix("-nm").removesuffix("-tight")


def steps_of(scenario):
    """The commands of a scenario; a tight recovery kernel update runs its command twice (the
    second run finds the update done and must not refuse it)."""
    steps = list(SCENARIO_STEPS[plain_of(scenario)])
    if scenario == "recovery-kernel-tight":
        steps.append("update_recovery_kernel")
    return steps

DATA_CALLS = ("write", "pwrite", "copy_file_range", "sendfile", "splice")


def on_flash(target):
    return target.startswith("dev/mtd")


# Per model: the cutter's options, whether unsynced data is lost, which cut points it is swept at
# (a predicate over a reference call: name, target relative to the device, bytes), and whether
# the next runs are cut too.
MODELS = collections.OrderedDict([
    ("kill", ([], False, lambda c: True, False)),
    ("lost", ([], True, lambda c: True, False)),
    ("torn-half", (["-t", "half"], False, lambda c: c[0] in DATA_CALLS, False)),
    ("torn-512", (["-t", "512"], False, lambda c: c[0] in DATA_CALLS and c[2] > 1024, False)),
    ("torn-4k", (["-t", "4k"], False, lambda c: c[0] in DATA_CALLS and c[2] > 8192, False)),
    ("torn-size", (["-t", "size"], False,
                   lambda c: c[0] in DATA_CALLS and not on_flash(c[1]), False)),
    ("lost-torn", (["-t", "flash"], True, lambda c: c[0] in DATA_CALLS and on_flash(c[1]), False)),
    ("reorder", (["-R"], False, lambda c: True, False)),
    ("chain", (["-t", "flash"], True, lambda c: True, True)),
])

# ---- the reference updates --------------------------------------------------------------------


def lines(prefix, count):
    return "".join(f"{prefix} {i}\n" for i in range(1, count + 1)).encode()


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def make_releases(base, scenario):
    """Two release folders (docs/release.md): for "system" they differ in every kind of entry,
    for "recovery-kernel" only in the recovery kernel image."""
    old, new = os.path.join(base, "old"), os.path.join(base, "new")
    for rel, v in ((old, "1.0"), (new, "2.0")):
        write(f"{rel}/release.conf", b"uboot_partition_size = 0x40000\n")
        write(f"{rel}/rootfs/etc_ro/dwo_version", f"dwo_version=DWO_V{v}\n".encode())
        write(f"{rel}/rootfs/usr/bin/daemon", lines(f"daemon {v} code", 3000), 0o755)
        write(f"{rel}/rootfs/usr/lib/libcore.so", lines("core library", 2500), 0o644)
        write(f"{rel}/rootfs/etc/hostname", b"router\n")
        write(f"{rel}/recovery/bin/dwo_fota_reco", lines(f"recovery program {v}", 400), 0o755)
    # Patched files (modify records), an added file and folder, removed ones, a mode change.
    write(f"{old}/rootfs/etc/services", lines("service old", 800))
    write(f"{new}/rootfs/etc/services", lines("service old", 790) + lines("service new", 30))
    write(f"{new}/rootfs/etc/motd", b"Welcome to release 2.0\n")
    write(f"{new}/rootfs/opt/tools/tool.sh", b"#!/bin/sh\necho tool\n", 0o755)
    write(f"{old}/rootfs/etc/debug.conf", b"debug=1\n")
    write(f"{old}/rootfs/var/legacy/data.bin", lines("legacy", 50))
    write(f"{old}/rootfs/usr/bin/helper", b"#!/bin/sh\necho helper\n", 0o644)
    write(f"{new}/rootfs/usr/bin/helper", b"#!/bin/sh\necho helper\n", 0o755)
    os.makedirs(f"{old}/rootfs/srv", exist_ok=True)
    os.makedirs(f"{new}/rootfs/srv", exist_ok=True)
    os.chmod(f"{old}/rootfs/srv", 0o755)
    os.chmod(f"{new}/rootfs/srv", 0o750)
    # Image files: three patched, two written whole.
    write(f"{old}/imagefs/ap_cpuap.bin", lines("cpuap 1.0 record", 12000))
    write(f"{new}/imagefs/ap_cpuap.bin", lines("cpuap 2.0 record", 12000)[:-4000])
    write(f"{old}/imagefs/evb_cpuphy.bin", lines("cpuphy 1.0", 8000))
    write(f"{new}/imagefs/evb_cpuphy.bin", lines("cpuphy 2.0", 8200))
    write(f"{old}/imagefs/ap_recovery.bin", lines("recovery kernel 1.0", 6000))
    write(f"{new}/imagefs/ap_recovery.bin", lines("recovery kernel 2.0", 6100))
    write(f"{old}/imagefs/nvrwall.bin", lines("nv default", 3000))
    write(f"{new}/imagefs/nvrwall.bin", lines("nv calibrated", 3100))
    write(f"{old}/imagefs/evb_cpurpm.img", lines("rpm 1.0", 2000))
    write(f"{new}/imagefs/evb_cpurpm.img", lines("rpm 2.0", 2100))
    write(f"{old}/uboot.bin", lines("boot loader 2019.04", 5000))
    write(f"{new}/uboot.bin", lines("boot loader 2021.01", 5400))
    if scenario == "recovery-kernel":
        shutil.rmtree(new)
        shutil.copytree(old, new, symlinks=True)
        write(f"{new}/imagefs/ap_recovery.bin", lines("recovery kernel 2.0", 6100))
    else:
        add_links_and_owners(old, new)
        add_compressed(old, new)
    if scenario == "records":
        add_every_kind_before_the_version(old, new)
    return old, new




def add_every_kind_before_the_version(old, new):
    """What the system scenario changes only past /etc_ro (or removes, which delta writes
    first): the same kinds below /bin and /etc, before the version file, and a removed folder
    and link past it."""
    # Changed files that travel whole (no patch is smaller): before and after.
    for name, seed in (("bin/blob", 1), ("usr/bin/blob", 2)):
        rnd = random.Random(seed)
        write(f"{old}/rootfs/{name}", bytes(rnd.getrandbits(8) for _ in range(3000)), 0o755)
        write(f"{new}/rootfs/{name}", bytes(rnd.getrandbits(8) for _ in range(3000)), 0o755)
    os.makedirs(f"{old}/rootfs/etc/conf.d", exist_ok=True)
    os.makedirs(f"{new}/rootfs/etc/conf.d", exist_ok=True)
    os.chmod(f"{new}/rootfs/etc/conf.d", 0o750)                   # a folder's mode
    os.makedirs(f"{new}/rootfs/etc/new.d", exist_ok=True)         # an added folder
    write(f"{old}/rootfs/etc/legacy.d/old.conf", b"old=1\n")       # a removed folder
    write(f"{old}/rootfs/var/cache/stale", b"stale\n")             # a removed file, past it
    os.symlink("libfoo.so.1", f"{old}/rootfs/usr/lib/libgone.so")  # a removed link, past it
    for rel in (old, new):
        write(f"{rel}/rootfs/bin/ping", lines("ping", 40), 0o755)
    for name, value in RECORDS_XATTRS.items():
        os.setxattr(f"{new}/rootfs/{name}", "security.capability", value)
    write(f"{old}/rootfs/etc/notes.gz", gzip_program(lines("release note", 2000)))
    write(f"{new}/rootfs/etc/notes.gz",
          gzip_program(lines("release note", 2000) + lines("note 2.0", 40)))


REMOVALS = (2, 5, 17)  # delete, delete dir, delete link


def move_removals_past_the_version(tools, package):
    """Rewrites the package's rootfs entry so that the removals of paths past the version file
    come after its record, in path order, and mends the manifest's digest of the entry and the
    package checksum. The entry keeps its size: only the order of its records changes."""
    data = bytearray(read(package))
    listing = json.loads(subprocess.run([tools.pack, "list", package, "--json", "--files"],
                                        check=True, stdout=subprocess.PIPE).stdout)
    entries = {e["name"]: e for e in listing["entries"]}
    rootfs = entries["rootfs"]
    off, size = rootfs["offset"], rootfs["size"]
    pos, recs = off, []
    for r in rootfs["records"]:
        length = 288 + r["data_len"]
        head = bytes(data[pos:pos + 288])
        name = head[:256].split(b"\0")[0].decode()
        op = int.from_bytes(head[268:272], "little")
        recs.append((name, op, bytes(data[pos:pos + length])))
        pos += length
    assert pos == off + size, "rootfs records do not fill the entry"
    version = "/etc_ro/dwo_version"
    late = [r for r in recs if r[1] in REMOVALS and r[0] > version]
    rest = [r for r in recs if not (r[1] in REMOVALS and r[0] > version)]
    at = next(i for i, r in enumerate(rest) if r[0] == version)
    order = rest[:at + 1] + sorted(late, key=lambda r: r[0], reverse=True) + rest[at + 1:]
    data[off:off + size] = b"".join(r[2] for r in order)
    if "manifest" in entries:
        m = entries["manifest"]
        text = data[m["offset"]:m["offset"] + m["size"]].decode()
        digest = hashlib.sha256(bytes(data[off:off + size])).hexdigest()
        text = re.sub(r"(?m)^entry=rootfs (\d+) [0-9a-f]{64}$", rf"entry=rootfs \1 {digest}", text)
        data[m["offset"]:m["offset"] + m["size"]] = text.encode()
    total = sum(data[68:]) & 0xFFFFFFFF
    data[60:64] = ((-total) & 0xFFFFFFFF).to_bytes(4, "little")
    with open(package, "wb") as f:
        f.write(data)
    before = {r[1] for r in order[:at + 1 + 0] if r[0] != version}
    after = {r[1] for r in order[at + 1:]}
    return before, after


def gzip_program(text):
    """The text compressed by the gzip program, as Debian compresses its documentation."""
    return subprocess.run(["gzip", "-9n"], input=text, stdout=subprocess.PIPE, check=True).stdout


def flushed_gzip(text):
    """The text as a gzip file of zlib with a full flush every 5000 bytes: a stream no zlib
    setting makes of its own accord, which travels as its own choices."""
    z = zlib.compressobj(6, zlib.DEFLATED, 16 + 15)
    out = b"".join(z.compress(text[i:i + 5000]) + z.flush(zlib.Z_FULL_FLUSH)
                   for i in range(0, len(text), 5000))
    return out + z.flush()


def add_compressed(old, new):
    """Changed gzip files, carried as their content and rebuilt on the device (deflate records,
    from zlib's parameters and from the stream's own choices), for an agent that reads them: its
    capability file names deflate and deflate-choices."""
    for rel in (old, new):
        write(f"{rel}/rootfs/etc_ro/dwo_fota_features", b"links\nxattrs\ndeflate\ndeflate-choices\n")
    write(f"{old}/rootfs/usr/share/doc/router/changelog.gz",
          gzip_program(lines("router changelog entry", 3000)))
    write(f"{new}/rootfs/usr/share/doc/router/changelog.gz",
          gzip_program(lines("router changelog entry", 3000) + lines("release 2.0 note", 60)))
    write(f"{old}/rootfs/usr/share/doc/router/news.gz",
          flushed_gzip(lines("router news item", 2000)))
    write(f"{new}/rootfs/usr/share/doc/router/news.gz",
          flushed_gzip(lines("release 2.0 news", 40) + lines("router news item", 2000)))


# Owners that the new release gives (the old one is all root's: the sweep's copies of a device
# do not keep owners), checked on the uncut reference.
NEW_OWNERS = {"etc/hostname": (1000, 1001), "srv/www": (33, 33), "srv/www/index.html": (33, 33),
              "srv/www/default.html": (33, 33), "usr/bin/su": (0, 0),
              "usr/sbin/pinger": (0, 33), "usr/sbin/ntpd": (0, 33)}


# File capabilities of the new release (version 2: cap_net_bind_service, cap_net_raw), checked
# on the uncut reference; the simulated device keeps them below its own attribute prefix.
CAP_V2 = bytes([1, 0, 0, 2]) + b"\0" * 16
NEW_XATTRS = {"usr/sbin/httpd": CAP_V2[:4] + bytes([0, 4, 0, 0]) + CAP_V2[8:],
              "usr/sbin/ntpd": CAP_V2[:4] + bytes([0, 4, 0, 0]) + CAP_V2[8:],
              "usr/sbin/pinger": CAP_V2[:4] + bytes([0, 0x20, 0, 0]) + CAP_V2[8:]}
SIM_XATTR = "user.dwo_sim.security.capability"
# The file capability of the records scenario's program before the version file.
RECORDS_XATTRS = {"bin/ping": CAP_V2[:4] + bytes([0, 0x20, 0, 0]) + CAP_V2[8:]}


def add_links_and_owners(old, new):
    """Links added, re-pointed and removed (an applet link, a library chain), files and a folder
    of other owners, an owner change alone, a set-user-ID program, a program that gets a file
    capability and one that keeps its capability while its content changes: for an agent that
    reads link, owner and attribute records (the capability file of both releases names them)."""
    for rel in (old, new):
        write(f"{rel}/rootfs/etc_ro/dwo_fota_features", b"links\nxattrs\n")
        write(f"{rel}/rootfs/bin/busybox", lines("busybox", 200), 0o755)
        write(f"{rel}/rootfs/usr/sbin/pinger", lines("pinger", 50), 0o755)
        # The same program in both, with its capability, whose owner changes: the owner record
        # drops the capability on a kernel, and an attribute record sets it again.
        write(f"{rel}/rootfs/usr/sbin/ntpd", lines("ntpd", 60), 0o755)
        os.setxattr(f"{rel}/rootfs/usr/sbin/ntpd", "security.capability",
                    CAP_V2[:4] + bytes([0, 4, 0, 0]) + CAP_V2[8:])
    write(f"{old}/rootfs/usr/sbin/httpd", lines("httpd 1.0", 300), 0o755)
    write(f"{new}/rootfs/usr/sbin/httpd", lines("httpd 2.0", 320), 0o755)
    for name, value in NEW_XATTRS.items():
        os.setxattr(f"{new}/rootfs/{name}", "security.capability", value)
    os.setxattr(f"{old}/rootfs/usr/sbin/httpd", "security.capability",
                NEW_XATTRS["usr/sbin/httpd"])
    write(f"{new}/rootfs/bin/hl_busybox", lines("hl_busybox", 220), 0o755)
    write(f"{old}/rootfs/usr/lib/libfoo.so.1", lines("foo 1", 100))
    write(f"{new}/rootfs/usr/lib/libfoo.so.2", lines("foo 2", 110))
    for rel, links in ((old, {"bin/sh": "busybox", "bin/gone": "busybox",
                              "usr/lib/libfoo.so": "libfoo.so.1"}),
                       (new, {"bin/sh": "hl_busybox", "bin/ls": "busybox",
                              "usr/lib/libfoo.so": "libfoo.so.2",
                              "srv/www/default.html": "index.html"})):
        for name, target in links.items():
            os.makedirs(os.path.dirname(f"{rel}/rootfs/{name}"), exist_ok=True)
            os.symlink(target, f"{rel}/rootfs/{name}")
    write(f"{new}/rootfs/srv/www/index.html", b"<h1>2.0</h1>\n")
    write(f"{new}/rootfs/usr/bin/su", b"#!/bin/sh\necho su\n", 0o4755)
    for name, (uid, gid) in NEW_OWNERS.items():
        os.lchown(f"{new}/rootfs/{name}", uid, gid)
    os.chmod(f"{new}/rootfs/usr/bin/su", 0o4755)  # after the owner: chown clears set-ID bits
    for name, value in NEW_XATTRS.items():  # after the owner: chown drops file capabilities
        os.setxattr(f"{new}/rootfs/{name}", "security.capability", value)


def make_package(tools, old, new, package, manifest, plain=""):
    """The delta package from `old` to `new`; without a manifest, the same entries in the same
    order rebuilt by `create` without one."""
    # The patches in the format --codec names (default xz: the second format; BSDIFF40 is swept
    # with --codec bzip2, and by the suite's PowerCutE2E tests).
    subprocess.run([tools.pack, "delta", "--old", old, "--new", new, "--version", "DWO_V1.0",
                    "--codec", os.environ.get("DWO_SWEEP_CODEC", "xz"), "-o", package],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if plain == "records":
        before, after = move_removals_past_the_version(tools, package)
        if before != after:
            sys.exit(f"records: kinds on one side of the version file only: "
                     f"before {sorted(before)}, after {sorted(after)}")
    if manifest:
        return
    entries = package + ".entries"
    subprocess.run([tools.pack, "extract", package, entries], check=True,
                   stdout=subprocess.DEVNULL)
    listing = json.loads(subprocess.run([tools.pack, "list", package, "--json"], check=True,
                                        stdout=subprocess.PIPE).stdout)
    args = [f"{e['name']}={entries}/{e['name']},image_size={e['image_size']},"
            f"file_count={e['file_count']}" for e in listing["entries"] if e["name"] != "manifest"]
    subprocess.run([tools.pack, "create", "--version", "DWO_V1.0", "-o", package] + args,
                   check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(entries)


def partitions(rootfs_size):
    """Name and size of each flash partition; erase size 128 KiB."""
    return [(name, rootfs_size if size is None else size) for name, size in FLASH]


def make_device(dev, old, package, rootfs_size):
    """A simulated device holding the old release, with the package downloaded."""
    os.makedirs(dev)
    shutil.copytree(f"{old}/rootfs", dev, symlinks=True, dirs_exist_ok=True)
    shutil.copytree(f"{old}/imagefs", f"{dev}/mnt/imagefs", dirs_exist_ok=True)
    shutil.copytree(f"{old}/recovery", f"{dev}/recovery", dirs_exist_ok=True)
    for d in ("proc", "dev/shm", WORK):
        os.makedirs(f"{dev}/{d}", exist_ok=True)
    uboot = open(f"{old}/uboot.bin", "rb").read()
    raw_rootfs = lines("raw root file system block", 3000)
    table = ["dev:    size   erasesize  name"]
    for n, (name, size) in enumerate(partitions(rootfs_size)):
        table.append(f'mtd{n}: {size:08x} 00020000 "{name}"')
        content = {"rootfs": raw_rootfs, "uboot": uboot, "uboot-mirr": uboot}.get(name, b"")
        with open(f"{dev}/dev/mtd{n}", "wb") as f:
            f.write(content + b"\xff" * (size - len(content)))
        os.symlink(f"mtd{n}", f"{dev}/dev/mtdblock{n}")
        write(f"{dev}/sys/class/block/mtdblock{n}/device/name", f"{name}\n".encode())
    write(f"{dev}/proc/mtd", ("\n".join(table) + "\n").encode())
    shutil.copyfile(package, f"{dev}/{WORK}/delta.package")


# ---- running the agent ----------------------------------------------------------------------


class Tools:
    def __init__(self, build, helpers):
        self.reco = os.path.join(build, "dwo_fota_reco")
        self.pack = os.path.join(build, "dwo_fota_pack")
        self.cutter = os.path.join(helpers, "cutter")
        self.nosleep = os.path.join(helpers, "nosleep.so")

    def env(self, dev):
        e = dict(os.environ)
        e["DWO_FOTA_ROOT"] = dev
        e["LD_PRELOAD"] = self.nosleep
        e.pop("DWO_FOTA_SIM_CUT", None)
        return e

    def run_twice(self, dev, command, out=None):
        """Two agents with the same command started at once: the exit status of the one that
        ran, and None, or what is wrong with the other (an agent that exits with 3 must say that
        another run holds the lock). `out` keeps both outputs."""
        names = [f"{out}.{i}" if out else f"{dev}.twin{i}" for i in range(2)]
        sinks = [open(n, "wb") for n in names]
        try:
            procs = [subprocess.Popen([self.reco, command], env=self.env(dev), stdout=sink,
                                      stderr=subprocess.STDOUT) for sink in sinks]
            codes = [p.wait(timeout=120) for p in procs]
        finally:
            for sink in sinks:
                sink.close()
        texts = [read(n) for n in names]
        if not out:
            for n in names:
                os.unlink(n)
        why = None
        for code, text in zip(codes, texts):
            if code == 3 and b"another dwo_fota_reco run holds" not in text:
                why = f"{command}: an agent exited with 3 without naming the lock"
        ran = [c for c in codes if c != 3]
        return (ran[0] if ran else 3), why

    def run(self, dev, command, cut=None, calls=None, unsynced=None, traced=False, out=None,
            model_args=(), effects=None):
        """One run of the agent; `cut` is a call number or a "CALL:TARGET:K" cut point."""
        argv = [self.reco, command]
        if traced or cut is not None:
            pre = [self.cutter, "-r", dev]
            if cut is not None:
                pre += ["-m", cut] if isinstance(cut, str) else ["-n", str(cut)]
            for flag, value in (("-l", calls), ("-u", unsynced), ("-e", effects)):
                if value is not None:
                    pre += [flag, value]
            argv = pre + list(model_args) + ["--"] + argv
        sink = open(out, "wb") if out else subprocess.DEVNULL
        try:
            p = subprocess.run(argv, env=self.env(dev), stdout=sink, stderr=subprocess.STDOUT,
                               timeout=120)
        finally:
            if out:
                sink.close()
        return p.returncode


def read(path, default=b""):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return default


def status(dev):
    return read(f"{dev}/{WORK}/update_status").decode(errors="replace").strip()


def package_moved(dev):
    return [s for s in ("verifyFailed", "recoFailed", "systemFailed")
            if os.path.exists(f"{dev}/{WORK}/delta.package.{s}")]


def reboot(dev):
    shm = f"{dev}/dev/shm"
    shutil.rmtree(shm, ignore_errors=True)
    os.makedirs(shm, exist_ok=True)


def lose_unsynced(dev, listing):
    """The cut's effect on data that was not fsynced: see the module text."""
    scratch = os.path.join(dev, "dev", "shm") + os.sep
    for line in read(listing).decode().splitlines():
        emptied, synced_size, path = line.split("\t", 2)
        if path.startswith(scratch) or not os.path.isfile(path) or os.path.islink(path):
            continue
        size = 0 if emptied == "1" else min(int(synced_size), os.path.getsize(path))
        os.truncate(path, size)



# ---- comparing devices ------------------------------------------------------------------------

IGNORED = ("cache", "dev/shm", "platform.trace")


def snapshot_of(dev):
    """What the device holds, as compared: every file, folder and link outside the work folder
    and the scratch space, with contents, permission bits, owner and group, and extended
    attributes; plus the final flags."""
    items = {}
    for top, dirs, names in os.walk(dev):
        rel_top = os.path.relpath(top, dev)
        dirs[:] = [d for d in dirs
                   if os.path.normpath(os.path.join(rel_top, d)) not in IGNORED]
        for name in dirs + names:
            full = os.path.join(top, name)
            rel = os.path.normpath(os.path.join(rel_top, name))
            if rel in IGNORED:
                continue
            st = os.lstat(full)
            owner = (st.st_uid, st.st_gid)
            if os.path.islink(full):
                items[rel] = ("link", os.readlink(full), owner)
                continue
            attrs = tuple(sorted((a, os.getxattr(full, a, follow_symlinks=False))
                                 for a in os.listxattr(full, follow_symlinks=False)))
            if os.path.isdir(full):
                items[rel] = ("dir", oct(st.st_mode & 0o7777), owner, attrs)
            else:
                items[rel] = ("file", oct(st.st_mode & 0o7777), read(full), owner, attrs)
    flag = read(f"{dev}/{WORK}/updateflag")
    flags = {
        "status": status(dev),
        "recovery_request": read(f"{dev}/mnt/imagefs/fotaflag").startswith(RECOVERY_REQUEST),
        "boot_mode": flag[68] if len(flag) > 68 else None,
        "package": os.path.exists(f"{dev}/{WORK}/delta.package"),
    }
    return items, flags


def differences(want, have):
    out = []
    w_items, w_flags = want
    h_items, h_flags = have
    for k in sorted(set(w_items) | set(h_items)):
        if k not in h_items:
            out.append(f"missing {k}")
        elif k not in w_items:
            out.append(f"extra {k}")
        elif w_items[k] != h_items[k]:
            out.append(f"differs {k}")
    for k in w_flags:
        if w_flags[k] != h_flags[k]:
            out.append(f"{k} {h_flags[k]!r} (want {w_flags[k]!r})")
    return out



def step_done(step, dev, rc):
    if step == "verify":
        return status(dev) == "0"
    if step == "update_recoveryfs":
        return rc == 4
    if step == "update_recovery_kernel":
        return rc != 137  # one complete run; the comparison with the reference judges it
    return status(dev) == "2" and not read(f"{dev}/mnt/imagefs/fotaflag").startswith(
        RECOVERY_REQUEST)


def over_after_cut(step, dev):
    """After a cut, whether the scripts would still run `step` again: they run update_system at
    a boot only while the status says the update is pending, so a cut after the run recorded
    status 2 and withdrew the recovery request ends the step. The other commands run again."""
    return step == "update_system" and step_done(step, dev, None)


# ---- boot windows -------------------------------------------------------------------------------


def boot_images(dev):
    """What a boot reads: the boot loader partition and the two kernel images."""
    images = {"boot loader": read(f"{dev}/{UBOOT_DEVICE}", None)}
    for image in (BOOT_KERNELS["recovery"], BOOT_KERNELS["normal"]):
        images[image] = read(f"{dev}/mnt/imagefs/{image}", None)
    return images


def boot_windows(dev, old, new):
    """What the next boot would find that is neither the old nor the new one: the boot loader,
    and the kernel the flags select. An empty list: the device boots."""
    now = boot_images(dev)
    found = []
    if now["boot loader"] not in (old["boot loader"], new["boot loader"]):
        found.append("boot loader")
    flag = read(f"{dev}/{WORK}/updateflag")
    recovery = (read(f"{dev}/mnt/imagefs/fotaflag").startswith(RECOVERY_REQUEST)
                or (len(flag) > 68 and flag[68] == 1))
    kernel = BOOT_KERNELS["recovery" if recovery else "normal"]
    if now[kernel] not in (old[kernel], new[kernel]):
        found.append(("recovery" if recovery else "normal") + f" system kernel {kernel}")
    return found


def window_allowed(found):
    """The one window a device without a second boot-loader copy cannot close: the boot loader
    while it is erased and programmed (docs/flash.md)."""
    return found == ["boot loader"]


# ---- the sequence after a cut --------------------------------------------------------------------


def finish_sequence(tools, dev, steps, step_index, runs_log, chain, keep=None, twin=False):
    """Goes on as the update scripts would from step `step_index`: each command again after
    every reboot until its step is done. `chain` (cuts left, random generator, model, longest
    run, windows list) cuts the next runs too; with `twin` every uncut run is started twice at
    once (one agent runs, the other finds the lock held and exits with 3). Returns None when the
    sequence finished, else why not."""
    for step in steps[step_index:]:
        runs = 0
        while True:
            runs += 1
            if runs > MAX_RUNS_PER_STEP + (chain["left"] if chain else 0):
                return f"stuck in {step}"
            out = f"{keep}/{len(runs_log)}-{step}.out" if keep else None
            if chain and chain["left"] > 0:
                rng = chain["rng"]
                cut = rng.randint(1, rng.randint(20, chain["longest"]))
                rc, point = cut_run(tools, dev, step, cut, chain["model"], out=out)
                if rc == 137:
                    chain["left"] -= 1
                    found = boot_windows(dev, G["scenario"][chain["scenario"]]["old_boot"],
                                         G["scenario"][chain["scenario"]]["new_boot"])
                    chain["windows"].append((f"then {step} at {point}", found))
                    runs_log.append(f"{step}:{rc}(cut at {point})")
                    if over_after_cut(step, dev):
                        break
                    continue
                runs_log.append(f"{step}:{rc}(no cut at {cut})")
            else:
                if twin:
                    rc, why = tools.run_twice(dev, step, out)
                    if why is not None:
                        return why
                else:
                    rc = tools.run(dev, step, out=out)
                runs_log.append(f"{step}:{rc}")
                reboot(dev)
            if package_moved(dev):
                return "package moved aside (" + ",".join(package_moved(dev)) + ")"
            if step_done(step, dev, rc):
                break
    return None


def cut_run(tools, dev, step, cut, model, out=None):
    """One run cut at `cut` under `model`, and what the cut does to the files; then the reboot.
    Returns the exit status (137: the cut happened) and the cut point actually cut, named by
    call, target and occurrence."""
    options, loses, _, _ = MODELS[model]
    if options == ["-R"]:
        options = ["-R", str(zlib.crc32(f"{step}/{cut}".encode()) & 0x7FFFFFFF)]
    unsynced, calls = dev + ".unsynced", dev + ".calls"
    rc = tools.run(dev, step, cut=cut, unsynced=unsynced if loses else None, out=out,
                   model_args=options, effects=dev + ".effects", calls=calls)
    if loses and rc == 137:
        lose_unsynced(dev, unsynced)
    points = cut_points(read(calls).decode(errors="replace"), dev)
    for leftover in (unsynced, calls, dev + ".effects"):
        if os.path.exists(leftover):
            os.unlink(leftover)
    reboot(dev)
    return rc, points[-1][0] if rc == 137 and points else None


# ---- trials -------------------------------------------------------------------------------------

G = {}


def trial(job):
    """One cut and what follows it; an error of the harness itself (a run that hangs, a folder
    that cannot be copied) counts as a failed trial, with the error as its reason."""
    try:
        return trial_body(job)
    except Exception as e:  # noqa: BLE001 - every error is reported with its trial
        return {"scenario": job["scenario"], "run": job["run"], "point": job["point"],
                "model": job["model"], "outcome": "FAILED", "after_cut": "unknown", "runs": [],
                "why": f"harness error: {e!r}", "differences": [], "windows": []}


def trial_body(job):
    sc = G["scenario"][job["scenario"]]
    tools, work, keep = G["tools"], G["work"], G["keep"]
    model, run_label, step_index = job["model"], job["run"], job["step"]
    steps = steps_of(job["scenario"])
    name = f"{job['scenario']}-{run_label}-{job['point']}-{model}".replace(" ", "_").replace(
        "/", "_").replace(":", "_")
    dev = os.path.join(work, f"t-{os.getpid()}")
    kept = None
    if keep:
        dev = os.path.join(keep, name)
        kept = dev + ".out"
        shutil.rmtree(kept, ignore_errors=True)
        os.makedirs(kept)
    shutil.rmtree(dev, ignore_errors=True)
    shutil.copytree(job["before"], dev, symlinks=True)
    step = steps[step_index]
    runs = []
    rc, point = cut_run(tools, dev, step, job["cut"], model,
                        out=f"{kept}/0-cut.out" if kept else None)
    if rc == 137 and point != job["point"]:
        raise RuntimeError(f"the cutter cut {point}, not {job['point']}")
    runs.append(f"{step}:{rc}(cut)")
    windows = []
    next_index = step_index
    if rc == 137:
        windows.append((job["point"], boot_windows(dev, sc["old_boot"], sc["new_boot"])))
        after_cut = state_after_cut(dev, sc["old"], sc["want"])
        if over_after_cut(step, dev):
            next_index = step_index + 1
    else:
        # No cut: this run made fewer calls of that kind on that target than the reference run
        # (a call that depends on timing). The sequence goes on from where this run left it.
        after_cut = "no cut (the run ended before its cut point)"
        if step_done(step, dev, rc):
            next_index = step_index + 1
    chain = None
    if MODELS[model][3]:
        chain = {"left": G["chain_length"] - 1, "model": model, "longest": sc["longest"],
                 "rng": random.Random(name), "windows": windows, "scenario": job["scenario"]}
    twin = job["scenario"].endswith("-tight")
    if package_moved(dev):
        why = "package moved aside (" + ",".join(package_moved(dev)) + ")"
    else:
        why = finish_sequence(tools, dev, steps, next_index, runs, chain, kept, twin)
    diffs = differences(sc["want"], snapshot_of(dev)) if why is None else []
    if why is None and not diffs and "next" in sc and G["next_every"] > 0 and \
            job["index"] % G["next_every"] == 0:
        # Uncut from its first run: two agents start at once on every run of it too.
        why = check_next_update(tools, dev, steps, sc["next"], twin=True)
    open_windows = [(p, w) for p, w in windows if w]
    bad_windows = [(p, w) for p, w in open_windows if not window_allowed(w)]
    if why is None and bad_windows:
        why = "boot window: " + "; ".join(f"{p}: {', '.join(w)}" for p, w in bad_windows)
    outcome = "new release, status 2" if why is None and not diffs else "FAILED"
    result = {"scenario": job["scenario"], "run": run_label, "point": job["point"],
              "model": model, "outcome": outcome, "after_cut": after_cut, "runs": runs,
              "why": why, "differences": diffs[:12], "windows": open_windows}
    if keep and outcome == "FAILED":
        return result
    shutil.rmtree(dev, ignore_errors=True)
    if kept:
        shutil.rmtree(kept, ignore_errors=True)
    return result


def state_after_cut(dev, old, want):
    """What the cut left, before anything resumes: the old release intact with the update still
    pending, the new release already, or a device in the middle of its update."""
    items, flags = snapshot_of(dev)
    pending = flags["package"] and flags["status"] not in ("2", "3", "5")
    if items == old[0] and pending:
        return "old release, update pending"
    if items == want[0]:
        return "new release"
    return "mid-update"


def init_worker(shared):
    G.update(shared)


# ---- the reference pass ----------------------------------------------------------------------------


def cut_points(calls_text, dev):
    """Per counted call of a reference run: (label, "CALL:TARGET:K", (call, target, bytes)).
    TARGET is relative to the device folder; K counts that call on that target in the run."""
    seen = collections.Counter()
    out = []
    prefix = dev.rstrip("/") + "/"
    for line in calls_text.splitlines():
        f = line.split("\t")
        call, target = f[3], f[4]
        if target.startswith(prefix):
            target = target[len(prefix):]
        size = int(f[6]) if len(f) > 6 and f[6].isdigit() else 0
        seen[(call, target)] += 1
        k = seen[(call, target)]
        out.append((f"{call} {target or '-'} #{k}", f"{call}:{target}:{k}", (call, target, size)))
    return out


def reference(tools, work, scenario, rootfs_size):
    """The uncut reference update of one scenario: every run counted, the device before it kept."""
    base = os.path.join(work, scenario)
    plain = plain_of(scenario)
    old, new = make_releases(os.path.join(base, "releases"), plain)
    package = os.path.join(base, "delta.package")
    make_package(tools, old, new, package, manifest=not scenario.endswith("-nm"), plain=plain)
    ref = os.path.join(base, "reference")
    make_device(ref, old, package, rootfs_size)
    tight = scenario.endswith("-tight")
    nxt = next_update(tools, base, new, plain) if tight else None
    if tight:
        size_tightly(tools, ref, steps_of(scenario), nxt)
    old_state = snapshot_of(ref)
    old_boot = boot_images(ref)
    runs = []
    for step_index, step in enumerate(steps_of(scenario)):
        for n in range(1, MAX_RUNS_PER_STEP + 1):
            before = os.path.join(base, f"before-{step_index}-{step}-{n}")
            shutil.copytree(ref, before, symlinks=True)
            calls = os.path.join(base, f"calls-{step_index}-{step}-{n}.txt")
            rc = tools.run(ref, step, calls=calls, traced=True)
            reboot(ref)
            again = " again" if step in steps_of(scenario)[:step_index] else ""
            runs.append({"label": f"{step}{again} run {n}", "step": step_index, "before": before,
                         "points": cut_points(read(calls).decode(errors="replace"), ref)})
            if package_moved(ref):
                sys.exit(f"{scenario}: reference update failed in {step}: package moved aside")
            if step_done(step, ref, rc):
                break
        else:
            sys.exit(f"{scenario}: reference update stuck in {step}")
    want = snapshot_of(ref)
    problems = check_reference(want, new, plain)
    if problems:
        sys.exit(f"{scenario}: reference update does not end in the new release: "
                 + "; ".join(problems))
    result = {"runs": runs, "old": old_state, "want": want, "old_boot": old_boot,
              "new_boot": boot_images(ref),
              "longest": max(len(r["points"]) for r in runs)}
    if tight:
        result["next"] = nxt
    return result


def run_sequence(tools, dev, steps, twin=False):
    """The steps uncut, each again after every reboot until it is done (with `twin`, every run
    started twice at once); None, or why not."""
    return finish_sequence(tools, dev, steps, 0, [], None, twin=twin)


def size_tightly(tools, ref, steps, nxt):
    """Gives /mnt/imagefs, then /cache, of the device `ref` the smallest size (in 4 KiB steps)
    on which the uncut update works, and the next one after it (`nxt`), as "<mount> <bytes>
    size" lines of its /proc/fs_room: the simulated device then counts the room from what the
    files there hold, as a kernel does."""
    def used(mount):
        total = 0
        for top, _, names in os.walk(os.path.join(ref, mount)):
            for n in names:
                full = os.path.join(top, n)
                if os.path.isfile(full) and not os.path.islink(full):
                    total += os.path.getsize(full)
        return total

    sizes = {"mnt/imagefs": used("mnt/imagefs") + (8 << 20), "cache": used("cache") + (8 << 20)}

    def table():
        return "".join(f"/{m} {b} size\n" for m, b in sizes.items())

    def works():
        trial_dev = ref + ".size"
        shutil.rmtree(trial_dev, ignore_errors=True)
        shutil.copytree(ref, trial_dev, symlinks=True)
        write(f"{trial_dev}/proc/fs_room", table().encode())
        ok = (run_sequence(tools, trial_dev, steps) is None and status(trial_dev) == "2"
              and check_next_update(tools, trial_dev, steps, nxt) is None)
        shutil.rmtree(trial_dev, ignore_errors=True)
        return ok

    for mount in ("mnt/imagefs", "cache"):
        low, high = used(mount) // 4096, sizes[mount] // 4096  # high works
        while low + 1 < high:
            mid = (low + high) // 2
            sizes[mount] = mid * 4096
            if works():
                high = mid
            else:
                low = mid
        sizes[mount] = high * 4096
    write(f"{ref}/proc/fs_room", table().encode())


def next_update(tools, base, new, plain):
    """The next release after `new` and its package: what a device that ended a trial in the
    new release installs next (a changed cpuap image and version file; for the recovery kernel
    scenario a changed recovery kernel)."""
    newer = os.path.join(base, "releases", "newer")
    shutil.rmtree(newer, ignore_errors=True)
    shutil.copytree(new, newer, symlinks=True)
    version = read(f"{new}/rootfs/etc_ro/dwo_version").decode().strip().split("=")[1]
    if plain == "recovery-kernel":
        image = BOOT_KERNELS["recovery"]
    else:
        image = BOOT_KERNELS["normal"]
        write(f"{newer}/rootfs/etc_ro/dwo_version", b"dwo_version=DWO_V3.0\n")
    data = bytearray(read(f"{newer}/imagefs/{image}"))
    for i in range(0, len(data), 97):
        data[i] ^= 0x20
    write(f"{newer}/imagefs/{image}", bytes(data))
    package = os.path.join(base, "next.package")
    subprocess.run([tools.pack, "delta", "--old", new, "--new", newer, "--version", version,
                    "--codec", os.environ.get("DWO_SWEEP_CODEC", "xz"), "-o", package],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {"package": package, "image": image, "content": bytes(data)}


def check_next_update(tools, dev, steps, nxt, twin=False):
    """Installs the next package on a device that ended its trial in the new release (with
    `twin`, every run started twice at once: one agent runs, the other finds the lock held): the
    update must end new, and the work folder must hold nothing but the package, the state files
    and the logs. None, or what is wrong."""
    shutil.copyfile(nxt["package"], f"{dev}/{WORK}/delta.package")
    why = run_sequence(tools, dev, steps, twin)
    if why is not None:
        return f"the next update: {why}"
    if status(dev) != "2" or read(f"{dev}/mnt/imagefs/{nxt['image']}") != nxt["content"]:
        return f"the next update did not end new (status {status(dev)})"
    left = sorted(set(os.listdir(f"{dev}/{WORK}")) - WORK_KEPT)
    if left:
        return "left in /cache/dwo_fota after the next update: " + ", ".join(left)
    return None


def check_reference(want, new, plain):
    """The uncut reference must hold the new release: files, image files, recovery program."""
    items, flags = want
    problems = []
    for sub, prefix in (("rootfs", ""), ("imagefs", "mnt/imagefs/"), ("recovery", "recovery/")):
        base = os.path.join(new, sub)
        for top, _, names in os.walk(base):
            for name in names:
                full = os.path.join(top, name)
                if os.path.islink(full):
                    continue  # links: below
                rel = os.path.normpath(prefix + os.path.relpath(full, base))
                got = items.get(rel)
                # The recovery program is installed with mode 777 whatever the release says.
                mode = 0o777 if sub == "recovery" else os.stat(full).st_mode & 0o7777
                if sub == "recovery" and plain == "recovery-kernel":
                    mode = os.stat(full).st_mode & 0o7777  # not installed: unchanged
                if got is None or got[2] != read(full) or got[1] != oct(mode):
                    problems.append(f"{rel} is not the new one")
    if plain != "recovery-kernel":
        ref = os.path.dirname(os.path.dirname(new)) + "/reference"
        for rel in NEW_OWNERS:
            st = os.lstat(f"{new}/rootfs/{rel}")
            got = os.lstat(f"{ref}/{rel}") if os.path.lexists(f"{ref}/{rel}") else None
            if got is None or (got.st_uid, got.st_gid, got.st_mode) != (st.st_uid, st.st_gid,
                                                                         st.st_mode):
                problems.append(f"{rel}: owner or mode is not the new release's")
        for top, dirs, names in os.walk(f"{new}/rootfs"):
            for name in dirs + names:
                full = os.path.join(top, name)
                if os.path.islink(full):
                    rel = os.path.relpath(full, f"{new}/rootfs")
                    if items.get(rel, ())[:2] != ("link", os.readlink(full)):
                        problems.append(f"{rel}: not the new release's link")
        for rel, value in list(NEW_XATTRS.items()) + (
                list(RECORDS_XATTRS.items()) if plain == "records" else []):
            got = items.get(rel)
            if got is None or dict(got[4]).get(SIM_XATTR) != value:
                problems.append(f"{rel}: not the new release's file capability")
    uboot = read(os.path.join(new, "uboot.bin"))
    flash = items.get(UBOOT_DEVICE)
    if flash is None or flash[2][:len(uboot)] != uboot:
        problems.append("the uboot partition does not hold the new boot loader")
    if flags["status"] != "2" or flags["recovery_request"] or not flags["package"]:
        problems.append(f"final flags {flags}")
    return problems


# ---- the models checked on a small program ---------------------------------------------------

MODEL_CHECK_PROGRAM = r"""
import os, sys
os.makedirs("dev", exist_ok=True)
what = sys.argv[1]
if what == "file":
    fd = os.open("a", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, b"x" * 8192)
    os.fsync(fd)
    os.write(fd, b"y" * 8192)
elif what == "owner":
    os.symlink("c", "l")
    fd = os.open("c", os.O_RDONLY)
    os.fchown(fd, 1000, 1000)
    os.close(fd)
    open("marker", "wb").close()
elif what == "flash":
    fd = os.open("dev/mtd0", os.O_RDWR)
    os.pwrite(fd, b"\xff" * 4096, 0)
    os.pwrite(fd, b"\x00" * 4096, 4096)
else:
    fd = os.open("c.tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, b"new")
    os.close(fd)
    os.rename("c.tmp", "c")
    open("marker", "wb").close()
"""


def check_models(tools, work):
    """Each model on a small program whose outcome is known: an error if one does not do what it
    says (the sweep's verdicts rest on them)."""
    base = os.path.join(work, "model-check")
    problems = []

    def run(what, cut, options, setup):
        dev = os.path.join(base, "dev")
        shutil.rmtree(dev, ignore_errors=True)
        os.makedirs(os.path.join(dev, "dev"))
        setup(dev)
        unsynced = dev + ".unsynced"
        argv = [tools.cutter, "-r", dev, "-m", cut, "-u", unsynced] + options + [
            "--", sys.executable, "-c", MODEL_CHECK_PROGRAM, what]
        rc = subprocess.run(argv, cwd=dev, stdout=subprocess.DEVNULL).returncode
        if rc != 137:
            problems.append(f"{what} {options}: no cut at {cut} (exit {rc})")
        return dev, unsynced

    def no_setup(dev):
        pass

    x, y = b"x" * 8192, b"y" * 8192
    for options, want in ((["-t", "half"], x + y[:4096]), (["-t", "512"], x + y[:512]),
                          (["-t", "4k"], x + y[:4096]), (["-t", "size"], x + bytes(8192)),
                          ([], x)):
        dev, _ = run("file", "write:a:2", options, no_setup)
        if read(f"{dev}/a") != want:
            problems.append(f"torn {options}: {len(read(f'{dev}/a'))} bytes, want {len(want)}")
    dev, unsynced = run("file", "write:a:2", [], no_setup)
    lose_unsynced(dev, unsynced)
    if read(f"{dev}/a") != x:
        problems.append("lost: the write after the fsync persists")

    def flash(dev):
        write(f"{dev}/dev/mtd0", b"\x00" * 4096 + b"\xff" * 4096)

    dev, _ = run("flash", "pwrite:dev/mtd0:1", ["-t", "flash"], flash)
    erased = read(f"{dev}/dev/mtd0")[:4096]
    if erased in (b"\x00" * 4096, b"\xff" * 4096):
        problems.append("torn flash erase: the block is not partly erased")
    dev, _ = run("flash", "pwrite:dev/mtd0:2", ["-t", "flash"], flash)
    programmed = read(f"{dev}/dev/mtd0")[4096:]
    if programmed[:2048] != bytes(2048) or programmed[2304:] != b"\xff" * 1792:
        problems.append("torn flash program: not a half-programmed block")

    def old_c(dev):
        write(f"{dev}/c", b"old")

    seen = set()
    for seed in range(24):
        dev, _ = run("reorder", "open:marker:1", ["-R", str(seed)], old_c)
        seen.add((read(f"{dev}/c", None), os.path.exists(f"{dev}/c.tmp")))
    # The rename and the unsynced data persist independently: the old file, the new one, or
    # the new name over a file whose data never made it; never both names.
    allowed = {(b"old", True), (b"old", False), (b"new", False), (b"", False)}
    if not seen <= allowed or len(seen) < 3:
        problems.append(f"reorder: outcomes {sorted(map(str, seen))}")

    def setuid_c(dev):
        write(f"{dev}/c", b"old", 0o4755)

    # A link made and an owner changed (which cleared the set-user-ID bit) persist in their order;
    # an undone change of owner gives the mode back.
    seen = set()
    for seed in range(24):
        dev, _ = run("owner", "open:marker:1", ["-R", str(seed)], setuid_c)
        st = os.lstat(f"{dev}/c")
        seen.add((os.path.islink(f"{dev}/l"), st.st_uid, st.st_mode & 0o7777))
    allowed = {(False, 0, 0o4755), (True, 0, 0o4755), (True, 1000, 0o755)}
    if seen != allowed:
        problems.append(f"reorder of a link and an owner: outcomes {sorted(map(str, seen))}")
    shutil.rmtree(base, ignore_errors=True)
    if problems:
        sys.exit("the crash models do not do what they say: " + "; ".join(problems))


# ---- the sweep ----------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="host build folder (dwo_fota_reco, dwo_fota_pack)")
    ap.add_argument("--helpers", required=True, help="folder with cutter and nosleep.so")
    ap.add_argument("--scenarios", default=",".join(SCENARIOS),
                    help=f"comma list of {', '.join(SCENARIOS)} (default: all)")
    ap.add_argument("--models", default=",".join(MODELS),
                    help=f"comma list of {', '.join(MODELS)} (default: all)")
    ap.add_argument("--every", type=int, default=1,
                    help="cut at every k-th of each run's cut points of each model only")
    ap.add_argument("--chain-length", type=int, default=4, help="cuts per trial of model chain")
    # A trial spends most of its time switching between the traced agent and the tracer, not on
    # a CPU: three trials per CPU finish a sweep sooner than one (measured on two CPUs: 22 s
    # against 42 s of trials), more gain little.
    ap.add_argument("--jobs", type=int, default=3 * len(os.sched_getaffinity(0)),
                    help="trials side by side (default: three per CPU this process may use)")
    ap.add_argument("--work", default=None, help="scratch folder (default: below /dev/shm)")
    ap.add_argument("--results", default=None, help="write every trial as JSON lines here")
    ap.add_argument("--rootfs-size", type=lambda v: int(v, 0), default=0x100000,
                    help="size of rootfs and rootfs-mirror in bytes (default 1 MiB)")
    ap.add_argument("--only", default=None,
                    help="one cut point, 'RUN@POINT' (as printed, e.g. "
                         "'update_system run 2@pwrite:dev/mtd2:3'), in every scenario and model given")
    ap.add_argument("--codec", default="xz",
                    help="patch format of the packages' patches (delta --codec: bzip2, xz, best)")
    ap.add_argument("--keep", default=None,
                    help="keep the device, outputs and calls of every failed trial in this folder")
    ap.add_argument("--summarize", default=None, metavar="RESULTS",
                    help="print the tables of a results file (--results of an earlier sweep, "
                         "finished or not) and exit")
    ap.add_argument("--next-every", type=int, default=5,
                    help="in the tight scenarios, after every N-th trial that ended new, install "
                         "the next release's package and check that it ends new with nothing "
                         "left in the work folder (0: never)")
    ap.add_argument("--expect-fail", default="",
                    help="comma list of scenarios whose failures are reported but do not fail the "
                         "sweep (for working runs while a known fault is being mended)")
    args = ap.parse_args()
    os.environ["DWO_SWEEP_CODEC"] = args.codec
    scenarios = [s for s in args.scenarios.split(",") if s]
    models = [m for m in args.models.split(",") if m]
    for s in scenarios:
        if s not in SCENARIOS:
            sys.exit(f"unknown scenario {s}")
    for m in models:
        if m not in MODELS:
            sys.exit(f"unknown model {m}")
    expect_fail = set(s for s in args.expect_fail.split(",") if s)
    if args.summarize:
        with open(args.summarize) as f:
            results = [json.loads(line) for line in f if line.strip()]
        present = [s for s in SCENARIOS if any(r["scenario"] == s for r in results)]
        runs = {s: [] for s in present}
        for r in results:
            if r["run"] not in runs[r["scenario"]]:
                runs[r["scenario"]].append(r["run"])
        refs = {s: {"runs": [{"label": lb} for lb in sorted(runs[s])]} for s in present}
        return report(results, refs, present, [m for m in MODELS if any(
            r["model"] == m for r in results)], expect_fail, 0)

    tools = Tools(os.path.abspath(args.build), os.path.abspath(args.helpers))
    scratch_base = args.work or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    work = tempfile.mkdtemp(prefix="dwo_powercut_", dir=scratch_base)
    started = time.time()
    try:
        check_models(tools, work)
        refs = {s: reference(tools, work, s, args.rootfs_size) for s in scenarios}
        jobs = []
        only_run, only_point = args.only.rsplit("@", 1) if args.only else (None, None)
        for s in scenarios:
            for run in refs[s]["runs"]:
                if only_run is not None and run["label"] != only_run:
                    continue
                for model in models:
                    eligible = [p for p in run["points"] if MODELS[model][2](p[2])]
                    if only_point is not None:
                        eligible = [p for p in run["points"] if p[1] == only_point]
                    else:
                        start = zlib.crc32(f"{s}/{run['label']}/{model}".encode()) % args.every
                        eligible = eligible[start::args.every]
                    for label, cut, _ in eligible:
                        jobs.append({"scenario": s, "run": run["label"], "step": run["step"],
                                     "before": run["before"], "point": label, "cut": cut,
                                     "model": model, "index": len(jobs)})
        # Model by model, so that a sweep stopped early has whole models done.
        jobs.sort(key=lambda j: (models.index(j["model"]), scenarios.index(j["scenario"])))
        for s in scenarios:
            total = sum(len(r["points"]) for r in refs[s]["runs"])
            print(f"{s}: {total} cut points in {len(refs[s]['runs'])} runs; "
                  f"{sum(1 for j in jobs if j['scenario'] == s)} trials", flush=True)
        print(f"{len(jobs)} trials ({', '.join(models)}; every {args.every}), {args.jobs} workers",
              flush=True)

        shared = {"tools": tools, "work": work, "chain_length": args.chain_length,
                  "next_every": args.next_every,
                  "keep": os.path.abspath(args.keep) if args.keep else None,
                  "scenario": {s: {k: v for k, v in refs[s].items() if k != "runs"}
                               for s in scenarios}}
        results = []
        out = open(args.results, "w") if args.results else None
        with multiprocessing.Pool(args.jobs, init_worker, (shared,)) as pool:
            for res in pool.imap_unordered(trial, jobs, chunksize=2):
                results.append(res)
                if out:
                    out.write(json.dumps(res) + "\n")
                    out.flush()
        if out:
            out.close()
        elapsed = time.time() - started
        return report(results, refs, scenarios, models, expect_fail, elapsed)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def natural(item):
    """Sort key of a (cut point label, ...) pair: numbers in the label compared as numbers."""
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", item[0])]


def report(results, refs, scenarios, models, expect_fail, elapsed):
    order = {(s, r["label"]): i for s in scenarios for i, r in enumerate(refs[s]["runs"])}
    tally = collections.OrderedDict()
    for res in sorted(results, key=lambda r: (scenarios.index(r["scenario"]),
                                              models.index(r["model"]),
                                              order[(r["scenario"], r["run"])])):
        key = (res["scenario"], res["model"], res["run"])
        t = tally.setdefault(key, {"end": collections.Counter(), "left": collections.Counter(),
                                   "windows": collections.Counter()})
        t["end"][res["outcome"]] += 1
        t["left"][res["after_cut"]] += 1
        for _, found in res["windows"]:
            if found:
                t["windows"][" + ".join(found)] += 1
    print(f"\n{'scenario':<20} {'model':<10} {'run':<28} {'trials':>6}  left by the cut; "
          "end of the sequence; boot windows")
    for (s, model, run), t in tally.items():
        left = ", ".join(f"{v} {k}" for k, v in sorted(t["left"].items()))
        end = ", ".join(f"{v} {k}" for k, v in sorted(t["end"].items()))
        win = ", ".join(f"{v} {k}" for k, v in sorted(t["windows"].items())) or "none"
        print(f"{s:<20} {model:<10} {run:<28} {sum(t['end'].values()):>6}  {left}; {end}; "
              f"windows: {win}")

    # Every cut point that left a boot window, per scenario, run and kind.
    points = collections.OrderedDict()
    for res in results:
        for point, found in res["windows"]:
            if found:
                key = (res["scenario"], res["run"], " + ".join(found))
                points.setdefault(key, collections.OrderedDict()).setdefault(
                    point, set()).add(res["model"])
    if points:
        print("\nboot windows (what the next boot would find neither old nor new), per cut point:")
        for (s, run, kind), pts in points.items():
            allowed = "the boot loader's erase-and-program" if kind == "boot loader" else "FAILS"
            names = "; ".join(f"{p} ({','.join(m for m in MODELS if m in models)})"
                              for p, models in sorted(pts.items(), key=natural))
            print(f"  {s} {run}: {kind} [{allowed}]: {len(pts)} cut points: {names}")

    failures = [r for r in results if r["outcome"] != "new release, status 2"]
    counted = [r for r in failures if r["scenario"] not in expect_fail]
    print(f"\n{len(results) - len(failures)} of {len(results)} trials ended in the new release "
          f"with status 2 and no boot window but the boot loader's; {len(failures)} did not"
          + (f" ({len(failures) - len(counted)} in scenarios expected to fail: "
             f"{', '.join(sorted(r for r in expect_fail))})" if len(counted) != len(failures)
             else "")
          + f". {elapsed:.0f} s.")
    for f in sorted(failures, key=lambda r: (r["scenario"], r["model"], r["run"]))[:30]:
        print(f"FAILED {f['scenario']} {f['model']} {f['run']} at {f['point']}: "
              f"{f['why'] or ''} {'; '.join(f['differences'])} runs: {' '.join(f['runs'])}")
    return 1 if counted else 0


if __name__ == "__main__":
    sys.exit(main())
