# dos-fpemu: 16-bit real-mode DOS, small memory model, unoptimised, floating
# point through the emulator library (emu87), which hands the work to a
# coprocessor it finds at start-up; with NO87 set it emulates in software.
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
flags      -fpi            # x87 code through the emulator's fix-ups and emu87
flags      -wx             # every warning, into build.log
link-flags option quiet
link-flags system dos
