#!/usr/bin/python3
"""The stateful test of the running server (machine.py), run by ctest.

    stateful_test.py --executable PATH [--database DIR]
    stateful_test.py --executable PATH --replay FILE

Runs itself again inside a private network and mount namespace (namespace.py)
and there checks the executable with Hypothesis: QUARROW_STATEFUL_EXAMPLES
examples (40) of at most QUARROW_STATEFUL_STEPS steps (60) each: fewer and
longer runs than Hypothesis would choose, since what a server does wrong
shows after many connections. Failing examples are kept in the example
database and tried first by the next run.
A failure prints the shrunk script as Hypothesis writes it: a short program
of `state.` calls. Saved to a file, it runs again with --replay FILE.

Also:
  QUARROW_STATEFUL_SHRINK=0       report the first failing example unshrunk
  QUARROW_STATEFUL_DERANDOMIZE=1  the same examples on every run, no database
  QUARROW_STATEFUL_KEEP_TRACES=DIR  the whole trace of each failing run kept in DIR
Exit status: 0 passed, 1 failed, 77 skipped (no private namespace).
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import namespace  # noqa: E402


def settings_from_environment(database):
    from hypothesis import HealthCheck, Phase, settings
    from hypothesis.database import DirectoryBasedExampleDatabase

    derandomize = os.environ.get("QUARROW_STATEFUL_DERANDOMIZE", "0") == "1"
    # No targeting: nothing here scores an example, and with a database
    # Hypothesis would spend the time on its Pareto front of long examples
    # (up to three times the run's time).
    phases = [Phase.explicit, Phase.reuse, Phase.generate]
    if os.environ.get("QUARROW_STATEFUL_SHRINK", "1") != "0":
        phases.append(Phase.shrink)
    return settings(
        max_examples=int(os.environ.get("QUARROW_STATEFUL_EXAMPLES", "40")),
        stateful_step_count=int(os.environ.get("QUARROW_STATEFUL_STEPS", "60")),
        deadline=None,
        derandomize=derandomize,
        database=None if derandomize or not database else DirectoryBasedExampleDatabase(database),
        phases=phases,
        suppress_health_check=list(HealthCheck),
        report_multiple_bugs=False,
    )


def replay(script):
    """Runs a script as Hypothesis prints it (`state = QuarrowMachine()`, then
    `state.` calls)."""
    from machine import QuarrowMachine

    kept, open_brackets = [], 0
    with open(script) as lines:
        for line in lines:
            line = line.strip()
            # A call that Hypothesis printed over several lines goes on
            # until its brackets close.
            if open_brackets or line.startswith(("state", "v", "(")):
                kept.append(line)
                open_brackets += sum(line.count(c) for c in "([{") - sum(line.count(c) for c in ")]}")
    text = "\n".join(kept)
    exec(text, {"QuarrowMachine": QuarrowMachine})
    print("stateful: the script ran through")
    return 0


def run(executable, database, script):
    try:
        import hypothesis  # noqa: F401
    except ImportError:
        print("stateful: Hypothesis is missing: apt-get install python3-hypothesis",
              file=sys.stderr)
        return 1
    from hypothesis.stateful import run_state_machine_as_test

    from machine import QuarrowMachine

    QuarrowMachine.executable = executable
    if script:
        return replay(script)
    configured = settings_from_environment(database)
    started = time.monotonic()
    outcome = "passed"
    try:
        run_state_machine_as_test(QuarrowMachine, settings=configured)
    except Exception:
        outcome = "FAILED"
        print("stateful: the failing script (after the error below) runs again with"
              f" {os.path.basename(__file__)} --executable {executable} --replay FILE", flush=True)
        raise
    finally:
        print(f"stateful: {outcome}: {QuarrowMachine.examples} runs of the machine,"
              f" {QuarrowMachine.steps} steps, in {time.monotonic() - started:.1f}s"
              f" ({configured.max_examples} examples of at most"
              f" {configured.stateful_step_count} steps asked); {QuarrowMachine.connections_seen}"
              f" connections, at most {QuarrowMachine.most_connections} in one run; longest"
              f" run {QuarrowMachine.longest:.1f}s; slowest answer that nothing held up:"
              f" {QuarrowMachine.slowest:.3f}s", flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--executable", required=True)
    parser.add_argument("--database", default=None)
    parser.add_argument("--replay", default=None, metavar="FILE")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    executable = os.path.abspath(args.executable)
    database = os.path.abspath(args.database) if args.database else None
    script = os.path.abspath(args.replay) if args.replay else None
    if not args.inside:
        return namespace.run_inside([sys.executable, os.path.abspath(__file__), "--inside",
                                     "--executable", executable]
                                    + (["--database", database] if database else [])
                                    + (["--replay", script] if script else []))
    failure = namespace.set_up()
    if failure:
        print(f"stateful: skipped: no private namespace: {failure}")
        return namespace.SKIPPED
    try:
        return run(executable, database, script)
    except Exception:
        import traceback

        traceback.print_exc()
        return 1


if __name__ == "__main__":
    sys.exit(main())
