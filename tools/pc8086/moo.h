// A reader of MOO files: captured CPU tests, one TEST chunk per test, each
// with its name, instruction bytes, initial and final state and bus cycles.
//
// moo_parse checks every length against the bytes it has, so that a
// truncated or corrupt file is refused with a reason, never read past its
// end.  The parsed tests point into the caller's buffer.
#ifndef PC8086_MOO_H
#define PC8086_MOO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct MooState {
    uint16_t reg_mask = 0;     // bit i: register i present (ax bx cx dx cs ss ds es sp bp si di ip flags)
    uint16_t regs[14] = {};
    std::vector<std::pair<uint32_t, uint8_t>> ram;
    std::vector<uint8_t> queue;
};

struct MooCycle {
    uint8_t pins;              // bit 0 ALE
    uint32_t address;
    uint8_t segment, mem_status, io_status, bhe;
    uint16_t data;
    uint8_t bus_status, t_state, queue_op, queue_byte;
};

struct MooTest {
    std::string name;
    std::vector<uint8_t> bytes;
    MooState initial, final;
    std::vector<MooCycle> cycles;
};

struct MooFile {
    uint32_t declared_tests = 0;   // as the header says
    std::string cpu;
    std::vector<MooTest> tests;
};

// Register indices of MooState::regs.
enum { MOO_AX, MOO_BX, MOO_CX, MOO_DX, MOO_CS, MOO_SS, MOO_DS, MOO_ES, MOO_SP, MOO_BP, MOO_SI, MOO_DI, MOO_IP, MOO_FLAGS };

// Parses an uncompressed MOO image.  False with *error set on anything
// malformed: a chunk running past its parent, a missing header or state,
// a test count that disagrees with the header.
bool moo_parse(const uint8_t *data, size_t size, MooFile *out, std::string *error);

// Reads a MOO file, gzip-compressed or not.  False with *error set when the
// file cannot be read, its compression is broken or truncated, or
// moo_parse refuses it.
bool moo_load(const char *path, MooFile *out, std::string *error);

#endif
