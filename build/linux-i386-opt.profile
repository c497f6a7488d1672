# linux-i386-opt: 32-bit i386, optimised, with no expansion in line and no
# tail calls: f0, f1 and f2 each end with a call followed by a return.
toolchain  gnu
compiler   i686-linux-gnu-g++   # Debian's i686 cross compiler: it installs beside
                                # every other cross compiler, as multilib does not
packages   g++-i686-linux-gnu libc6-i386 lib32stdc++6   # the last two run it here
flags      -march=i686     # a CPU without SSE: double arithmetic on the x87
flags      -std=c++98      # a dialect that still has `register`
flags      -O2
flags      -fexcess-precision=fast   # x87 values stay extended between statements,
                                     # whatever a strict -std mode would default to
flags      -fno-pie        # direct calls, not through the PLT
link-flags -no-pie
flags      -fno-inline
flags      -fno-optimize-sibling-calls   # a last call stays a call, not a jump
