# linux-aarch64-opt: 64-bit ARM (aarch64, ARMv8-A), optimised as the native
# build is (the same options apart from the target): Debian's cross
# compiler.  The program runs under qemu-aarch64 (Debian package qemu-user)
# with the cross libraries' root, /usr/aarch64-linux-gnu, as -L.
toolchain  gnu
compiler   aarch64-linux-gnu-g++
packages   g++-aarch64-linux-gnu
flags      -std=c++98      # a dialect that still has `register`
flags      -O2
