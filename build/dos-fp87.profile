# dos-fp87: 16-bit real-mode DOS, small memory model, unoptimised, floating
# point as inline coprocessor instructions: an 8087 or later is required.
# Open Watcom v2 (not a Debian package): see the README.
toolchain  watcom
compiler   wpp
linker     wlink
runs-on    dosbox
output     zandrel.exe
flags      -zq             # no banner
flags      -bt=dos         # DOS target (on a Linux host wpp targets Linux otherwise)
flags      -ms             # small model: one code and one data segment, near pointers
flags      -0              # 8086 instructions
flags      -od             # no optimisation
flags      -fpi87          # inline x87 instructions, no emulator
flags      -wx             # every warning, into build.log
link-flags option quiet
link-flags system dos
