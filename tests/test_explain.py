"""tools/explain: the searches over a judge of steps, the code-identity
shortcut, the steps' verdicts, a search through a fixture compiler whose
options change the code (no step timed), the refusals, and one run on a
real pair."""

import math
import os
import shutil
import types
import unittest

import support

import explain
from common import records
from explaining import candidates
from explaining import code
from explaining import search
from figures import stats

C, A, N, P, U = search.CARRIES, search.LIKE_A, search.BETWEEN, search.PAST_A, search.UNRESOLVED


def carried_by(*needed):
    """A judge: a step carries the difference when it has every one of
    needed."""
    return lambda subset: C if all(n in subset for n in needed) else A


class Searches(unittest.TestCase):
    def test_ddmin_finds_the_one_option_within_its_steps(self):
        for n in (1, 2, 3, 14, 40):
            for key in range(n):
                with self.subTest(n=n, key=key):
                    found, steps = search.ddmin(list(range(n)), carried_by(key))
                    self.assertEqual(found, [key])
                    self.assertLessEqual(len(steps), 2 * math.ceil(math.log2(max(n, 2))))
                    self.assertEqual(len(steps), len({tuple(s) for s, _ in steps}), "a step judged twice")

    def test_ddmin_keeps_options_that_only_carry_it_together(self):
        cases = [((3, 9), list(range(14))), ((0, 1, 13), list(range(14))), ((5, 6), list(range(8)))]
        for needed, cands in cases:
            with self.subTest(needed=needed):
                found, _ = search.ddmin(cands, carried_by(*needed))
                self.assertEqual(found, list(needed))
                self.assertEqual(search.parts(found, carried_by(*needed)), [(c, A) for c in needed])

    def test_steps_that_cannot_be_told_or_go_half_way_do_not_count_as_carrying(self):
        # A step without the option is unresolved or half way: never taken
        # for the difference.
        for other in (U, N):
            with self.subTest(other=other):
                found, steps = search.ddmin(list(range(10)), lambda s: C if 7 in s else other)
                self.assertEqual(found, [7])
                self.assertIn(other, [o for _, o in steps])

    def test_bisect_finds_the_first_pass_that_carries_it(self):
        for first in (1, 2, 700, 1390, 1391):
            with self.subTest(first=first):
                built = []
                found, steps = search.bisect(0, 1391, lambda n: C if n >= first else N, built.extend)
                self.assertEqual(found, first)
                self.assertLessEqual(len(steps), math.ceil(math.log2(1391)))
                self.assertTrue(all(0 < n < 1391 for n in built))


class Candidates(unittest.TestCase):
    def test_each_reported_value_as_the_option_that_sets_it(self):
        cases = [("-fpeel-loops", "[enabled]", "-fpeel-loops"),
                 ("-fpeel-loops", "[disabled]", "-fno-peel-loops"),
                 ("-mno-red-zone", "[disabled]", "-mred-zone"),
                 ("-fvect-cost-model=[unlimited|dynamic|cheap|very-cheap]", "dynamic", "-fvect-cost-model=dynamic"),
                 ("-march=", "znver3", "-march=znver3"),
                 ("-mtune=", "", None),
                 ("-fvect-cost-model=[unlimited|dynamic]", "[default]", None),
                 ("-mcmodel=", "small medium", None)]
        for name, value, option in cases:
            with self.subTest(name=name, value=value):
                self.assertEqual(candidates.option_for(name, value), option)

    def test_the_options_that_differ_both_ways(self):
        a = {"-fpeel-loops": "[disabled]", "-fgcse": "[enabled]", "-march=": "x86-64", "-mavx": "[disabled]"}
        self.assertEqual(candidates.differing(a, dict(a, **{"-fpeel-loops": "[enabled]"})),
                         [("-fpeel-loops", "-fno-peel-loops")])
        # -march= is the sum of the instruction sets that differ with it.
        self.assertEqual(candidates.differing(a, dict(a, **{"-march=": "znver3", "-mavx": "[enabled]"})),
                         [("-mavx", "-mno-avx")])
        self.assertEqual(candidates.differing(a, dict(a, **{"-march=": "znver3"})),
                         [("-march=znver3", "-march=x86-64")])
        self.assertEqual(candidates.written(["-O2", "-g"], ["-O3", "-g", "-fno-inline"]), ["-O3", "-fno-inline"])


class PassSearch(unittest.TestCase):
    def test_the_first_pass_that_carries_it_and_the_caveat(self):
        listed = [(n, "Pass%d" % n, "f") for n in range(1, 101)]
        cases = [("told apart", 37, lambda n: C if n >= 37 else N, None),
                 ("the one before not told", 37, lambda n: C if n >= 37 else U, "may be a later pass")]
        saved = candidates.passes
        candidates.passes = lambda *a: listed
        try:
            for why, first, outcome, caveat in cases:
                with self.subTest(why):
                    ex = types.SimpleNamespace(b=types.SimpleNamespace(compiler="clang++", options=["-O2"],
                                                                       build=types.SimpleNamespace(name="B")),
                                               step_build=lambda c, o: int(o[-1].split("=")[1]),
                                               build=lambda steps: None, judge=lambda n, what: outcome(n))
                    found, passes = explain.pass_search(ex, [])
                    self.assertEqual(found, first)
                    self.assertEqual(passes, listed)
                    if caveat:
                        self.assertIn(caveat, ex.caveat)
                    else:
                        self.assertIsNone(ex.caveat)
        finally:
            candidates.passes = saved


class CodeIdentity(unittest.TestCase):
    LOOP = "15d8:  addsd  %xmm2,%xmm0\n15dc:  sub    $0x1,%eax\n15df:  jne    15d8\n"
    MOVED = "25e8:  addsd  %xmm2,%xmm0\n25ec:  sub    $0x1,%eax\n25ef:  jne    25e8\n"
    CASES = [
        ("the same code at other addresses", LOOP, MOVED, True),
        ("a spacing of its own", LOOP, LOOP.replace("addsd  ", "addsd "), True),
        ("another register", LOOP, LOOP.replace("xmm2", "xmm3"), False),
        ("a jump elsewhere", LOOP, LOOP.replace("jne    15d8", "jne    15dc"), False),
        ("one more instruction", LOOP, LOOP + "15e1:  nop\n", False),
        ("a call by name", "10:  call   40 <f0>\n", "90:  call   c0 <f0>\n", True),
        ("a call to another", "10:  call   40 <f0>\n", "10:  call   40 <f1>\n", False),
        ("a constant by its place", "10:  divsd  0xa01(%rip),%xmm1 # 2318 <k+0x18>\n",
         "30:  divsd  0x9e1(%rip),%xmm1 # 2318 <k+0x18>\n", True),
        ("another constant", "10:  divsd  0xa01(%rip),%xmm1 # 2318 <k+0x18>\n",
         "10:  divsd  0xa09(%rip),%xmm1 # 2320 <k+0x20>\n", False),
        ("both removed", None, None, True),
        ("one removed", LOOP, None, False),
        ("a block out of line", LOOP, LOOP + "    ... out of line, jumping back into the loop:\n"
         "15f0:  jmp    15d8\n", False),
    ]

    def test_the_loops_compared(self):
        for why, a, b, same in self.CASES:
            with self.subTest(why):
                self.assertEqual(code.same(a, b), same)

    def test_the_loops_before_and_after_marked_line_by_line(self):
        # As --versions marks them: the addresses aside, | a line changed,
        # < and > a line only one side has; one side without a loop says
        # so in its column.
        from reports import render_series
        cases = [("the same code at other addresses", self.LOOP, self.MOVED, "   ", "the same instructions"),
                 ("another register", self.LOOP, self.LOOP.replace("xmm2", "xmm3"), "|  ", "1 of the lines differ"),
                 ("one more instruction", self.LOOP, self.LOOP + "15e1:  nop\n", "   >", "1 of the lines differ"),
                 ("one removed", self.LOOP, None, "|<<", "3 of the lines differ")]
        at = 2 + render_series.SIDE + 1
        for why, a, b, marks, counted in cases:
            with self.subTest(why):
                lines = render_series.marked_texts(a, b, ("A", "B"), "(no loop: the work was removed)")
                self.assertEqual(lines[0].split(), ["A", "B"])
                self.assertEqual("".join(line[at] if len(line) > at else " " for line in lines[1:-1]), marks)
                self.assertTrue(lines[-1].startswith("  (" + counted), lines[-1])
                self.assertNotIn("15d8:", "".join(lines))
        self.assertIn("| (no loop: the work was removed)", lines[1])

    def test_the_same_loop_calling_other_code_is_other_code(self):
        calls = {"f0": "10:  ret\n", "f1": None}
        cases = [("the same callees", calls, dict(calls), True),
                 ("a callee compiled otherwise", calls, dict(calls, f0="10:  nop\n10:  ret\n"), False),
                 ("a callee expanded in line", calls, dict(calls, f0=None), False)]
        for why, a, b, same in cases:
            with self.subTest(why):
                self.assertEqual(code.code_key(self.LOOP, a) == code.code_key(self.MOVED, b), same)

    def test_a_step_takes_the_verdict_of_the_end_whose_code_it_has(self):
        ex = fake_explainer()
        for b, outcome in ((ex.a.build, A), (ex.b.build, C)):
            step = types.SimpleNamespace(name="step of %s" % b.name, status="ok", reason=None,
                                         listings={"benchdbl": {"loop": b.listings["benchdbl"]["loop"]
                                                                .replace("15", "35")}})
            with self.subTest(end=b.name):
                self.assertEqual(ex.judge(step, "a step"), outcome)
        self.assertEqual(ex.timed_count, 0)

    def test_the_verdicts_of_a_timed_step(self):
        S, F, W = stats.SAME, stats.FASTER, stats.SLOWER
        # B is slower than A; a step's verdicts over A and over B.
        # Like A or like B only where both ends say so in one direction;
        # verdicts that contradict each other are measured longer (None),
        # as are those that tell the step apart from neither end; the same
        # code as an end counts as no difference from it.
        SC = stats.SAME_CODE
        cases = [((W, S), C), ((W, W), C), ((S, F), A), ((W, F), N), ((F, F), P), ((S, S), None),
                 ((None, S), U), ((W, SC), C), ((SC, F), A), ((SC, SC), None),
                 ((S, W), None), ((F, S), None), ((F, W), None)]
        ex = fake_explainer()
        for (over_a, over_b), outcome in cases:
            with self.subTest(over_a=over_a, over_b=over_b):
                self.assertEqual(ex.classify(records.Ratio(verdict=over_a), records.Ratio(verdict=over_b)), outcome)
        # A confirmation that went otherwise has its line whatever the outcome.
        for reproducing, outcomes in ((True, (A, N, P, U)), (False, (C, N, U))):
            for outcome in outcomes:
                self.assertIn((reproducing, outcome), explain.NOT_CONFIRMED)


def fake_explainer():
    args = explain.parse_args(["g++ -O2", "g++ -O3"])
    ends = []
    for name, loop in (("A", CodeIdentity.LOOP), ("B", CodeIdentity.LOOP.replace("xmm2", "xmm4"))):
        b = types.SimpleNamespace(name=name, status="ok", listings={"benchdbl": {"loop": loop}})
        ends.append(types.SimpleNamespace(build=b, compiler="g++", options=[]))
    ex = explain.Explainer(args, ends[0], ends[1], None, None, [])
    ex.kernel, ex.difference = "benchdbl", records.Ratio(verdict=stats.SLOWER)
    ex.timed = lambda *a, **k: (_ for _ in ()).throw(AssertionError("a step was timed"))
    return ex


# The fixture compiler: g++, whose options of its own change the code of
# the kernels only as named here (the others it drops), and which reports
# the same optimisers at every one of them (so that the options written
# are the candidates).
FIXTURE = r"""#!/bin/sh
slow= x= y=
for a in "$@"; do
    case $a in
    --help=*) slow= x= y=; break ;;
    -fzandrel-slow) slow=1 ;;
    -fzandrel-x) x=1 ;;
    -fzandrel-y) y=1 ;;
    esac
done
first=1
for a in "$@"; do
    [ "$first" ] && set -- && first=
    case $a in -fzandrel-*) ;; *) set -- "$@" "$a" ;; esac
done
if [ "$slow" ] || { [ "$x" ] && [ "$y" ]; }; then set -- "$@" -O0; fi
exec g++ "$@"
"""


@unittest.skipUnless(shutil.which("g++") and shutil.which("objdump"), "g++ and objdump are needed")
class FixtureSearch(support.Scratch):
    GROUP = "explain"
    CASES = [
        ("one option", ["-fzandrel-a", "-fzandrel-b", "-fzandrel-slow", "-fzandrel-c"], ["-fzandrel-slow"], False),
        ("two that interact", ["-fzandrel-x", "-fzandrel-a", "-fzandrel-y"], ["-fzandrel-x", "-fzandrel-y"], True),
    ]

    def test_the_search_by_code_alone(self):
        cc = self.write("zandrel-cc", FIXTURE.encode())
        os.chmod(cc, 0o755)
        for why, more, found, interacting in self.CASES:
            with self.subTest(why):
                args = explain.parse_args(["%s -O2" % cc, " ".join([cc, "-O2"] + more), "--no-layouts",
                                           "--out", self.dir, "--kernel", "benchdbl"])
                a, b, how = explain.pair(args)
                self.assertEqual(how, "options")
                ex = explain.Explainer(args, a, b, os.path.join(self.dir, why.replace(" ", "-")), None, [])
                ex.kernel, ex.difference = "benchdbl", records.Ratio(verdict=stats.SLOWER)
                ex.timed = lambda *x, **k: self.fail("a step was timed: %s" % ex.log)
                ex.build([a.build, b.build])
                notes = []
                got, cands, alone, _, kind = explain.option_search(ex, notes)
                self.assertEqual(cands, more)
                self.assertIn("written", kind)
                self.assertEqual(got, found)
                self.assertEqual(alone, [(o, A) for o in found] if interacting else None)
                self.assertTrue(all("the code of" in line for line in ex.log), ex.log)


class Refusals(unittest.TestCase):
    def test_pairs_that_cannot_be_explained_are_refused_in_one_line(self):
        cases = [(["g++ -O2", "g++ -O2"], "the same build"),
                 (["g++ -O2", "g++ -O3", "--kernel", "nothing"], "not a kernel"),
                 (["g++ -O2"], "required"),
                 (["g++ -O2", "g++ -O3", "--no-layouts", "--from", "5", "--out",
                   os.path.join(support.SCRATCH, "explain", "refusals")], "invocation 5: not in")]
        if shutil.which("clang++") and shutil.which("g++"):
            cases.append((["g++ -O2", "clang++ -O2"], "two compilers"))
        if shutil.which("g++-11") and shutil.which("g++-12"):
            cases.append((["g++-11 -O2", "g++-12 -O2"], "two g++ compilers"))
        for argv, says in cases:
            with self.subTest(argv=argv):
                done = support.run([os.path.join(support.TOOLS, "explain")] + argv, timeout=120)
                err = done.stderr.decode()
                self.assertEqual(done.returncode, 2, err)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(says, err)


@unittest.skipUnless(shutil.which("g++") and shutil.which("objdump"), "g++ and objdump are needed")
class RealPair(support.Scratch):
    GROUP = "explain"

    def test_g_plus_plus_levels(self):
        page = os.path.join(self.dir, "page.html")
        done = support.run([os.path.join(support.TOOLS, "explain"), "g++ -O2", "g++ -O3", "--kernel", "benchdbl",
                            "--budget", "3", "--layouts", "2", "--out", self.dir, "--html", page], timeout=900)
        out, err = done.stdout.decode(), done.stderr.decode()
        self.assertIn(done.returncode, (0, 1), err)
        self.assertIn("Explaining g++ -O3 against g++ -O2, auto double (benchdbl)", out)
        self.assertRegex(out, r"Timed comparisons: \d+;")
        self.assertNotIn("Traceback", err)
        saved = support.stored_results(self.dir)
        if "No difference shown" in out:
            self.assertEqual(saved, [])
            return
        self.assertIn("-Q --help=optimizers", out)
        self.assertIn("Steps taken:", out)
        # Each confirmation measures the difference again; where it did not
        # hold, the confirmations stop there.
        confirmations = out.count("Confirmed")
        self.assertEqual(confirmations, 2 if "did not hold" not in out else
                         out.split("did not hold")[0].count("Confirmed"), out)
        self.assertEqual(len(saved), confirmations)
        self.assertTrue(any("tools/explain: The answer" in n for n in saved[-1].invocation.notes))
        with open(page, encoding="utf-8") as f:
            self.assertIn("tools/explain: The answer", f.read())
        self.assertEqual(done.returncode, 0 if "Confirmed NOT" not in out else 1, out)


# A clang that numbers its passes beyond any int: -opt-bisect-limit cannot
# cut there.
HUGE_PASSES = r"""#!/bin/sh
case " $* " in *" --version "*) echo "clang version 99.0.0"; exit 0 ;; esac
echo "BISECT: running pass (1) SROAPass on f0" >&2
echo "BISECT: running pass (1000000000000000000000000000000) InstCombinePass on f1" >&2
"""

# A g++ whose programs cannot be run: they are linked without the
# permission to execute.
NOT_RUNNABLE = r"""#!/bin/sh
g++ "$@" || exit
case " $* " in *" -c "*|*" -dumpmachine "*|*" --version "*|*"--help="*) exit 0 ;; esac
out= prev=
for a in "$@"; do [ "$prev" = -o ] && out=$a; prev=$a; done
[ -z "$out" ] || chmod a-x "$out"
"""


class OneReading(support.Scratch):
    """A build's words read by the one parser tools/compare reads them with,
    and the ends and steps of a search that cannot go on, each said so."""
    GROUP = "explain"

    def test_a_build_s_words_as_compare_reads_them(self):
        from choosing import builds, compilers
        cases = [
            # (the build as one argument, its options as the search takes them)
            ("g++ -O3 '-DX=a'\"'\"'b'", ["-O3", "-DX=a'b"]),
            ('g++ -O3 "-DY=\\"q\\""', ["-O3", '-DY="q"']),
            ("g++ -O3 -DZ=\\'", ["-O3", "-DZ='"]),
        ]
        for text, options in cases:
            with self.subTest(text=text):
                side = explain.side_of(builds.adhoc_build(text, True))
                self.assertEqual(side.options, options)
                self.assertEqual(builds.command_words(explain.Explainer.step_text(side.compiler, side.options)),
                                 ["g++"] + options)
                self.assertIsNone(compilers.series_problem(text))
        for text in ("g++ '-O2", 'clang++ "-O2'):
            with self.subTest(text=text):
                self.assertIn("no closing quotation", compilers.series_problem(text))
                with self.assertRaisesRegex(builds.DescriptionError, "no closing quotation"):
                    builds.command_words(text)

    def test_passes_beyond_the_limit_refused(self):
        cc = self.write("clang++", HUGE_PASSES.encode())
        os.chmod(cc, 0o755)
        with self.assertRaisesRegex(candidates.CandidateError, "beyond what -opt-bisect-limit takes"):
            candidates.passes(cc, ["-O2"], os.path.join(support.ROOT, "src", "bench.cpp"))
        ex = types.SimpleNamespace(b=types.SimpleNamespace(compiler=cc, options=["-O2"],
                                                           build=types.SimpleNamespace(name="B")))
        with self.assertRaisesRegex(explain.SearchStopped, "1000000000000000000000000000000, beyond"):
            explain.pass_search(ex, [])

    def test_a_step_that_cannot_be_built_stops_the_search(self):
        ex = types.SimpleNamespace(log=[], note=lambda *a: ex.log.append(a))
        step = types.SimpleNamespace(name="clang++ -O2 -mllvm -opt-bisect-limit=7", status="build failed",
                                     reason="exit status 1")
        with self.assertRaisesRegex(explain.SearchStopped, "could not be built \\(exit status 1\\)"):
            explain.Explainer.judged(ex, step, "B up to pass 7")
        self.assertEqual(len(ex.log), 1)

    @unittest.skipUnless(shutil.which("g++"), "g++ is needed")
    def test_ends_that_cannot_run_are_said_so(self):
        cc = self.write("zandrel-noexec", NOT_RUNNABLE.encode())
        os.chmod(cc, 0o755)
        done = support.run([os.path.join(support.TOOLS, "explain"), cc + " -O2", cc + " -O3", "--budget", "1",
                            "--no-layouts", "--out", self.dir], timeout=300)
        out, err = done.stdout.decode(), done.stderr.decode()
        self.assertEqual(done.returncode, 1, err)
        self.assertNotIn("No difference", out)
        self.assertIn("zandrel-noexec -O2 cannot run here: could not start", out)
        self.assertIn("zandrel-noexec -O3 cannot run here: could not start", out)


if __name__ == "__main__":
    support.main()
