# native: the host's g++ for its default target (x86_64 here), optimised
# as programs are usually built.
toolchain  gnu
compiler   g++
packages   g++
flags      -std=c++98      # a dialect that still has `register`
flags      -O2
