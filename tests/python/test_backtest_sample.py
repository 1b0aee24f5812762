"""The sample backtest (examples/backtest_sample.py): what its chart shows agrees with what it prints."""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(HERE)), "examples")

# Runs the sample in a fresh interpreter (it drives the process-wide engine, MDS and active profile),
# keeping what the chart is drawn from, and prints the P&L curve's last point after the sample's own
# output.
RUN = """
import sys
import backtest_sample as sample

drawn = {}
draw_chart = sample.draw_chart

def keep(strategy, records, path):
    drawn["curve"] = list(strategy.pnl_curve)
    drawn["last record"] = records[-1].timestamp
    draw_chart(strategy, records, path)

sample.draw_chart = keep
sample.main(["--chart", sys.argv[1]])
(when, pnl), = drawn["curve"][-1:]
print("curve ends", when == drawn["last record"], f"{pnl:.2f}")
"""


def test_the_pnl_line_ends_at_the_final_pnl_printed(tmp_path):
    chart = tmp_path / "chart.png"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([EXAMPLES] + sys.path))
    done = subprocess.run([sys.executable, "-c", RUN, str(chart)], capture_output=True, text=True, env=env,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    total = re.search(r"^all .* (-?\d+\.\d\d)$", done.stdout, re.M)
    assert total, done.stdout
    assert done.stdout.splitlines()[-1] == f"curve ends True {total.group(1)}"
    assert chart.stat().st_size > 0
