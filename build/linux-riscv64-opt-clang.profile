# linux-riscv64-opt-clang: as linux-riscv64-opt, built by clang++ for the same
# target with Debian's cross libraries (those of g++-riscv64-linux-gnu);
# run under qemu-riscv64.
toolchain  gnu
compiler   clang++
packages   clang g++-riscv64-linux-gnu
flags      --target=riscv64-linux-gnu
flags      -std=c++98      # a dialect that still has `register`
flags      -O2
