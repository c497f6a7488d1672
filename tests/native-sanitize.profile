# The native build under AddressSanitizer and UndefinedBehaviorSanitizer,
# for the tests' sanitizer configuration.
toolchain  gnu
compiler   g++
packages   g++
flags      -std=c++98
flags      -O1 -g
flags      -fsanitize=address,undefined -fno-sanitize-recover=all
flags      -fno-omit-frame-pointer
