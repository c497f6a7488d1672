// The reader of the captured 8086 tests' MOO files: a small file made here,
// read whole, and every way of cutting or corrupting it refused with a
// reason, from memory and from a gzip file.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "moo.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Appends the value low byte first, the order in which the format stores its numbers: 0x12345 goes
// out as 45 23 01 00.
void put32(Bytes *b, uint32_t v) {
    for (int i = 0; i < 4; i++) b->push_back(uint8_t(v >> (8 * i)));
}
void put16(Bytes *b, uint16_t v) {
    b->push_back(uint8_t(v));
    b->push_back(uint8_t(v >> 8));
}
// The length field counts the payload alone, not the 8 bytes of type and length before it. Four
// characters of `type` are copied whatever its length, so a shorter name needs a trailing space,
// as in "RAM ".
Bytes chunk(const char *type, const Bytes &payload) {
    Bytes b(type, type + 4);
    put32(&b, uint32_t(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A state: the registers of `mask` (values 0x1000 + index), one RAM byte,
// a queue of two bytes.
Bytes state(uint16_t mask) {
    // The register list is packed: the mask, then one word for each set bit, lowest bit first. A
    // mask of 0x3FFF gives 2 + 28 bytes, a mask of one bit 2 + 2.
    Bytes regs;
    put16(&regs, mask);
    for (int i = 0; i < 14; i++)
        if (mask >> i & 1) put16(&regs, uint16_t(0x1000 + i));
    Bytes ram;
    put32(&ram, 1);
    put32(&ram, 0xFFFFF);
    ram.push_back(0x90);
    Bytes queue;
    put32(&queue, 2);
    queue.push_back(0x90);
    queue.push_back(0xF4);
    return cat({chunk("REGS", regs), chunk("RAM ", ram), chunk("QUEU", queue)});
}

// One test: a NOP with two bus cycles.
Bytes one_test() {
    Bytes name;
    put32(&name, 3);
    name.insert(name.end(), {'n', 'o', 'p'});
    Bytes bytes;
    put32(&bytes, 1);
    bytes.push_back(0x90);
    Bytes cycles;
    put32(&cycles, 2);
    // Each record is 15 bytes without padding: pins, address at offset 1, data word at 9, T-state
    // at 12, queue operation at 13. A byte added or dropped here shifts all the fields after it.
    for (int i = 0; i < 2; i++) {
        cycles.push_back(i == 0 ? 1 : 0);       // ALE on the first
        put32(&cycles, 0x12345);
        cycles.insert(cycles.end(), {2, 4, 0, 0});
        put16(&cycles, 0xBEEF);
        cycles.insert(cycles.end(), {6, uint8_t(1 + i), uint8_t(i == 0 ? 1 : 0), 0x90});
    }
    // The index stands bare at the start of the TEST payload, with no type or length of its own;
    // the chunks follow it.
    Bytes index;
    put32(&index, 0);
    return cat({index, chunk("NAME", name), chunk("BYTS", bytes), chunk("INIT", state(0x3FFF)),
                chunk("FINA", state(1 << MOO_IP)), chunk("CYCL", cycles)});
}

// `declared` goes into the header and `tests` is how many are written, so a caller can make the
// two disagree. The header chunk takes 8 + 12 = 20 bytes.
Bytes file_of(uint32_t declared, int tests) {
    Bytes header;
    put32(&header, 1);
    put32(&header, declared);
    header.insert(header.end(), {'8', '0', '8', '6'});
    Bytes b = chunk("MOO ", header);
    for (int i = 0; i < tests; i++) b = cat({b, chunk("TEST", one_test())});
    return b;
}

std::string scratch_path(const char *name) {
    const char *dir = std::getenv("ZANDREL_SCRATCH");
    std::string folder = dir ? std::string(dir) : std::string("moo-scratch");
    // Makes each parent in turn, "a" and then "a/b". Starting at 1 skips the leading slash of an
    // absolute path. The result of mkdir is ignored because the folder often exists already.
    for (size_t at = 1; at <= folder.size(); at++)
        if (at == folder.size() || folder[at] == '/') mkdir(folder.substr(0, at).c_str(), 0777);
    return folder + "/" + name;
}

// A failed ASSERT returns from this helper alone, and the calling test goes on. ASSERT also
// requires the helper to return void.
void write_gzip(const std::string &path, const Bytes &b) {
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, b.data(), unsigned(b.size())), int(b.size()));
    gzclose(f);
}

TEST(MooReader, ReadsEveryFieldOfAHandMadeFile) {
    Bytes b = file_of(2, 2);
    MooFile f;
    std::string error;
    ASSERT_TRUE(moo_parse(b.data(), b.size(), &f, &error)) << error;
    EXPECT_EQ(f.cpu, "8086");
    ASSERT_EQ(f.tests.size(), 2u);
    // The second test is the one examined, so the reader must have stepped over the first by
    // exactly its length.
    const MooTest &t = f.tests[1];
    EXPECT_EQ(t.name, "nop");
    EXPECT_EQ(t.bytes, Bytes{0x90});
    EXPECT_EQ(t.initial.regs[MOO_FLAGS], 0x1000 + MOO_FLAGS);
    EXPECT_EQ(t.final.reg_mask, 1 << MOO_IP);
    EXPECT_EQ(t.final.regs[MOO_IP], 0x1000 + MOO_IP);
    ASSERT_EQ(t.initial.ram.size(), 1u);
    EXPECT_EQ(t.initial.ram[0].first, 0xFFFFFu);
    EXPECT_EQ(t.initial.queue, (Bytes{0x90, 0xF4}));
    ASSERT_EQ(t.cycles.size(), 2u);
    EXPECT_EQ(t.cycles[0].pins, 1);
    EXPECT_EQ(t.cycles[0].address, 0x12345u);
    EXPECT_EQ(t.cycles[1].data, 0xBEEF);
    EXPECT_EQ(t.cycles[1].t_state, 2);
    EXPECT_EQ(t.cycles[0].queue_op, 1);
}

// Every cut of a good file, at every length but the whole, is refused:
// nothing is read past the end, and no test comes back half made.
TEST(MooReader, RefusesTheFileCutAnywhere) {
    Bytes b = file_of(1, 1);
    for (size_t n = 0; n < b.size(); n++) {
        MooFile f;
        std::string error;
        // The copy has exactly n bytes, so a read past the cut leaves the vector instead of
        // finding the rest of the good file. At n = 0 the data pointer may be null.
        Bytes cut(b.begin(), b.begin() + long(n));
        EXPECT_FALSE(moo_parse(cut.data(), cut.size(), &f, &error)) << "cut at " << n;
        EXPECT_FALSE(error.empty()) << "cut at " << n;
    }
}

TEST(MooReader, RefusesMalformedFiles) {
    struct Case {
        const char *what;
        Bytes bytes;
        const char *reason;
    };
    Bytes wrong_magic = file_of(1, 1);
    wrong_magic[0] = 'X';
    Bytes long_chunk = file_of(1, 1);
    // Offset 24 is the low byte of that length. The payload is 202 bytes (0xCA), so 0xFF claims
    // 255 where 202 remain.
    long_chunk[4 + 4 + 12 + 4] = 0xFF;   // the TEST chunk's length, beyond the file
    Bytes no_regs = file_of(1, 1);
    // The first match lies in INIT, which precedes FINA. Changing one letter keeps all the lengths
    // valid, so the missing registers are the sole defect.
    size_t at = std::string(no_regs.begin(), no_regs.end()).find("REGS");
    no_regs[at] = 'X';
    const Case cases[] = {
        {"not a MOO file", wrong_magic, "not a MOO file"},
        {"fewer tests than declared", file_of(3, 2), "declares 3 tests"},
        {"more tests than declared", file_of(1, 2), "declares 1 tests"},
        {"a chunk longer than the file", long_chunk, "runs past the end"},
        {"a state without registers", no_regs, "without REGS"},
    };
    for (const Case &c : cases) {
        MooFile f;
        std::string error;
        EXPECT_FALSE(moo_parse(c.bytes.data(), c.bytes.size(), &f, &error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
}

TEST(MooReader, LoadsGzipAndRefusesATruncatedOne) {
    Bytes b = file_of(1, 1);
    std::string whole = scratch_path("whole.MOO.gz");
    write_gzip(whole, b);
    MooFile f;
    std::string error;
    ASSERT_TRUE(moo_load(whole.c_str(), &f, &error)) << error;
    EXPECT_EQ(f.tests.size(), 1u);

    // The compressed file cut short: the gzip stream ends early.
    FILE *in = std::fopen(whole.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    Bytes z(4096);
    z.resize(std::fread(z.data(), 1, z.size(), in));
    std::fclose(in);
    std::string cut = scratch_path("cut.MOO.gz");
    FILE *out = std::fopen(cut.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // A gzip file ends with an 8-byte trailer, so dropping 12 bytes also removes the last 4 of the
    // compressed data.
    std::fwrite(z.data(), 1, z.size() - 12, out);
    std::fclose(out);
    EXPECT_FALSE(moo_load(cut.c_str(), &f, &error));
    EXPECT_NE(error.find("truncated"), std::string::npos) << error;

    EXPECT_FALSE(moo_load(scratch_path("missing.MOO.gz").c_str(), &f, &error));
    EXPECT_EQ(error, "cannot open");
}

} // namespace
