# linux-i386-opt-inline: as linux-i386-opt-tailcalls, and f2 expanded in line
# into f1, f0 into benchfn (benchfn calls f1, f1 calls f3).
toolchain  gnu
compiler   i686-linux-gnu-g++   # Debian's i686 cross compiler: it installs beside
                                # every other cross compiler, as multilib does not
packages   g++-i686-linux-gnu libc6-i386 lib32stdc++6   # the last two run it here
flags      -march=i686     # a CPU without SSE: double arithmetic on the x87
flags      -std=c++98      # a dialect that still has `register`
flags      -O2             # turns calls in tail position into jumps
flags      -fexcess-precision=fast   # x87 values stay extended between statements,
                                     # whatever a strict -std mode would default to
flags      -fno-pie        # direct calls, no PLT holding %ebx live: f2 can jump to f3
link-flags -no-pie
# The early inliner works callees first and weighs a callee's growth times
# its number of calls: 100 admits f2 (10 calls) into f1 and f0 (9) into
# benchfn, but not f1 once it holds f2's 100 calls.  Plain -O2 would go on to
# expand the whole tree into benchfn.
flags      --param=early-inlining-insns=100
