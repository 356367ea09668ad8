"""The germline accuracy fixture (bench/germline/simulate.py, made by the
rivavozeze_accuracy_data test) as the end-to-end scripts over it open it:
the tools they need, its three files, a fresh directory to work in and the
shell they run their commands through.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def shell(command, log):
    """Runs command under bash with pipefail, its standard error into log;
    a failure ends the script, naming the command and the log's tail."""
    with open(log, "w") as err:
        result = subprocess.run(["bash", "-o", "pipefail", "-c", command], stderr=err)
    if result.returncode != 0:
        with open(log) as err:
            tail = err.read()[-2000:]
        script = os.path.splitext(os.path.basename(sys.argv[0]))[0]
        sys.exit("%s: failed (%d): %s\n%s" % (script, result.returncode, command, tail))


def require_tools(script, tools, missing=()):
    """Skips the test (77) when a tool is missing, or fails it when CI=true;
    missing names what the script found missing besides."""
    missing = [t for t in tools if not shutil.which(t)] + list(missing)
    if missing:
        print("%s: %s missing" % (script, ", ".join(missing)), file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)


def fixture_files(script, data):
    """ref.fa, reads.bam and truth.vcf of DATA."""
    paths = [os.path.join(data, f) for f in ("ref.fa", "reads.bam", "truth.vcf")]
    for path in paths:
        if not os.path.exists(path):
            sys.exit("%s: %s is missing (made by the rivavozeze_accuracy_data test)"
                     % (script, path))
    return paths


def fresh_workdir(workdir, prefix):
    os.makedirs(workdir, exist_ok=True)
    return tempfile.mkdtemp(prefix=prefix + ".", dir=workdir)
