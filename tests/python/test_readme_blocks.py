"""The README's python code blocks run as they stand and print what they say they print.

Convention (stated in the README): a comment `# -> text` is one line the block prints; the block's
whole output, in order, is the list of these lines (a block without any prints nothing). Each
block runs alone in a fresh interpreter and must write nothing to stderr: a handler that fails
inside the engine only reaches sys.unraisablehook, which writes there and exits 0 all the same.
"""
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
EXPECTED = re.compile(r"(?:^|\s)# -> (.*)$")


def python_blocks(text):
    """(heading the block stands under, its code) of each python block, in order."""
    blocks, heading, code = [], "top", None
    for line in text.splitlines():
        if code is not None:
            if line.strip() == "```":
                blocks.append((heading, "\n".join(code) + "\n"))
                code = None
            else:
                code.append(line)
        elif line.startswith("```python"):
            code = []
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
    assert code is None, f"a python block under {heading!r} is not closed"
    return blocks


def expected_output(code):
    return [m.group(1).rstrip() for m in map(EXPECTED.search, code.splitlines()) if m]


BLOCKS = python_blocks(README.read_text(encoding="utf-8"))


def test_the_readme_has_python_blocks():
    assert BLOCKS


@pytest.mark.parametrize("code", [code for _, code in BLOCKS],
                         ids=[f"{i}-{heading}" for i, (heading, _) in enumerate(BLOCKS)])
def test_block_runs_and_prints_what_its_comments_say(code, tmp_path):
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                         cwd=tmp_path, stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    assert run.stdout.splitlines() == expected_output(code)

