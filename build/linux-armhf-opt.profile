# linux-armhf-opt: 32-bit ARM with hardware floating point (ARMv7-A,
# VFPv3-D16; Debian's g++ emits Thumb-2 code by default), optimised as the
# native build is (the same options apart from the target): Debian's cross
# compiler.  The program runs under qemu-arm (Debian package qemu-user) with
# the cross libraries' root, /usr/arm-linux-gnueabihf, as -L.
toolchain  gnu
compiler   arm-linux-gnueabihf-g++
packages   g++-arm-linux-gnueabihf
flags      -std=c++98      # a dialect that still has `register`
flags      -O2
