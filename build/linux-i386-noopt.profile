# linux-i386-noopt: 32-bit i386, unoptimised.  Every variable lives in the
# stack frame and every statement is translated on its own, in source order.
toolchain  gnu
compiler   clang++         # at -O0 it ignores `register`, which g++ -O0 honours
packages   clang g++-i686-linux-gnu libc6-i386 lib32stdc++6   # cross libraries; the loader
flags      --target=i686-linux-gnu
flags      -march=i686     # a CPU without SSE: double arithmetic on the x87
flags      -std=c++98      # a dialect that still has `register`
flags      -O0
