# linux-riscv64-opt: 64-bit RISC-V (RV64GC), optimised as the native build
# is (the same options apart from the target): Debian's cross compiler.
# The program runs under qemu-riscv64 (Debian package qemu-user) with the
# cross libraries' root, /usr/riscv64-linux-gnu, as -L.
toolchain  gnu
compiler   riscv64-linux-gnu-g++
packages   g++-riscv64-linux-gnu
flags      -std=c++98      # a dialect that still has `register`
flags      -O2
