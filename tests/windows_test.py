"""The Windows build as a user meets it, run under Wine from the build machine.

Usage:
    python3 tests/windows_test.py PROGRAM HOLD_FILE FIXTURES

PROGRAM and HOLD_FILE start kv2html.exe and tests/hold_file.exe (under Wine, by
their wrapper scripts); FIXTURES is tests/fixtures. Checks the fixture pages to
standard output and to a named output, byte for byte; a CR LF source with a
Ctrl-Z byte; names beyond ASCII and written with backslashes; NUL as output;
standard output that is the source; a closed standard output; the output held
open by another program; and runs interrupted by Ctrl-C or killed while they
write, which must leave the old output whole and no temporary file.
"""
import os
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


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL " + what)


def run(args, cwd, **kwargs):
    proc = subprocess.run([PROGRAM] + args, cwd=cwd, stdout=kwargs.pop("stdout", subprocess.PIPE),
                          stderr=subprocess.PIPE, timeout=TIMEOUT, **kwargs)
    # Standard error is in text mode on Windows.
    proc.stderr = proc.stderr.replace(b"\r\n", b"\n")
    return proc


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
          proc.stderr == b"Unable to open '/dev/stdout'\n",
          "standard output that is the source: status %d, stderr %r" % (
              proc.returncode, proc.stderr))
    with open(src, "ab") as after:
        proc = run(["s.kv"], work, stdout=after)
    check(proc.returncode == 0 and read(src) == source + model.render(source, 0, b"s.kv"),
          "standard output appending to the source: status %d" % proc.returncode)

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
        check(read(out) == OLD and not leftovers(folder),
              "%s while writing: status %d, old output %s, left %r" % (
                  name, status, "whole" if read(out) == OLD else "changed", leftovers(folder)))
        print("%s while writing: status %d" % (name, status))


def main():
    global PROGRAM, HOLD_FILE
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    PROGRAM, HOLD_FILE = (os.path.abspath(p) for p in sys.argv[1:3])
    fixtures = os.path.abspath(sys.argv[3])
    work = tempfile.mkdtemp(prefix="kv2html-windows-")
    try:
        for group in (fixture_pages, bytes_and_names, devices_and_standard_output,
                      held_output, interrupted):
            folder = os.path.join(work, group.__name__)
            os.mkdir(folder)
            if group is fixture_pages:
                group(fixtures, folder)
            else:
                group(folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
