#!/usr/bin/env python3
"""Power-cut sweep of the update agent on a reference update.

A reference update with every kind of entry (root file system records that add, patch, remove
and chmod files and folders; cpuap, cpuphy and recovery-kernel patches; nvrw and cpurpm whole
images; a boot loader patch; the recovery program) runs once as the device's update scripts run
it: verify, update_recoveryfs, then update_system again after every reboot until it is done.
Each run is counted by the cutter (every state-changing system call of the agent and of the
commands it starts). Then, for each run R and each cut point N, a trial starts from the device as
it was before R, cuts the power at call N of R, "reboots" (empties /dev/shm), and goes on as the
scripts would: the same command again until its step is done, then the rest of the sequence.
The device must end equal to the uncut reference: new release, status 2, recovery request
cleared, package kept.

Two models of the cut: "kill" keeps the page cache (every completed write survives); "lost"
also loses what was not fsynced (files created or truncated since their last fsync become empty,
files written to since then go back to their size at that fsync; raw flash and /dev/shm excepted;
renames and removals are kept).
"""

import argparse
import collections
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

MAX_RUNS_PER_STEP = 8
STEPS = ["verify", "update_recoveryfs", "update_system"]
WORK = "cache/dwo_fota"
RECOVERY_REQUEST = b"FOTA-RECOVERY"

# ---- the reference update -----------------------------------------------------------------


def lines(prefix, count):
    return "".join(f"{prefix} {i}\n" for i in range(1, count + 1)).encode()


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def make_releases(base):
    """Two release folders (docs/release.md) that differ in every kind of entry."""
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
    return old, new


def partitions(rootfs_size):
    """Name and size of each flash partition; erase size 128 KiB."""
    return [("rootfs", rootfs_size), ("rootfs-mirror", rootfs_size), ("uboot", 0x40000),
            ("uboot-mirr", 0x40000)]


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

    def run(self, dev, command, cut=None, calls=None, unsynced=None, traced=False, out=None):
        argv = [self.reco, command]
        if traced or cut is not None:
            pre = [self.cutter, "-r", dev]
            if cut is not None:
                pre += ["-n", str(cut)]
            if calls is not None:
                pre += ["-l", calls]
            if unsynced is not None:
                pre += ["-u", unsynced]
            argv = pre + ["--"] + argv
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


def step_done(step, dev, rc):
    if step == "verify":
        return status(dev) == "0"
    if step == "update_recoveryfs":
        return rc == 4
    return status(dev) == "2" and not read(f"{dev}/mnt/imagefs/fotaflag").startswith(
        RECOVERY_REQUEST)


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


def finish_sequence(tools, dev, step_index, runs_log, keep=None):
    """Goes on as the update scripts would from step `step_index`: each command again after
    every reboot until its step is done. Returns None when the sequence finished, else why not."""
    for step in STEPS[step_index:]:
        for _ in range(MAX_RUNS_PER_STEP):
            out = f"{keep}/{len(runs_log)}-{step}.out" if keep else None
            rc = tools.run(dev, step, out=out)
            runs_log.append(f"{step}:{rc}")
            reboot(dev)
            if package_moved(dev):
                return "package moved aside (" + ",".join(package_moved(dev)) + ")"
            if step_done(step, dev, rc):
                break
        else:
            return f"stuck in {step}"
    return None


# ---- comparing devices ------------------------------------------------------------------------

IGNORED = ("cache", "dev/shm", "platform.trace")


def snapshot_of(dev):
    """What the device holds, as compared: every file, folder and link outside the work folder
    and the scratch space, with contents and permission bits; plus the final flags."""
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
            if os.path.islink(full):
                items[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                items[rel] = ("dir", oct(st.st_mode & 0o7777))
            else:
                items[rel] = ("file", oct(st.st_mode & 0o7777), read(full))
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


# ---- trials -------------------------------------------------------------------------------------

G = {}


def trial(job):
    """One cut and what follows it; an error of the harness itself (a run that hangs, a folder
    that cannot be copied) counts as a failed trial, with the error as its reason."""
    try:
        return trial_body(job)
    except Exception as e:  # noqa: BLE001 - every error is reported with its trial
        run_label, _, _, cut, model = job
        return {"run": run_label, "cut": cut, "model": model, "outcome": "FAILED",
                "after_cut": "unknown", "runs": [], "why": f"harness error: {e!r}",
                "differences": []}


def trial_body(job):
    run_label, step_index, before, cut, model = job
    tools, want, work, keep = G["tools"], G["want"], G["work"], G["keep"]
    dev = os.path.join(work, f"t-{os.getpid()}")
    kept = None
    if keep:
        dev = os.path.join(keep, f"{run_label.replace(' ', '_')}-{cut}-{model}")
        kept = dev + ".out"
        shutil.rmtree(kept, ignore_errors=True)
        os.makedirs(kept)
    shutil.rmtree(dev, ignore_errors=True)
    shutil.copytree(before, dev, symlinks=True)
    unsynced = dev + ".unsynced"
    step = STEPS[step_index]
    runs = []
    rc = tools.run(dev, step, cut=cut, unsynced=unsynced if model == "lost" else None,
                   calls=f"{kept}/calls" if kept else None, out=f"{kept}/0-cut.out" if kept else None)
    runs.append(f"{step}:{rc}(cut)")
    if model == "lost" and rc == 137:
        lose_unsynced(dev, unsynced)
    reboot(dev)
    after_cut = state_after_cut(dev, G["old"], want)
    why = None
    next_index = step_index
    if rc != 137:
        # The run ended before call N: the agent replaces its progress file at most every
        # 200 ms, so how many calls a run makes depends on timing. No cut happened; the
        # sequence goes on from where this run left it, and the end is checked as for any cut.
        after_cut = "no cut (this run made fewer calls)"
        if step_done(step, dev, rc):
            next_index = step_index + 1
    if package_moved(dev):
        why = "package moved aside (" + ",".join(package_moved(dev)) + ")"
    else:
        why = finish_sequence(tools, dev, next_index, runs, kept)
    diffs = differences(want, snapshot_of(dev)) if why is None else []
    outcome = "new release, status 2" if why is None and not diffs else "FAILED"
    result = {"run": run_label, "cut": cut, "model": model, "outcome": outcome,
              "after_cut": after_cut, "runs": runs,
              "why": why, "differences": diffs[:12]}
    if keep and outcome == "FAILED":
        return result
    shutil.rmtree(dev, ignore_errors=True)
    if kept:
        shutil.rmtree(kept, ignore_errors=True)
    if os.path.exists(unsynced):
        os.unlink(unsynced)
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


def init_worker(tools, want, work, keep, old):
    G.update(tools=tools, want=want, work=work, keep=keep, old=old)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="host build folder (dwo_fota_reco, dwo_fota_pack)")
    ap.add_argument("--helpers", required=True, help="folder with cutter and nosleep.so")
    ap.add_argument("--every", type=int, default=1, help="cut at every k-th point only")
    ap.add_argument("--models", default="kill,lost")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    ap.add_argument("--work", default=None, help="scratch folder (default: below /dev/shm)")
    ap.add_argument("--results", default=None, help="write every trial as JSON lines here")
    ap.add_argument("--rootfs-size", type=lambda v: int(v, 0), default=0x100000,
                    help="size of rootfs and rootfs-mirror in bytes (default 1 MiB)")
    ap.add_argument("--only", default=None,
                    help="one trial, 'RUN@CUT' (RUN as printed, e.g. 'update_system run 2@239')")
    ap.add_argument("--codec", default="xz",
                    help="patch format of the package's patches (delta --codec; default xz, the "
                         "second format; BSDIFF40 is swept by the suite's PowerCutE2E tests too)")
    ap.add_argument("--keep", default=None,
                    help="keep the device, outputs and calls of every failed trial in this folder")
    args = ap.parse_args()

    tools = Tools(os.path.abspath(args.build), os.path.abspath(args.helpers))
    scratch_base = args.work or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    work = tempfile.mkdtemp(prefix="dwo_powercut_", dir=scratch_base)
    started = time.time()
    try:
        old, new = make_releases(os.path.join(work, "releases"))
        package = os.path.join(work, "delta.package")
        subprocess.run([tools.pack, "delta", "--old", old, "--new", new, "--version", "DWO_V1.0",
                        "--codec", args.codec, "-o", package], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ref = os.path.join(work, "reference")
        make_device(ref, old, package, args.rootfs_size)
        old_state = snapshot_of(ref)

        # Reference pass: every run of the sequence, counted, with the device before it kept.
        runs = []  # (label, step index, device before, cut points)
        for step_index, step in enumerate(STEPS):
            for n in range(1, MAX_RUNS_PER_STEP + 1):
                before = os.path.join(work, f"before-{step}-{n}")
                shutil.copytree(ref, before, symlinks=True)
                calls = os.path.join(work, f"calls-{step}-{n}.txt")
                rc = tools.run(ref, step, calls=calls, traced=True)
                reboot(ref)
                count = len(read(calls).splitlines())
                runs.append((f"{step} run {n}", step_index, before, count))
                if package_moved(ref):
                    sys.exit(f"reference update failed in {step}: package moved aside")
                if step_done(step, ref, rc):
                    break
            else:
                sys.exit(f"reference update stuck in {step}")
        want = snapshot_of(ref)
        problems = check_reference(want, new)
        if problems:
            sys.exit("reference update does not end in the new release: " + "; ".join(problems))

        models = [m for m in args.models.split(",") if m]
        jobs = []
        only_run, only_cut = (args.only.rsplit("@", 1) + [None])[:2] if args.only else (None, None)
        for label, step_index, before, count in runs:
            if only_run is not None:
                if label == only_run:
                    jobs += [(label, step_index, before, int(only_cut), m) for m in models]
                continue
            start = 1 + zlib.crc32(label.encode()) % args.every
            for cut in range(start, count + 1, args.every):
                for model in models:
                    jobs.append((label, step_index, before, cut, model))
        print(f"reference update: {sum(r[3] for r in runs)} cut points in {len(runs)} runs; "
              f"{len(jobs)} trials ({', '.join(models)}; every {args.every}), {args.jobs} workers",
              flush=True)

        tally = collections.OrderedDict()
        left = collections.OrderedDict()
        failures = []
        out = open(args.results, "w") if args.results else None
        with multiprocessing.Pool(args.jobs, init_worker,
                                  (tools, want, work, os.path.abspath(args.keep) if args.keep else None,
                                   old_state)) as pool:
            for res in pool.imap_unordered(trial, jobs, chunksize=4):
                key = (res["run"], res["model"])
                tally.setdefault(key, collections.Counter())[res["outcome"]] += 1
                left.setdefault(key, collections.Counter())[res["after_cut"]] += 1
                if res["outcome"] != "new release, status 2":
                    failures.append(res)
                if out:
                    out.write(json.dumps(res) + "\n")
        if out:
            out.close()
        elapsed = time.time() - started

        print(f"\n{'run':<24} {'model':<6} {'cuts':>5}  {'left by the cut':<44} end of the sequence")
        order = {r[0]: i for i, r in enumerate(runs)}
        for (label, model), counter in sorted(tally.items(),
                                              key=lambda kv: (order[kv[0][0]], kv[0][1])):
            total = sum(counter.values())
            text = ", ".join(f"{v} {k}" for k, v in sorted(counter.items()))
            cut_text = ", ".join(f"{v} {k}" for k, v in sorted(left[(label, model)].items()))
            print(f"{label:<24} {model:<6} {total:>5}  {cut_text:<44} {text}")
        total = sum(sum(c.values()) for c in tally.values())
        print(f"\n{total - len(failures)} of {total} trials ended in the new release with status 2; "
              f"{len(failures)} did not. {elapsed:.0f} s.")
        for f in failures[:20]:
            print(f"FAILED {f['run']} cut {f['cut']} {f['model']}: {f['why'] or ''} "
                  f"{'; '.join(f['differences'])} runs: {' '.join(f['runs'])}")
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_reference(want, new):
    """The uncut reference must hold the new release: files, image files, recovery program."""
    items, flags = want
    problems = []
    for sub, prefix in (("rootfs", ""), ("imagefs", "mnt/imagefs/"), ("recovery", "recovery/")):
        base = os.path.join(new, sub)
        for top, _, names in os.walk(base):
            for name in names:
                full = os.path.join(top, name)
                rel = os.path.normpath(prefix + os.path.relpath(full, base))
                got = items.get(rel)
                # The recovery program is installed with mode 777 whatever the release says.
                mode = 0o777 if sub == "recovery" else os.stat(full).st_mode & 0o7777
                if got is None or got[2] != read(full) or got[1] != oct(mode):
                    problems.append(f"{rel} is not the new one")
    uboot = read(os.path.join(new, "..", "new", "uboot.bin"))
    flash = items.get("dev/mtd2")
    if flash is None or flash[2][:len(uboot)] != uboot:
        problems.append("the uboot partition does not hold the new boot loader")
    if flags["status"] != "2" or flags["recovery_request"] or not flags["package"]:
        problems.append(f"final flags {flags}")
    return problems


if __name__ == "__main__":
    sys.exit(main())
