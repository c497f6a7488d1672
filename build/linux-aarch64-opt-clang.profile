# linux-aarch64-opt-clang: as linux-aarch64-opt, built by clang++ for the same
# target with Debian's cross libraries (those of g++-aarch64-linux-gnu);
# run under qemu-aarch64.
toolchain  gnu
compiler   clang++
packages   clang g++-aarch64-linux-gnu
flags      --target=aarch64-linux-gnu
flags      -std=c++98      # a dialect that still has `register`
flags      -O2
