# linux-armhf-opt-clang: as linux-armhf-opt, built by clang++ for the same
# target with Debian's cross libraries (those of g++-arm-linux-gnueabihf);
# run under qemu-arm.  For this target clang++ emits ARM-state code, where
# g++ emits Thumb-2: each compiler's own default.
toolchain  gnu
compiler   clang++
packages   clang g++-arm-linux-gnueabihf
flags      --target=arm-linux-gnueabihf
flags      -std=c++98      # a dialect that still has `register`
flags      -O2
