"""The germline accuracy fixture (bench/germline/simulate.py, made by the
rivavozeze_accuracy_data test) as the end-to-end scripts over it open it:
the tools they need, its three files and a fresh directory to work in.
"""
import os
import shutil
import sys
import tempfile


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
