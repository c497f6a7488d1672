# linux-i386-opt-tailcalls: as linux-i386-opt, but a call in tail position
# becomes a jump (the last call in f0, f1 and f2).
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
flags      -fno-inline
