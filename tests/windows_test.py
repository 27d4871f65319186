"""The Windows build as a user meets it, run under Wine from the build machine.

Usage:
    python3 tests/windows_test.py PROGRAM HOLD_FILE FIXTURES APPEND_TO FAULTS [--kills N]

PROGRAM, HOLD_FILE, APPEND_TO and FAULTS start kv2html.exe, tests/hold_file.exe,
tests/append_to.exe and kv2html_faults.exe, the program with its forced faults
(under Wine, by their wrapper scripts); FIXTURES is tests/fixtures. Checks the
fixture pages to standard output and to a named output, byte for byte; a CR LF
source with a Ctrl-Z byte; names beyond ASCII, written with backslashes, with
\\?\, \\.\ or a drive's current folder, and past 260 characters; NUL as output;
standard output that is the source, appending to it, /dev/stdin; a closed
standard output; the mode of a replaced output under Wine; the source or the
output held open by another program; a rename that leaves the output's name
empty; runs interrupted by Ctrl-C from their first instant; and runs
interrupted or killed while they write or put the page in place, which must
leave the old output or the page at the name.

With --kills N, only the runs killed or interrupted at random moments are made,
N of each kind, and counted.
"""
import collections
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_model as model  # noqa: E402

TIMEOUT = 60
OLD = b"the old output, which must stay whole\r\n" * 1000
failures = []
WINE_EXITS_HUNG = []  # runs whose exit Wine did not finish, killed by wait_interrupted


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL " + what)


def run(args, cwd, program=None, **kwargs):
    proc = subprocess.run([program or PROGRAM] + args, cwd=cwd, stdout=kwargs.pop("stdout", subprocess.PIPE),
                          stderr=subprocess.PIPE, timeout=TIMEOUT, **kwargs)
    # Standard error is in text mode on Windows.
    proc.stderr = proc.stderr.replace(b"\r\n", b"\n")
    return proc


def windows_path(path):
    """The path Wine gives a file of the build machine: drive Z: is /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def program_of(wrapper):
    """The .exe a wrapper script starts under Wine."""
    with open(wrapper) as f:
        return re.search(r"'([^']+\.exe)'", f.read()).group(1)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def leftovers(folder):
    return [name for name in os.listdir(folder) if name.startswith(".kv2html-")]


def fixture_pages(fixtures, work):
    """The pages of the fixtures, to standard output and to a named output, as on Linux."""
    cases = [
        (["-4", "basics.kv"], "basics.html"),
        (["-/", "tricky.kv"], "tricky.html"),
        (["-4", "../../examples/demo.kv"], "demo.html"),
    ]
    out = os.path.join(work, "page.html")
    for args, page in cases:
        expected = read(os.path.join(fixtures, page))
        to_stdout = run(args, fixtures)
        check(to_stdout.returncode == 0 and to_stdout.stdout == expected,
              "fixture %s to standard output: status %d" % (args, to_stdout.returncode))
        to_file = run(args + [out], fixtures)
        check(to_file.returncode == 0 and to_file.stdout == b"" and read(out) == expected,
              "fixture %s to a named output: status %d" % (args, to_file.returncode))


def bytes_and_names(work):
    """Bytes exactly as they are; names as typed, in UTF-8, backslashes made "/" in the link."""
    source = b"int a;\r\n\x1a// after a Ctrl-Z\r\nputs(\"x\");\r\n\x1a"
    write(os.path.join(work, "crlf.kv"), source)
    proc = run(["crlf.kv"], work)
    check(proc.returncode == 0 and proc.stdout == model.render(source, 0, b"crlf.kv"),
          "CR LF and Ctrl-Z source to standard output: status %d, %r" % (
              proc.returncode, proc.stdout[-80:]))

    name = "é-ü 日本.kv"
    write(os.path.join(work, name), source)
    proc = run([name, "页.html"], work)
    check(proc.returncode == 0 and
          read(os.path.join(work, "页.html")) == model.render(source, 0, name.encode()),
          "name beyond ASCII: status %d, stderr %r" % (proc.returncode, proc.stderr))

    os.mkdir(os.path.join(work, "sub dir"))
    write(os.path.join(work, "sub dir", "a.kv"), source)
    proc = run(["sub dir\\a.kv", "sub dir\\a.html"], work)
    expected = model.render(source, 0, b"sub dir\\a.kv", windows=True)
    check(b'<title>sub dir\\a.kv</title>' in expected and b'href="sub%20dir/a.kv"' in expected,
          "the model writes a backslash as / in the link only")
    check(proc.returncode == 0 and read(os.path.join(work, "sub dir", "a.html")) == expected,
          "path with backslashes: status %d, stderr %r" % (proc.returncode, proc.stderr))

    # From the root of a drive (Wine's Z: is /): the link keeps the drive, /Z:/...
    absolute = "Z:" + os.path.join(work, "sub dir", "a.kv").replace("/", "\\")
    proc = run([absolute, "b.html"], work)
    expected = model.render(source, 0, absolute.encode(), windows=True)
    check(b'href="/Z:/' in expected, "the model links a path from a drive's root as /Z:/")
    check(proc.returncode == 0 and read(os.path.join(work, "b.html")) == expected,
          "path from a drive's root: status %d, stderr %r" % (proc.returncode, proc.stderr))

    # The link leads to the file however the path was typed: \\?\ and \\.\ name the drive
    # path that follows, and Z:a.kv (Z:'s current folder, here work) links a.kv.
    for typed, link in (("\\\\?\\" + absolute, b'href="/Z:/'),
                        ("\\\\.\\" + absolute, b'href="/Z:/'),
                        ("Z:sub dir\\a.kv", b'href="sub%20dir/a.kv"')):
        proc = run([typed, "c.html"], work)
        expected = model.render(source, 0, typed.encode(), windows=True)
        check(link in expected, "the model links %s as %r" % (typed, link))
        check(proc.returncode == 0 and read(os.path.join(work, "c.html")) == expected,
              "link of %s: status %d, stderr %r" % (typed, proc.returncode, proc.stderr))

    # Past 260 characters, the temporary file's path too, for the source and the output.
    deep = os.path.join(work, *(["a folder name of forty characters, long-"] * 7))
    os.makedirs(deep)
    write(os.path.join(deep, "a.kv"), source)
    relative = os.path.relpath(deep, work).replace("/", "\\") + "\\a.kv"
    for output in ("a.html", "a.kv"):
        typed_output = relative[:-len("a.kv")] + output
        proc = run([relative, typed_output], work)
        check(len(windows_path(os.path.join(deep, output))) > 280 and proc.returncode == 0 and
              read(os.path.join(deep, output)) == model.render(source, 0, relative.encode(),
                                                                windows=True) and
              not leftovers(deep),
              "path past 260 characters to %s: status %d, stderr %r" % (
                  output, proc.returncode, proc.stderr))
        write(os.path.join(deep, "a.kv"), source)

    # A message names the file as typed, in UTF-8 bytes where standard error is no console.
    proc = run(["missing é.kv"], work)
    check(proc.returncode == 1 and proc.stderr == "Unable to open 'missing é.kv'\n".encode(),
          "message with a name beyond ASCII: status %d, stderr %r" % (
              proc.returncode, proc.stderr))


def devices_and_standard_output(work):
    source = b"while (i < 3) i = i + 1;\n"
    src = os.path.join(work, "s.kv")
    write(src, source)
    proc = run(["s.kv", "NUL"], work)
    check(proc.returncode == 0 and proc.stdout == b"" and proc.stderr == b"" and
          not any(n.upper().startswith("NUL") for n in os.listdir(work)),
          "NUL as output: status %d, stderr %r, files %r" % (
              proc.returncode, proc.stderr, os.listdir(work)))

    # Standard output that is the source, from its start, would write over it; at its end the
    # page follows it.
    with open(src, "r+b") as same:
        proc = run(["s.kv"], work, stdout=same)
    check(proc.returncode == 1 and read(src) == source and
          proc.stderr == b"Unable to open standard output\n",
          "standard output that is the source: status %d, stderr %r" % (
              proc.returncode, proc.stderr))
    with open(src, "ab") as after:
        proc = run(["s.kv"], work, stdout=after)
    check(proc.returncode == 0 and read(src) == source + model.render(source, 0, b"s.kv"),
          "standard output appending to the source: status %d" % proc.returncode)
    # Opened to append only, the handle writes at the end wherever its position stands.
    write(src, source)
    proc = subprocess.run([APPEND_TO, "s.kv", windows_path(PROGRAM_EXE), "s.kv"], cwd=work,
                          stderr=subprocess.PIPE, timeout=TIMEOUT)
    check(proc.returncode == 0 and read(src) == source + model.render(source, 0, b"s.kv"),
          "standard output open to append only on the source: status %d, stderr %r" % (
              proc.returncode, proc.stderr))

    # /dev/stdin is standard input, read in binary, as on Linux.
    crlf = b"int a;\r\n\x1a// after a Ctrl-Z\r\n"
    proc = run(["/dev/stdin"], work, input=crlf)
    check(proc.returncode == 0 and proc.stdout == model.render(crlf, 0, b"/dev/stdin"),
          "/dev/stdin: status %d, stderr %r" % (proc.returncode, proc.stderr))

    # The source named as its own output is replaced by its page.
    write(src, source)
    proc = run(["s.kv", "s.kv"], work)
    check(proc.returncode == 0 and read(src) == model.render(source, 0, b"s.kv"),
          "source named as output: status %d" % proc.returncode)

    # A closed standard output is reported as one that cannot be written.
    write(src, source)
    proc = subprocess.run([PROGRAM, "s.kv"], cwd=work, stdin=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=TIMEOUT,
                          preexec_fn=lambda: os.close(1))
    check(proc.returncode == 1 and
          proc.stderr.replace(b"\r\n", b"\n") == b"Unable to write to standard output\n",
          "closed standard output: status %d, stderr %r" % (proc.returncode, proc.stderr))


def replaced_keeps_mode(work):
    """An output replaced under Wine keeps its Unix mode, where it is the mode Wine makes a
    new file with (which its server's umask decides): Wine makes a file's DACL from its mode,
    and a mode from a DACL it is given, so that the old file's DACL given to the page would
    make 0644 0775."""
    source = b"int kept;\n"
    write(os.path.join(work, "m.kv"), source)
    out = os.path.join(work, "m.html")
    proc = run(["m.kv", "m.html"], work)
    made = os.stat(out).st_mode & 0o7777
    check(proc.returncode == 0 and made & 0o600 == 0o600, "new output: status %d, mode %o" % (
        proc.returncode, made))
    write(out, OLD)
    os.chmod(out, made)
    proc = run(["m.kv", "m.html"], work)
    now = os.stat(out).st_mode & 0o7777
    check(proc.returncode == 0 and read(out) == model.render(source, 0, b"m.kv") and now == made,
          "output of mode %o replaced: status %d, stderr %r, mode %o" % (
              made, proc.returncode, proc.stderr, now))


def held_output(work):
    """Another program holds the output: after a short wait the run fails, the old output
    whole. Held without sharing, the output is not even opened; shared for reading and
    writing but not for deleting, the page is written and cannot replace it."""
    write(os.path.join(work, "h.kv"), b"int held;\n")
    # A file of its own for each: Wine may close a finished holder's handle a moment after
    # the process has gone.
    for mode, message in (("none", b"Unable to open 'held-none.html'\n"),
                          ("read-write", b"Unable to write 'held-read-write.html'\n")):
        held = os.path.join(work, "held-%s.html" % mode)
        write(held, OLD)
        holder = subprocess.Popen([HOLD_FILE, mode, os.path.basename(held)], cwd=work,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            check(holder.stdout.readline().strip() == b"held", "hold_file %s did not hold" % mode)
            started = time.monotonic()
            proc = run(["h.kv", os.path.basename(held)], work)
            waited = time.monotonic() - started
        finally:
            holder.stdin.close()
            holder.wait(TIMEOUT)
        check(proc.returncode == 1 and proc.stderr == message and read(held) == OLD and
              not leftovers(work),
              "output held (%s): status %d, stderr %r, old output %s, left %r" % (
                  mode, proc.returncode, proc.stderr,
                  "whole" if read(held) == OLD else "changed", leftovers(work)))
        # Another program may hold a file for a moment: the run waits a little first.
        check(waited >= 0.5, "output held (%s): gave up after %.2f s" % (mode, waited))
        print("output held (%s): failed after %.2f s" % (mode, waited))

    # A source held without sharing is waited for as long, then reported.
    holder = subprocess.Popen([HOLD_FILE, "none", "h.kv"], cwd=work, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        check(holder.stdout.readline().strip() == b"held", "hold_file did not hold the source")
        started = time.monotonic()
        proc = run(["h.kv", "h.html"], work)
        waited = time.monotonic() - started
    finally:
        holder.stdin.close()
        holder.wait(TIMEOUT)
    check(proc.returncode == 1 and proc.stderr == b"Unable to open 'h.kv'\n" and
          not os.path.exists(os.path.join(work, "h.html")) and waited >= 0.5,
          "source held: status %d, stderr %r, after %.2f s" % (proc.returncode, proc.stderr, waited))


def interrupted(work):
    """Ctrl-C (Wine turns SIGINT into it) and a killed process, while the page is being
    written: no temporary file, the old output whole. The source is large enough that the
    page takes a while; the signal goes as soon as the temporary file appears."""
    big = os.path.join(work, "big.kv")
    write(big, b"int x = 0x1F; // a comment <here>\r\n\tputs(\"string\");\r\n" * 1500000)
    folder = os.path.join(work, "out")
    os.mkdir(folder)
    out = os.path.join(folder, "big.html")
    for signal_number, name in ((signal.SIGINT, "Ctrl-C"), (signal.SIGKILL, "killed")):
        write(out, OLD)
        proc = subprocess.Popen([PROGRAM, "big.kv", "out/big.html"], cwd=work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + TIMEOUT
        while not leftovers(folder) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        sent = proc.poll() is None
        if sent:
            os.kill(proc.pid, signal_number)
        status = proc.wait(TIMEOUT)
        check(sent, "%s: the run ended before the page was started; give it a larger source"
              % name)
        # Wine closes a killed process's handles, and so removes the file, a moment later.
        deadline = time.monotonic() + 10
        while leftovers(folder) and time.monotonic() < deadline:
            time.sleep(0.05)
        # Wine passes on the low byte of a Windows exit status: 0x3A of 0xC000013A, the status
        # of a run ended by Ctrl-C.
        check(status == (0x3A if signal_number == signal.SIGINT else -signal.SIGKILL),
              "%s while writing: status %d" % (name, status))
        # Killed between making the file and marking it, the run leaves it, empty.
        left = leftovers(folder)
        check(read(out) == OLD and (not left or signal_number == signal.SIGKILL and
                                    all(not read(os.path.join(folder, n)) for n in left)),
              "%s while writing: status %d, old output %s, left %r" % (
                  name, status, "whole" if read(out) == OLD else "changed", left))
        for name_left in left:
            os.remove(os.path.join(folder, name_left))
        print("%s while writing: status %d" % (name, status))




def big_source(work):
    path = os.path.join(work, "big.kv")
    write(path, b"int x = 0x1F; // a comment <here>\r\n\tputs(\"string\");\r\n" * 150000)
    return path


def early_interrupts(work, runs=12, rng=random.Random(26)):
    """Ctrl-C from the first instant ends the run as an interrupt (0xC000013A, of which
    Wine passes on 0x3A; or SIGINT itself before Wine runs any of the program) and leaves the
    old output whole; never does it end with the status 0 of Wine's own handler and the old
    output. A run that has begun to put its page in place completes: status 0, the page; so
    does one whose Ctrl-C came before Wine could take it, which Wine drops."""
    big_source(work)
    out = os.path.join(work, "early.html")
    run(["big.kv", "early.html"], work)
    page = read(out)
    statuses = collections.Counter()
    for _ in range(runs):
        write(out, OLD)
        proc = subprocess.Popen([PROGRAM, "big.kv", "early.html"], cwd=work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 0.3))
        proc.send_signal(signal.SIGINT)
        status = wait_interrupted(proc)
        statuses[status] += 1
        wait_for_no_leftovers(work)
        check(read(out) == (page if status == 0 else OLD) and
              status in (None, 0, 0x3A, -signal.SIGINT) and not leftovers(work),
              "Ctrl-C early: status %s, old output %s, left %r" % (
                  status, "whole" if read(out) == OLD else "changed", leftovers(work)))
    print("Ctrl-C in the first 300 ms: statuses %s" % dict(statuses))


def wait_interrupted(proc):
    """The status of a run sent a signal, or None where Wine's own exit hung: now and then,
    after a console handler ends the process, its main thread is gone (a zombie) and another
    waits forever in Wine's exit. Such a process is killed and counted, not failed; one still
    running after the wait fails."""
    try:
        return proc.wait(20)
    except subprocess.TimeoutExpired:
        with open("/proc/%d/task/%d/stat" % (proc.pid, proc.pid)) as f:
            main_thread_gone = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        proc.kill()
        proc.wait(TIMEOUT)
        check(main_thread_gone, "a run sent a signal still ran after 20 s")
        WINE_EXITS_HUNG.append(proc.args)
        return None


def wait_for_no_leftovers(folder):
    # Wine closes a killed process's handles, and so removes the file, a moment later.
    deadline = time.monotonic() + 10
    while leftovers(folder) and time.monotonic() < deadline:
        time.sleep(0.05)


def replacements_interrupted(work, runs=10, rng=random.Random(26)):
    """Killed or interrupted at random moments while the page is written and put in place,
    the source named as its own output and a separate output: the name holds the old file or
    the whole page, every time. Only a run killed in the moment between making the temporary
    file and marking it (it is empty) or between clearing the mark and the rename (it holds
    the whole page) may leave it."""
    source = read(big_source(work))
    folder = os.path.join(work, "out")
    os.mkdir(folder)
    page_path = os.path.join(folder, "page.html")
    started = time.monotonic()
    run(["big.kv", "out/page.html"], work)
    duration = time.monotonic() - started
    page = read(page_path)
    outcomes = collections.Counter()
    for case, args, target in (("source as output", ["big.kv", "big.kv"], "big.kv"),
                               ("separate output", ["big.kv", "out/page.html"], "out/page.html")):
        target = os.path.join(work, target)
        for signal_number, how in ((signal.SIGKILL, "killed"), (signal.SIGINT, "Ctrl-C")):
            for _ in range(runs):
                write(os.path.join(work, "big.kv"), source)
                write(page_path, OLD)
                old = read(target)
                proc = subprocess.Popen([PROGRAM] + args, cwd=work, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                time.sleep(rng.uniform(0.4, 1.05) * duration)
                proc.send_signal(signal_number)
                status = wait_interrupted(proc)
                target_folder = os.path.dirname(target)
                wait_for_no_leftovers(target_folder)
                left = leftovers(target_folder)
                now = read(target) if os.path.exists(target) else None
                outcome = "old" if now == old else "page" if now == page else "neither"
                # Only a kill, in one of two moments, leaves the temporary file: after it was
                # made, empty, or once the page was whole and its mark cleared. Ctrl-C waits.
                check(outcome != "neither" and len(left) <= 1 and
                      all(read(os.path.join(target_folder, name)) in (b"", page) and
                          signal_number == signal.SIGKILL for name in left),
                      "%s, %s while replacing: status %s, name holds %s, left %r" % (
                          case, how, status, outcome, left))
                outcomes[(case, how, outcome, status, len(left))] += 1
                for name in left:
                    os.remove(os.path.join(target_folder, name))
    for key in sorted(outcomes, key=str):
        print("%s, %s: the name holds the %s (status %s, %d left): %d" % (key + (outcomes[key],)))


def forced_faults(work):
    """The rename fails after the old output went, as ReplaceFileW can leave it: the page is
    never deleted. It takes the empty name; if that fails too, it stays under its temporary
    name, which the message gives. And the output's folder takes no new file."""
    source = b"int forced;\r\n"
    write(os.path.join(work, "f.kv"), source)
    page = model.render(source, 0, b"f.kv")
    write(os.path.join(work, "f.kv"), source)
    proc = run(["f.kv", "f.kv"], work, env=dict(os.environ, KV2HTML_FAULT="rename"),
               program=FAULTS)
    check(proc.returncode == 0 and read(os.path.join(work, "f.kv")) == page and
          not leftovers(work),
          "rename failed, the name empty: status %d, stderr %r, left %r" % (
              proc.returncode, proc.stderr, leftovers(work)))
    write(os.path.join(work, "f.kv"), source)
    proc = run(["f.kv", "f.kv"], work, env=dict(os.environ, KV2HTML_FAULT="rename-twice"),
               program=FAULTS)
    kept = re.fullmatch(rb"Unable to write 'f.kv'; the page is in '(Z:\\.*\\(\.kv2html-\w{6}))'\n",
                        proc.stderr)
    check(proc.returncode == 1 and kept is not None and
          leftovers(work) == [kept.group(2).decode()] and
          read(os.path.join(work, kept.group(2).decode())) == page,
          "rename failed twice: status %d, stderr %r, left %r" % (
              proc.returncode, proc.stderr, leftovers(work)))
    for name in leftovers(work):
        os.remove(os.path.join(work, name))

    # A folder that takes no new file: the existing output is written into, the same file
    # still; the source never is.
    write(os.path.join(work, "f.kv"), source)
    write(os.path.join(work, "f.html"), OLD)
    before = os.stat(os.path.join(work, "f.html")).st_ino
    no_new_file = dict(os.environ, KV2HTML_FAULT="no-new-file")
    proc = run(["f.kv", "f.html"], work, env=no_new_file, program=FAULTS)
    check(proc.returncode == 0 and read(os.path.join(work, "f.html")) == page and
          os.stat(os.path.join(work, "f.html")).st_ino == before and not leftovers(work),
          "folder that takes no new file: status %d, stderr %r, left %r" % (
              proc.returncode, proc.stderr, leftovers(work)))
    proc = run(["f.kv", "f.kv"], work, env=no_new_file, program=FAULTS)
    check(proc.returncode == 1 and proc.stderr == b"Unable to open 'f.kv'\n" and
          read(os.path.join(work, "f.kv")) == source,
          "source as output in a folder that takes no new file: status %d, stderr %r" % (
              proc.returncode, proc.stderr))


def hard_links(work):
    """A file with two names is written into, as a plain write keeps it one file: both names
    lead to the page. The source with two names is replaced under the name given."""
    source = b"int linked;\r\n"
    write(os.path.join(work, "h.kv"), source)
    page = model.render(source, 0, b"h.kv")
    write(os.path.join(work, "h.html"), OLD)
    os.link(os.path.join(work, "h.html"), os.path.join(work, "other.html"))
    proc = run(["h.kv", "h.html"], work)
    check(proc.returncode == 0 and read(os.path.join(work, "h.html")) == page and
          read(os.path.join(work, "other.html")) == page and
          os.path.samefile(os.path.join(work, "h.html"), os.path.join(work, "other.html")) and
          not leftovers(work),
          "output with two names: status %d, stderr %r, left %r" % (
              proc.returncode, proc.stderr, leftovers(work)))
    os.link(os.path.join(work, "h.kv"), os.path.join(work, "kept.kv"))
    proc = run(["h.kv", "h.kv"], work)
    check(proc.returncode == 0 and read(os.path.join(work, "h.kv")) == page and
          read(os.path.join(work, "kept.kv")) == source,
          "source with two names as its output: status %d, stderr %r" % (
              proc.returncode, proc.stderr))


def main():
    global PROGRAM, HOLD_FILE, APPEND_TO, FAULTS, PROGRAM_EXE
    args = sys.argv[1:]
    kills = None
    if "--kills" in args:
        at = args.index("--kills")
        kills = int(args[at + 1])
        del args[at:at + 2]
    if len(args) != 5:
        print(__doc__)
        return 2
    PROGRAM, HOLD_FILE = (os.path.abspath(p) for p in args[0:2])
    fixtures = os.path.abspath(args[2])
    APPEND_TO, FAULTS = (os.path.abspath(p) for p in args[3:5])
    PROGRAM_EXE = program_of(PROGRAM)
    work = tempfile.mkdtemp(prefix="kv2html-windows-")
    groups = (fixture_pages, bytes_and_names, devices_and_standard_output, replaced_keeps_mode,
              held_output, interrupted, early_interrupts, replacements_interrupted, forced_faults,
              hard_links)
    if kills is not None:
        groups = ((lambda folder: early_interrupts(folder, kills)),
                  (lambda folder: replacements_interrupted(folder, kills)))
    try:
        for number, group in enumerate(groups):
            folder = os.path.join(work, str(number))
            os.mkdir(folder)
            if group is fixture_pages:
                group(fixtures, folder)
            else:
                group(folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if WINE_EXITS_HUNG:
        print("Wine's exit hung after the signal, process killed: %d runs" % len(WINE_EXITS_HUNG))
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
