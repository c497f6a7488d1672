// The MOO reader (see moo.h).
#include "moo.h"

#include <cstring>
#include <zlib.h>

namespace {

// A borrowed view of input bytes: p is the next unread byte and n counts those left. It owns
// nothing, so the underlying buffer must stay alive while parsing. Each nested chunk is parsed
// through its own Span, which keeps reads inside its container.
struct Span {
    const uint8_t *p;
    size_t n;
};

// Assembled byte by byte, so neither alignment nor host byte order matters: 34 12 00 00 gives
// 0x1234.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// The next chunk of *s: its four-letter type and its payload.
bool next_chunk(Span *s, char type[5], Span *payload, std::string *error) {
    if (s->n < 8) {
        *error = "truncated chunk header";
        return false;
    }
    // Copied before the length check so that the error can name the chunk.
    std::memcpy(type, s->p, 4);
    type[4] = 0;
    uint32_t len = le32(s->p + 4);
    // Subtracting from n cannot wrap after the size test above; with n = 20, a len of up to 12
    // passes.
    if (len > s->n - 8) {
        *error = std::string("chunk '") + type + "' runs past the end of its container";
        return false;
    }
    payload->p = s->p + 8;
    payload->n = len;
    // Steps over header and payload together, so a caller's loop ends when n reaches exactly zero;
    // one to seven stray bytes fail as a truncated header.
    s->p += 8 + len;
    s->n -= 8 + len;
    return true;
}

// Checks a payload made of a 32-bit count and then that many elements of elem bytes. After success
// the caller may index from s.p + 4 without more bounds checks; surplus bytes at the end are
// tolerated.
bool counted_bytes(Span s, size_t elem, uint32_t *count, std::string *error, const char *what) {
    if (s.n < 4) {
        *error = std::string(what) + ": no count";
        return false;
    }
    *count = le32(s.p);
    // The product needs 64 bits: a count of 0x33333334 times 5 would wrap to 4 in 32 bits and
    // pass.
    if (uint64_t(*count) * elem > s.n - 4) {
        *error = std::string(what) + ": count larger than its chunk";
        return false;
    }
    return true;
}

// Accepts its chunks in any order and skips unknown types. Only REGS is required; registers whose
// mask bit is clear keep the value they had in st.
bool parse_state(Span s, MooState *st, std::string *error) {
    bool have_regs = false;
    while (s.n) {
        char t[5];
        Span p;
        if (!next_chunk(&s, t, &p, error)) return false;
        if (!std::strcmp(t, "REGS")) {
            if (p.n < 2) { *error = "REGS: no mask"; return false; }
            st->reg_mask = le16(p.p);
            size_t at = 2;
            // Values are packed, with no gap for absent registers: mask 0x0005 puts regs[0] at
            // offset 2 and regs[2] at offset 4.
            for (int i = 0; i < 14; i++) {
                if (!(st->reg_mask >> i & 1)) continue;
                if (at + 2 > p.n) { *error = "REGS: fewer values than its mask says"; return false; }
                st->regs[i] = le16(p.p + at);
                at += 2;
            }
            if (st->reg_mask >> 14) { *error = "REGS: unknown register bits"; return false; }
            have_regs = true;
        } else if (!std::strcmp(t, "RAM ")) {
            uint32_t n;
            if (!counted_bytes(p, 5, &n, error, "RAM")) return false;
            st->ram.resize(n);
            for (uint32_t i = 0; i < n; i++) {
                const uint8_t *e = p.p + 4 + 5 * size_t(i);
                uint32_t a = le32(e);
                if (a > 0xFFFFF) { *error = "RAM: address beyond 1 MiB"; return false; }
                st->ram[i] = {a, e[4]};
            }
        } else if (!std::strcmp(t, "QUEU")) {
            uint32_t n;
            if (!counted_bytes(p, 1, &n, error, "QUEU")) return false;
            // Six bytes is the length of the 8086's prefetch queue.
            if (n > 6) { *error = "QUEU: more than 6 bytes"; return false; }
            st->queue.assign(p.p + 4, p.p + 4 + n);
        }
    }
    if (!have_regs) {
        *error = "state without REGS";
        return false;
    }
    return true;
}

bool parse_test(Span s, MooTest *t, std::string *error) {
    if (s.n < 4) {
        *error = "TEST chunk too short";
        return false;
    }
    // The first four bytes are skipped unread; the nested chunks start after them.
    s.p += 4;
    s.n -= 4;
    bool init = false, fina = false, cycl = false;
    while (s.n) {
        char ty[5];
        Span p;
        if (!next_chunk(&s, ty, &p, error)) return false;
        if (!std::strcmp(ty, "NAME")) {
            uint32_t n;
            if (!counted_bytes(p, 1, &n, error, "NAME")) return false;
            t->name.assign(reinterpret_cast<const char *>(p.p + 4), n);
        } else if (!std::strcmp(ty, "BYTS")) {
            uint32_t n;
            if (!counted_bytes(p, 1, &n, error, "BYTS")) return false;
            t->bytes.assign(p.p + 4, p.p + 4 + n);
        } else if (!std::strcmp(ty, "INIT")) {
            if (!parse_state(p, &t->initial, error)) return false;
            init = true;
        } else if (!std::strcmp(ty, "FINA")) {
            if (!parse_state(p, &t->final, error)) return false;
            fina = true;
        } else if (!std::strcmp(ty, "CYCL")) {
            uint32_t n;
            if (!counted_bytes(p, 15, &n, error, "CYCL")) return false;
            t->cycles.resize(n);
            for (uint32_t i = 0; i < n; i++) {
                // Records are 15 bytes with unaligned fields (address at 1, data at 9), hence
                // decoding by offset instead of overlaying a struct.
                const uint8_t *e = p.p + 4 + 15 * size_t(i);
                MooCycle &c = t->cycles[i];
                c.pins = e[0];
                c.address = le32(e + 1);
                c.segment = e[5];
                c.mem_status = e[6];
                c.io_status = e[7];
                c.bhe = e[8];
                c.data = le16(e + 9);
                c.bus_status = e[11];
                c.t_state = e[12];
                c.queue_op = e[13];
                c.queue_byte = e[14];
            }
            cycl = true;
        }
    }
    // NAME and BYTS may be absent; the error names the first missing chunk of the three required.
    if (!init || !fina || !cycl) {
        *error = "test '" + t->name + "' lacks its " + (!init ? "INIT" : !fina ? "FINA" : "CYCL") + " chunk";
        return false;
    }
    // The initial state must give all fourteen registers, while the final state may list just
    // some.
    if ((t->initial.reg_mask & 0x3FFF) != 0x3FFF) {
        *error = "test '" + t->name + "': initial state lacks registers";
        return false;
    }
    return true;
}

} // namespace

// On failure out may hold the tests parsed so far, the last one incomplete, so its contents count
// only when this returns true.
bool moo_parse(const uint8_t *data, size_t size, MooFile *out, std::string *error) {
    Span s{data, size};
    char t[5];
    Span p;
    out->tests.clear();
    if (size < 8 || std::memcmp(data, "MOO ", 4) != 0) {
        *error = "not a MOO file (no 'MOO ' header)";
        return false;
    }
    // The file header is itself a chunk, so it is read again here from the start.
    if (!next_chunk(&s, t, &p, error)) return false;
    if (p.n < 8) {
        *error = "MOO header too short";
        return false;
    }
    // The count sits at offset 4 of the payload and the CPU name fills the rest, empty when the
    // payload is exactly 8 bytes.
    out->declared_tests = le32(p.p + 4);
    out->cpu.assign(reinterpret_cast<const char *>(p.p + 8), p.n - 8);
    while (s.n) {
        if (!next_chunk(&s, t, &p, error)) return false;
        if (std::strcmp(t, "TEST") != 0) continue;
        out->tests.emplace_back();
        // Parsed in place in the vector; the new test is already counted, so size() - 1 is its
        // zero-based index.
        if (!parse_test(p, &out->tests.back(), error)) {
            *error = "test " + std::to_string(out->tests.size() - 1) + ": " + *error;
            return false;
        }
    }
    // Catches a file cut exactly between two chunks, which the chunk walk alone would accept.
    if (out->tests.size() != out->declared_tests) {
        *error = "the header declares " + std::to_string(out->declared_tests) + " tests, the file holds " +
                 std::to_string(out->tests.size());
        return false;
    }
    return true;
}

// Reads the whole file into memory, then parses it. zlib passes uncompressed input through
// unchanged, so plain files work too.
bool moo_load(const char *path, MooFile *out, std::string *error) {
    gzFile f = gzopen(path, "rb");
    if (!f) {
        *error = "cannot open";
        return false;
    }
    std::vector<uint8_t> buf;
    uint8_t chunk[1 << 16];
    for (;;) {
        int n = gzread(f, chunk, sizeof chunk);
        // A read error and the end of data both leave the loop; gzerror below tells them apart.
        if (n < 0) break;
        if (n == 0) break;
        buf.insert(buf.end(), chunk, chunk + n);
        if (buf.size() > (size_t(1) << 30)) {
            gzclose(f);
            *error = "larger than 1 GiB uncompressed";
            return false;
        }
    }
    int err = 0;
    const char *msg = gzerror(f, &err);
    if (err != Z_OK && err != Z_STREAM_END) {
        // Copied before gzclose, because the message text belongs to the gzFile.
        std::string m = msg ? msg : "read error";
        gzclose(f);
        *error = "broken or truncated compression (" + m + ")";
        return false;
    }
    gzclose(f);
    return moo_parse(buf.data(), buf.size(), out, error);
}
