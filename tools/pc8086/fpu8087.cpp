/* The 8087: its registers and instructions, computed in the host's 80-bit
 * extended format (the 8087's own: 64-bit significand, 15-bit exponent),
 * and its timing.  The 8087 starts an instruction when the CPU hands it
 * the ESC and stays busy for that instruction's clocks while the CPU goes
 * on; a WAIT holds the CPU until the 8087's BUSY (the CPU's TEST pin)
 * drops.  Operands wider than the word the CPU reads for it are moved by
 * the 8087 itself, taking the bus through RQ/GT.
 */
#include <fenv.h>
#include <math.h>
#include <string.h>

#include "pc.h"

/* ---- Timing --------------------------------------------------------------
 * Execution clocks from the instruction set table of Intel's 8087 data
 * sheet ("8087 Math Coprocessor", order number 205835): the typical value
 * where the sheet gives a range, which follows it here.  Memory forms
 * exclude the CPU's effective address calculation, which the CPU model
 * times as part of the ESC instruction.  The 8087 runs on the CPU's clock.
 */
struct FpuTiming {
    const char *name;
    // fpu_clocks reads only `typical`; `low` and `high` record the range it was taken from.
    int typical, low, high;
};

// These names index `timing` by position, so a name and its row must be added, moved or removed
// together. T_COUNT stays last because it sizes the table, and a row left out in the middle would
// silently shift the clocks of every later instruction.
enum {
    T_ADD_REG, T_ADD_M32, T_ADD_M64, T_ADD_I16, T_ADD_I32,
    T_MUL_REG, T_MUL_M32, T_MUL_M64, T_MUL_I16, T_MUL_I32,
    T_DIV_REG, T_DIV_M32, T_DIV_M64, T_DIV_I16, T_DIV_I32,
    T_COM_REG, T_COM_M32, T_COM_M64, T_COM_I16, T_COM_I32,
    T_COMP_REG, T_COMP_M32, T_COMP_M64, T_COMP_I16, T_COMP_I32, T_COMPP,
    T_LD_REG, T_LD_M32, T_LD_M64, T_LD_M80, T_ILD_16, T_ILD_32, T_ILD_64, T_BLD,
    T_ST_REG, T_ST_M32, T_ST_M64, T_STP_REG, T_STP_M32, T_STP_M64, T_STP_M80,
    T_IST_16, T_IST_32, T_ISTP_16, T_ISTP_32, T_ISTP_64, T_BSTP,
    T_XCH, T_CHS, T_ABS, T_TST, T_XAM,
    T_LDZ, T_LD1, T_LDPI, T_LDL2T, T_LDL2E, T_LDLG2, T_LDLN2,
    T_SQRT, T_SCALE, T_PREM, T_RNDINT, T_XTRACT,
    T_2XM1, T_YL2X, T_YL2XP1, T_PTAN, T_PATAN,
    T_INIT, T_CLEX, T_STCW, T_LDCW, T_STSW, T_STENV, T_LDENV, T_SAVE, T_RSTOR,
    T_INCSTP, T_DECSTP, T_FREE, T_NOP, T_ENI, T_DISI,
    T_COUNT
};

static const FpuTiming timing[T_COUNT] = {
    {"FADD/FSUB ST,ST(i)", 85, 70, 100},
    {"FADD/FSUB short real", 105, 90, 120},
    {"FADD/FSUB long real", 110, 95, 125},
    {"FIADD/FISUB word integer", 120, 102, 137},
    {"FIADD/FISUB short integer", 125, 108, 143},
    {"FMUL ST,ST(i)", 138, 130, 145},
    {"FMUL short real", 118, 110, 125},
    {"FMUL long real", 161, 154, 168},
    {"FIMUL word integer", 130, 124, 138},
    {"FIMUL short integer", 136, 130, 144},
    {"FDIV ST,ST(i)", 198, 193, 203},
    {"FDIV short real", 220, 215, 225},
    {"FDIV long real", 225, 220, 230},
    {"FIDIV word integer", 230, 224, 238},
    {"FIDIV short integer", 236, 230, 243},
    {"FCOM ST(i)", 45, 40, 50},
    {"FCOM short real", 65, 60, 70},
    {"FCOM long real", 70, 65, 75},
    {"FICOM word integer", 80, 72, 86},
    {"FICOM short integer", 85, 78, 91},
    {"FCOMP ST(i)", 47, 42, 52},
    {"FCOMP short real", 68, 63, 73},
    {"FCOMP long real", 72, 67, 77},
    {"FICOMP word integer", 82, 74, 88},
    {"FICOMP short integer", 87, 80, 93},
    {"FCOMPP", 50, 45, 55},
    {"FLD ST(i)", 20, 17, 22},
    {"FLD short real", 43, 38, 56},
    {"FLD long real", 46, 40, 60},
    {"FLD temporary real", 57, 53, 65},
    {"FILD word integer", 50, 46, 54},
    {"FILD short integer", 56, 52, 60},
    {"FILD long integer", 64, 60, 68},
    {"FBLD", 300, 290, 310},
    {"FST ST(i)", 18, 15, 22},
    {"FST short real", 87, 84, 90},
    {"FST long real", 100, 96, 104},
    {"FSTP ST(i)", 20, 17, 24},
    {"FSTP short real", 89, 86, 92},
    {"FSTP long real", 102, 98, 106},
    {"FSTP temporary real", 55, 52, 58},
    {"FIST word integer", 85, 80, 90},
    {"FIST short integer", 87, 82, 92},
    {"FISTP word integer", 87, 82, 92},
    {"FISTP short integer", 89, 84, 94},
    {"FISTP long integer", 100, 94, 105},
    {"FBSTP", 530, 520, 540},
    {"FXCH", 12, 10, 15},
    {"FCHS", 15, 10, 17},
    {"FABS", 14, 10, 17},
    {"FTST", 42, 38, 48},
    {"FXAM", 17, 12, 23},
    {"FLDZ", 14, 11, 17},
    {"FLD1", 18, 15, 21},
    {"FLDPI", 19, 16, 22},
    {"FLDL2T", 19, 16, 22},
    {"FLDL2E", 18, 15, 21},
    {"FLDLG2", 21, 18, 24},
    {"FLDLN2", 20, 17, 23},
    {"FSQRT", 183, 180, 186},
    {"FSCALE", 35, 32, 38},
    {"FPREM", 125, 15, 190},
    {"FRNDINT", 45, 16, 50},
    {"FXTRACT", 50, 27, 55},
    {"F2XM1", 500, 310, 630},
    {"FYL2X", 950, 900, 1100},
    {"FYL2XP1", 850, 700, 1000},
    {"FPTAN", 450, 30, 540},
    {"FPATAN", 650, 250, 800},
    {"FINIT", 5, 2, 8},
    {"FCLEX", 5, 2, 8},
    {"FSTCW", 15, 12, 18},
    {"FLDCW", 10, 7, 14},
    {"FSTSW", 15, 12, 18},
    {"FSTENV", 45, 40, 50},
    {"FLDENV", 40, 35, 45},
    {"FSAVE", 202, 197, 207},
    {"FRSTOR", 202, 197, 207},
    {"FINCSTP", 9, 6, 12},
    {"FDECSTP", 9, 6, 12},
    {"FFREE", 11, 9, 16},
    {"FNOP", 13, 10, 16},
    {"FENI", 5, 2, 8},
    {"FDISI", 5, 2, 8},
};

/* The arithmetic group of D8/DA/DC/DE by its reg field: the table row of
 * its register form and of its memory forms (short real, word integer,
 * long real, short integer). */
static int arith_class(int reg, int operand)
{
    // Rows follow the reg field: add, multiply, compare, compare and pop, subtract, reversed
    // subtract, divide, reversed divide. Columns are 0 register, 1 short real, 2 long real, 3 word
    // integer, 4 short integer. Both subtractions share the add rows, and both divisions share the
    // divide rows.
    static const int rows[8][5] = {
        {T_ADD_REG, T_ADD_M32, T_ADD_M64, T_ADD_I16, T_ADD_I32},
        {T_MUL_REG, T_MUL_M32, T_MUL_M64, T_MUL_I16, T_MUL_I32},
        {T_COM_REG, T_COM_M32, T_COM_M64, T_COM_I16, T_COM_I32},
        {T_COMP_REG, T_COMP_M32, T_COMP_M64, T_COMP_I16, T_COMP_I32},
        {T_ADD_REG, T_ADD_M32, T_ADD_M64, T_ADD_I16, T_ADD_I32},
        {T_ADD_REG, T_ADD_M32, T_ADD_M64, T_ADD_I16, T_ADD_I32},
        {T_DIV_REG, T_DIV_M32, T_DIV_M64, T_DIV_I16, T_DIV_I32},
        {T_DIV_REG, T_DIV_M32, T_DIV_M64, T_DIV_I16, T_DIV_I32},
    };
    return rows[reg][operand];
}

/* The table row of an instruction, -1 where the 8087 has none. */
static int timing_class(uint8_t opcode, uint8_t modrm, bool has_mem)
{
    // The two fields select everything below: for DE C1, reg is 0 and low is 1, which gives the
    // register add. In register forms of the arithmetic group `low` is only the stack index and
    // does not affect the time.
    int reg = (modrm >> 3) & 7, low = modrm & 7;
    switch (opcode) {
    case 0xD8: return arith_class(reg, has_mem ? 1 : 0);
    case 0xDA: return has_mem ? arith_class(reg, 4) : -1;
    case 0xDC: return arith_class(reg, has_mem ? 2 : 0);
    case 0xDE:
        if (has_mem)
            return arith_class(reg, 3);
        // With reg 3, only DE D9 exists as a register form: it compares ST with ST(1) and pops
        // both, so it has a row of its own.
        if (reg == 3)
            return modrm == 0xD9 ? T_COMPP : -1;
        return arith_class(reg, 0);
    case 0xD9:
        if (has_mem) {
            // Each local `rows` table is indexed by the reg field, or by the low three bits for
            // the register forms of D9 and DB. An entry of -1 makes fpu_esc stop the model before
            // it changes any 8087 state.
            static const int rows[8] = {T_LD_M32, -1, T_ST_M32, T_STP_M32, T_LDENV, T_LDCW, T_STENV, T_STCW};
            return rows[reg];
        }
        switch (reg) {
        case 0: return T_LD_REG;
        case 1: return T_XCH;
        case 2: return low == 0 ? T_NOP : -1;
        case 4: {
            static const int rows[8] = {T_CHS, T_ABS, -1, -1, T_TST, T_XAM, -1, -1};
            return rows[low];
        }
        case 5: {
            static const int rows[8] = {T_LD1, T_LDL2T, T_LDL2E, T_LDPI, T_LDLG2, T_LDLN2, T_LDZ, -1};
            return rows[low];
        }
        case 6: {
            static const int rows[8] = {T_2XM1, T_YL2X, T_PTAN, T_PATAN, T_XTRACT, -1, T_DECSTP, T_INCSTP};
            return rows[low];
        }
        case 7: {
            static const int rows[8] = {T_PREM, T_YL2XP1, T_SQRT, -1, T_RNDINT, T_SCALE, -1, -1};
            return rows[low];
        }
        }
        return -1;
    case 0xDB:
        if (has_mem) {
            static const int rows[8] = {T_ILD_32, -1, T_IST_32, T_ISTP_32, -1, T_LD_M80, -1, T_STP_M80};
            return rows[reg];
        }
        // DB E0 to E3 are the only register forms of DB accepted; the bound on `low` also keeps
        // the index within the four entries.
        if (reg == 4 && low <= 3) {
            static const int rows[4] = {T_ENI, T_DISI, T_CLEX, T_INIT};
            return rows[low];
        }
        return -1;
    case 0xDD:
        if (has_mem) {
            static const int rows[8] = {T_LD_M64, -1, T_ST_M64, T_STP_M64, T_RSTOR, -1, T_SAVE, T_STSW};
            return rows[reg];
        }
        if (reg == 0) return T_FREE;
        if (reg == 2) return T_ST_REG;
        if (reg == 3) return T_STP_REG;
        return -1;
    case 0xDF:
        if (has_mem) {
            static const int rows[8] = {T_ILD_16, -1, T_IST_16, T_ISTP_16, T_BLD, T_ILD_64, T_BSTP, T_ISTP_64};
            return rows[reg];
        }
        return -1;
    }
    return -1;
}

// Gives the typical clocks, or -1 for an encoding without a row. The -1 must be tested before the
// result is used as a duration, as fpu_esc does before it converts it to unsigned.
int fpu_clocks(uint8_t opcode, uint8_t modrm, bool has_mem)
{
    int row = timing_class(opcode, modrm, has_mem);
    return row < 0 ? -1 : timing[row].typical;
}

/* ---- Registers -------------------------------------------------------- */
#define F (pc.fpu)
// The values are the two-bit codes of the tag word: tag_word packs them and load_env unpacks them
// without translation, so they cannot be renumbered.
enum { TAG_VALID = 0, TAG_ZERO = 1, TAG_SPECIAL = 2, TAG_EMPTY = 3 };
// The flags sit at their positions in the status word. SW_CC is the four condition codes together
// (100h + 200h + 400h + 4000h), used to clear them before a new result is set.
enum { SW_IE = 1, SW_DE = 2, SW_ZE = 4, SW_OE = 8, SW_UE = 16, SW_PE = 32, SW_SF = 64,
       SW_C0 = 0x100, SW_C1 = 0x200, SW_C2 = 0x400, SW_C3 = 0x4000, SW_CC = 0x4700 };

// Clears the timing state along with the registers, so the 8087 is idle afterwards. Within an
// instruction, use initialise instead, which keeps the busy time.
void fpu_reset(void)
{
    memset(&F, 0, sizeof F);
    // The rounding field (bits 10 and 11) is 0 here, so host_rounding selects round to nearest.
    // Bit 80h, which FDISI sets and FENI clears, starts set.
    F.control = 0x03FF;
    for (int i = 0; i < 8; i++)
        F.tag[i] = TAG_EMPTY;
}

// Maps a stack index to a physical register, wrapping at 8: with top 6, ST(3) is register (6 + 3)
// & 7 = 1. Tags and values are stored by physical number, so they stay put when top moves.
static int phys(int i) { return (F.top + i) & 7; }

// Never returns TAG_EMPTY: emptiness is a property of the stack and cannot be told from the value.
// Infinities and NaNs are special.
static uint8_t tag_of(long double v)
{
    if (v == 0)
        return TAG_ZERO;
    return isfinite(v) ? TAG_VALID : TAG_SPECIAL;
}

// A quiet NaN with the sign set, which then propagates through the host's arithmetic like any
// other NaN.
static long double indefinite(void)
{
    return -nanl("");
}

/* ST(i), or the indefinite value with an invalid-operation flag where the
 * register is empty (stack underflow). */
static long double st(int i)
{
    int p = phys(i);
    // The flags are only recorded here; execution goes on with the substitute value. Code that
    // must see a register's raw content, such as examine and the FSAVE copy, reads F.st directly
    // to avoid raising them.
    if (F.tag[p] == TAG_EMPTY) {
        F.status |= SW_IE | SW_SF;
        return indefinite();
    }
    return F.st[p];
}

static void set_st(int i, long double v)
{
    // The tag is recomputed from the value on each write, so writing to an empty register makes it
    // occupied.
    int p = phys(i);
    F.st[p] = v;
    F.tag[p] = tag_of(v);
}

static void push(long double v)
{
    // The stack grows downwards and wraps: from top 0 the new top is 7. An operand named relative
    // to the old top must therefore be read before calling push.
    F.top = (F.top - 1) & 7;
    // On overflow the occupied register is overwritten with the indefinite value, not kept. C1 is
    // set as well, which distinguishes overflow from the underflow that st reports.
    if (F.tag[F.top] != TAG_EMPTY) {
        F.status |= SW_IE | SW_SF | SW_C1;
        v = indefinite();
    }
    set_st(0, v);
}

static void pop(void)
{
    // Only the tag changes; the old value stays in F.st. For that reason emptiness must be judged
    // by the tag, never by the value.
    F.tag[F.top] = TAG_EMPTY;
    F.top = (F.top + 1) & 7;
}

/* The host rounds as the control word's RC says; the precision control is
 * not modelled (every result is rounded to 64 bits of significand). */
static void host_rounding(void)
{
    // Indexed by RC: 0 nearest, 1 down, 2 up, 3 towards zero. A control word of 0FFFh gives (0FFFh
    // >> 10) & 3 = 3, truncation.
    static const int modes[4] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
    fesetround(modes[(F.control >> 10) & 3]);
}

/* ---- Memory operands -------------------------------------------------- */
static long double read_real(uint32_t ea, int bytes)
{
    // The bytes are gathered through pc_rb and then copied into a host variable, which avoids
    // unaligned access. This relies on a little-endian host whose float, double and long double
    // have the 8087's memory formats.
    uint8_t b[16];
    memset(b, 0, sizeof b);
    for (int i = 0; i < bytes; i++)
        b[i] = pc_rb(ea + i);
    if (bytes == 4) {
        float f;
        memcpy(&f, b, 4);
        return f;
    }
    if (bytes == 8) {
        double d;
        memcpy(&d, b, 8);
        return d;
    }
    // Only 10 bytes carry the 80-bit value; a long double may occupy more on the host because of
    // padding.
    long double x;
    memcpy(&x, b, 10);
    return x;
}

static void write_real(uint32_t ea, int bytes, long double v)
{
    uint8_t b[16];
    memset(b, 0, sizeof b);
    if (bytes == 4) {
        // The narrowing conversion rounds in the mode host_rounding has set, so a store obeys the
        // program's RC.
        float f = (float)v;
        memcpy(b, &f, 4);
    } else if (bytes == 8) {
        double d = (double)v;
        memcpy(b, &d, 8);
    } else {
        memcpy(b, &v, 10);
    }
    for (int i = 0; i < bytes; i++)
        pc_wb(ea + i, b[i]);
}

static long double read_int(uint32_t ea, int bytes)
{
    uint64_t u = 0;
    for (int i = 0; i < bytes; i++)
        u |= (uint64_t)pc_rb(ea + i) << (8 * i);
    // Sign extension to 64 bits: the word FFFEh has bit 15 set, gets all the bits above it set,
    // and becomes -2. Eight-byte operands are excluded because they are already full width and a
    // shift by 64 would be undefined.
    if (bytes < 8 && (u >> (8 * bytes - 1)) & 1)
        u |= ~(uint64_t)0 << (8 * bytes);
    // The 64-bit significand holds every 64-bit integer exactly, so a load never rounds.
    return (long double)(int64_t)u;
}

static void write_int(uint32_t ea, int bytes, long double v)
{
    // rintl follows the host rounding mode, so RC decides how the fraction is dropped. The range
    // is checked after rounding: 32767.5 rounded to nearest is 32768, which no longer fits a word.
    long double r = rintl(v);
    long double limit = ldexpl(1.0L, 8 * bytes - 1);
    uint64_t u;
    // Written as a negated test so that a NaN, for which both comparisons are false, also lands
    // here. The value stored is then the most negative integer, 8000h for a word, with the invalid
    // flag set.
    if (!(r >= -limit && r < limit)) {
        F.status |= SW_IE;
        u = (uint64_t)1 << (8 * bytes - 1);
    } else {
        u = (uint64_t)(int64_t)r;
    }
    for (int i = 0; i < bytes; i++)
        pc_wb(ea + i, (uint8_t)(u >> (8 * i)));
}

/* ---- Instructions ----------------------------------------------------- */
static void compare(long double a, long double b)
{
    // All four condition codes are rewritten, so C1 ends clear. The stack flags that st may have
    // raised while fetching the operands lie outside SW_CC and survive.
    F.status &= ~SW_CC;
    // NaNs come first because they compare false with everything and would otherwise look like
    // "greater", which is the result with no condition code set.
    if (isnan(a) || isnan(b)) {
        F.status |= SW_C0 | SW_C2 | SW_C3 | SW_IE;
    } else if (a < b) {
        F.status |= SW_C0;
    } else if (a == b) {
        F.status |= SW_C3;
    }
}

/* a op b for the arithmetic group's reg field (compares handled apart). */
static long double arith(int reg, long double a, long double b)
{
    // Here `a` is the destination operand and `b` the source. Fields 5 and 7 are the reversed
    // forms: with a = 2 and b = 10, field 4 gives -8 and field 5 gives 8.
    switch (reg) {
    case 0: return a + b;
    case 1: return a * b;
    case 4: return a - b;
    case 5: return b - a;
    case 6:
        // The flag is recorded and the division still goes through the host, so a nonzero finite
        // dividend gives a signed infinity. A NaN dividend just propagates without the flag.
        if (b == 0 && !isnan(a))
            F.status |= SW_ZE;
        return a / b;
    default:
        if (a == 0 && !isnan(b))
            F.status |= SW_ZE;
        return b / a;
    }
}

static void examine(void)
{
    // Reads the register directly, since st(0) would raise underflow flags on an empty register,
    // and FXAM has to report that case as a class of its own.
    int p = phys(0);
    long double v = F.st[p];
    F.status &= ~SW_CC;
    if (signbit(v) && F.tag[p] != TAG_EMPTY)
        F.status |= SW_C1;
    // Empty must be tested before the value, because a popped register still holds its old number.
    // For example -2.0 in an occupied register gives C1 (sign) and C2 (normal).
    if (F.tag[p] == TAG_EMPTY)
        F.status |= SW_C3 | SW_C0;
    else if (isnan(v))
        F.status |= SW_C0;
    else if (isinf(v))
        F.status |= SW_C2 | SW_C0;
    else if (v == 0)
        F.status |= SW_C3;
    else if (fpclassify(v) == FP_SUBNORMAL)
        F.status |= SW_C3 | SW_C2;
    else
        F.status |= SW_C2;
}

static uint16_t tag_word(void)
{
    // Register i takes bits 2i and 2i+1, by physical number and not relative to top. Eight empty
    // registers give FFFFh.
    uint16_t w = 0;
    for (int i = 0; i < 8; i++)
        w |= (uint16_t)(F.tag[i] << (2 * i));
    return w;
}

static uint16_t status_word(void)
{
    // Top is kept in F.top and merged into bits 11 to 13 only here, so a status word shown to the
    // program must come from this function, not from F.status.
    return (uint16_t)((F.status & ~0x3800) | (F.top << 11));
}

static void store_env(uint32_t ea)
{
    // The environment is 14 bytes: control, status and tag words, then four words written as zero
    // in place of the instruction and operand pointers.
    pc_ww(ea, F.control);
    pc_ww(ea + 2, status_word());
    pc_ww(ea + 4, tag_word());
    for (int i = 6; i < 14; i += 2)
        pc_ww(ea + i, 0);
}

static void load_env(uint32_t ea)
{
    F.control = pc_rw(ea);
    uint16_t s = pc_rw(ea + 2), t = pc_rw(ea + 4);
    // The reverse of status_word: the top bits are removed from F.status and kept in F.top. A
    // stored word of 2800h gives top 5. The last four words of the environment are ignored.
    F.status = s & ~0x3800;
    F.top = (s >> 11) & 7;
    for (int i = 0; i < 8; i++)
        F.tag[i] = (t >> (2 * i)) & 3;
}

static const char *unknown(uint8_t opcode, uint8_t modrm)
{
    // CS:IP is the ESC instruction's own address, since `ip` stays at the instruction being
    // executed. The callers ignore the null result.
    pc_stop(PC_FPU_UNKNOWN, "8087 instruction %02X %02X not provided by the model at %04X:%04X",
            opcode, modrm, pc.cpu.cs, pc.cpu.ip);
    return 0;
}

/* Operand bytes of a memory form (the 8087 moves all but the first word);
 * 0 where it has none, negative for a store. */
static int operand_bytes(uint8_t opcode, int reg)
{
    // FRSTOR and FSAVE move 94 bytes: the 14-byte environment and eight 10-byte registers. These
    // sizes only drive the bus timing in fpu_esc; the sizes used for the data itself are in
    // load_or_store and execute_memory and must agree with them.
    static const int sizes[8][8] = {
        /* D8 */ {4, 4, 4, 4, 4, 4, 4, 4},
        /* D9 */ {4, 0, -4, -4, 14, 2, -14, -2},
        /* DA */ {4, 4, 4, 4, 4, 4, 4, 4},
        /* DB */ {4, 0, -4, -4, 0, 10, 0, -10},
        /* DC */ {8, 8, 8, 8, 8, 8, 8, 8},
        /* DD */ {8, 0, -8, -8, 94, 0, -94, -2},
        /* DE */ {2, 2, 2, 2, 2, 2, 2, 2},
        /* DF */ {2, 0, -2, -2, 10, 8, -10, -8},
    };
    return sizes[opcode - 0xD8][reg];
}

/* FINIT (and FSAVE's end): the registers as at reset; the instruction
 * itself keeps its time. */
static void initialise(void)
{
    // fpu_esc has already set the end of the current instruction when this runs, and fpu_reset
    // would wipe it, making the 8087 look idle at once.
    uint64_t busy = F.busy_until;
    fpu_reset();
    F.busy_until = busy;
}

/* The loads and stores of D9, DB, DD and DF (FLD, FST, FSTP, FILD, FIST,
 * FISTP of every size); false for their other forms. */
static bool load_or_store(uint8_t opcode, int reg, uint32_t ea)
{
    static const int sizes[4] = {4, 4, 8, 2};          /* D9 DB DD DF, reg 0 to 3 */
    // Maps D9, DB, DD, DF to 0..3. It is meaningful for odd opcodes only, which execute_memory
    // checks before calling.
    int group = (opcode - 0xD9) / 2, bytes;
    bool integer = opcode == 0xDB || opcode == 0xDF;
    if (reg == 0 || reg == 2 || reg == 3)
        bytes = sizes[group];
    else if ((reg == 5 || reg == 7) && integer)         /* DB: 80-bit real; DF: 64-bit integer */
        bytes = opcode == 0xDB ? 10 : 8, integer = opcode == 0xDF;
    else
        return false;
    // Fields 0 and 5 load and the others store. DB /5 has had `integer` turned off above, so it
    // takes the 80-bit real path.
    if (reg == 0 || reg == 5) {
        push(integer ? read_int(ea, bytes) : read_real(ea, bytes));
        return true;
    }
    if (integer)
        write_int(ea, bytes, st(0));
    else
        write_real(ea, bytes, st(0));
    // Fields 3 and 7 pop after the store; field 2 (FST, FIST) leaves the stack alone. The value
    // has to be written first because pop marks its register empty.
    if (reg != 2)
        pop();
    return true;
}

static void execute_memory(uint8_t opcode, uint8_t modrm, uint32_t ea)
{
    int reg = (modrm >> 3) & 7;
    // Odd opcodes are tried as plain loads and stores first. What is left for the switch is the
    // control and environment forms of D9 and DD.
    if ((opcode & 1) && load_or_store(opcode, reg, ea))
        return;
    static const int arith_bytes[4] = {4, 4, 8, 2};   /* D8 DA DC DE */
    switch (opcode) {
    case 0xD8: case 0xDA: case 0xDC: case 0xDE: {
        // (opcode - D8h) / 2 numbers the even opcodes 0..3, so DC gives 2 and an 8-byte operand.
        int bytes = arith_bytes[(opcode - 0xD8) / 2];
        bool integer = opcode == 0xDA || opcode == 0xDE;
        long double m = integer ? read_int(ea, bytes) : read_real(ea, bytes);
        if (reg == 2 || reg == 3) {
            compare(st(0), m);
            if (reg == 3)
                pop();
        } else {
            set_st(0, arith(reg, st(0), m));
        }
        return;
    }
    case 0xD9:
        switch (reg) {
        case 4: load_env(ea); return;
        case 5: F.control = pc_rw(ea); return;
        case 6: store_env(ea); return;
        case 7: pc_ww(ea, F.control); return;
        }
        break;
    case 0xDD:
        switch (reg) {
        case 4:
            // The environment comes first because phys depends on the top it restores: the images
            // are in stack order, ST(0) first. The registers are written directly, so the tags
            // remain those of the loaded tag word.
            load_env(ea);
            for (int i = 0; i < 8; i++)
                F.st[phys(i)] = read_real(ea + 14 + 10 * i, 10);
            return;
        case 6:
            // Everything is written out before initialise clears the registers and top. Raw values
            // are stored even for empty registers, whose state is carried by the tag word.
            store_env(ea);
            for (int i = 0; i < 8; i++)
                write_real(ea + 14 + 10 * i, 10, F.st[phys(i)]);
            initialise();
            return;
        case 7: pc_ww(ea, status_word()); return;
        }
        break;
    }
    unknown(opcode, modrm);
}

static void execute_register(uint8_t opcode, uint8_t modrm)
{
    int reg = (modrm >> 3) & 7, i = modrm & 7;
    long double a;
    switch (opcode) {
    case 0xD8:
        if (reg == 2 || reg == 3) {
            compare(st(0), st(i));
            if (reg == 3)
                pop();
        } else {
            set_st(0, arith(reg, st(0), st(i)));
        }
        return;
    case 0xDC: case 0xDE:
        if (reg == 2 || reg == 3) {
            /* DC D0+i, D8+i: FCOM, FCOMP ST(i); DE D9: FCOMPP. */
            if (opcode == 0xDE && modrm != 0xD9)
                break;
            // DC D8+i pops once and FCOMPP pops twice. The pops come after the comparison, as both
            // operands are addressed relative to the old top.
            compare(st(0), st(i));
            if (opcode == 0xDE || reg == 3)
                pop();
            if (opcode == 0xDE)
                pop();
            return;
        }
        /* ST(i) = ST(i) op ST: the reg fields 4..7 of these forms name the
         * reversed operations of the D8 forms (DC E0+i is FSUBR ST(i),ST). */
        set_st(i, arith(reg < 4 ? reg : reg ^ 1, st(i), st(0)));
        if (opcode == 0xDE)
            pop();
        return;
    case 0xD9:
        switch (reg) {
        // The operand is read before push moves top: FLD ST(0) duplicates the top of the stack.
        case 0: a = st(i); push(a); return;
        case 1: a = st(0); set_st(0, st(i)); set_st(i, a); return;
        case 2: if (i == 0) return; break;
        case 4:
            switch (i) {
            case 0: set_st(0, -st(0)); return;
            case 1: set_st(0, fabsl(st(0))); return;
            case 4: compare(st(0), 0.0L); return;
            case 5: examine(); return;
            }
            break;
        case 5: {
            // In the order of the encodings D9 E8 to EE: 1, log2 10, log2 e, pi, log10 2, ln 2 and
            // 0, matching the row order in timing_class.
            static const long double constants[7] = {
                1.0L, 3.321928094887362347870319429489390175864831393L,
                1.442695040888963407359924681001892137426645954L,
                3.141592653589793238462643383279502884197169399L,
                0.301029995663981195213738894724493026768189881L,
                0.693147180559945309417232121458176568075500134L, 0.0L};
            if (i < 7) {
                push(constants[i]);
                return;
            }
            break;
        }
        case 6:
            switch (i) {
            case 0: set_st(0, exp2l(st(0)) - 1.0L); return;
            // The two-operand functions compute from both registers, pop, then overwrite the new
            // ST(0), which was ST(1). The stack shrinks by one. FPATAN and FYL2XP1 work the same
            // way.
            case 1: a = st(1) * log2l(st(0)); pop(); set_st(0, a); return;
            // The tangent replaces the angle and 1.0 is pushed above it, so the program finds the
            // result as the ratio ST(1)/ST(0).
            case 2: set_st(0, tanl(st(0))); push(1.0L); return;
            case 3: a = atan2l(st(1), st(0)); pop(); set_st(0, a); return;
            case 4: {
                int e;
                // frexpl returns a fraction from 0.5 up to 1, while FXTRACT wants 1 up to 2, hence
                // the doubling and e - 1. For 12, frexpl gives 0.75 and 4, so the exponent 3
                // replaces ST(0) and 1.5 is pushed.
                long double s = frexpl(st(0), &e);
                set_st(0, (long double)(e - 1));
                push(s * 2.0L);
                return;
            }
            // FDECSTP and FINCSTP move top alone: unlike push and pop, they change no tag or
            // value.
            case 6: F.top = (F.top - 1) & 7; return;
            case 7: F.top = (F.top + 1) & 7; return;
            }
            break;
        case 7:
            switch (i) {
            case 0: {
                long double x = st(0), y = st(1);
                // The reduction is completed in one step, so C2, the "incomplete" code, is left
                // clear and a program's FPREM loop ends after one pass.
                long double r = fmodl(x, y);
                long double q = truncl((x - r) / y);
                // The low three bits of the quotient go to C1, C3 and C0. For 17 and 5 the
                // remainder is 2 and the quotient 3, which sets C1 and C3. Taking it modulo 8
                // before the conversion keeps large quotients within long long.
                long long bits = (long long)fmodl(fabsl(q), 8.0L);
                F.status &= ~SW_CC;
                if (bits & 1) F.status |= SW_C1;
                if (bits & 2) F.status |= SW_C3;
                if (bits & 4) F.status |= SW_C0;
                set_st(0, r);
                return;
            }
            case 1: a = st(1) * log2l(1.0L + st(0)); pop(); set_st(0, a); return;
            case 2:
                if (st(0) < 0)
                    F.status |= SW_IE;
                set_st(0, sqrtl(st(0)));
                return;
            case 4: set_st(0, rintl(st(0))); return;
            case 5: {
                long double s = truncl(st(1));
                // The scale is ST(1) cut towards zero, so 2.7 scales by 4 and -2.7 by a quarter.
                // The limits keep a large scale convertible to int.
                int e = s > 20000 ? 20000 : s < -20000 ? -20000 : (int)s;
                set_st(0, scalbnl(st(0), e));
                return;
            }
            }
            break;
        }
        break;
    case 0xDB:
        if (reg == 4) {
            switch (i) {
            case 0: F.control &= ~0x80; return;     /* FENI */
            case 1: F.control |= 0x80; return;      /* FDISI */
            // Clears the low byte, with the exception and stack flags, and bit 15; the condition
            // codes stay.
            case 2: F.status &= 0x7F00; return;     /* FCLEX */
            case 3: initialise(); return;
            }
        }
        break;
    case 0xDD:
        switch (reg) {
        // FFREE empties the register by its tag; top and the value stay as they were.
        case 0: F.tag[phys(i)] = TAG_EMPTY; return;
        case 2: set_st(i, st(0)); return;
        // FSTP ST(0) copies the register onto itself and pops, which simply discards the top.
        case 3: set_st(i, st(0)); pop(); return;
        }
        break;
    }
    unknown(opcode, modrm);
}

bool fpu_busy(uint64_t now)
{
    // The end is exclusive: at clock busy_until the 8087 is already free. Without an 8087 a WAIT
    // never blocks.
    return pc.has_fpu && now < F.busy_until;
}

// The result is computed entirely within this call, so registers and memory change at once. Only
// the timing is spread out, through busy_until and the bus hold window.
void fpu_esc(uint64_t now, uint8_t opcode, uint8_t modrm, bool has_mem, uint32_t ea)
{
    if (!pc.has_fpu)
        return;
    int clocks = fpu_clocks(opcode, modrm, has_mem);
    if (clocks < 0) {
        unknown(opcode, modrm);
        return;
    }
    // An ESC that arrives while the 8087 is busy starts when the previous one ends. With now 1000
    // and busy_until 1040, a register FADD (85 clocks) runs from 1040 to 1125.
    uint64_t start = now > F.busy_until ? now : F.busy_until;
    F.busy_until = start + (uint64_t)clocks;
    int bytes = has_mem ? operand_bytes(opcode, (modrm >> 3) & 7) : 0;
    /* The words past the first the CPU read: the 8087 reads them at once
     * and writes a result at the end, taking the bus a word a 4-clock
     * cycle, with 2 clocks of RQ/GT exchange each way. */
    if (bytes > 2) {
        // The first word is left out because the CPU has read it: 8 bytes leave (8 - 1) / 2 = 3
        // words, and a hold of 2 + 12 = 14 clocks from the start.
        uint64_t words = (uint64_t)(bytes - 1) / 2;
        pc.fpu_hold_from = start;
        pc.fpu_hold_until = start + 2 + 4 * words;
    } else if (bytes < 0) {
        // Stores count all their words, as the CPU writes none of them: 4 bytes are 2 words, so
        // the hold covers the last 10 clocks of the instruction.
        uint64_t words = (uint64_t)(-bytes + 1) / 2;
        pc.fpu_hold_from = F.busy_until - 2 - 4 * words;
        pc.fpu_hold_until = F.busy_until;
    }
    // The mode is set before execution, so a control word loaded by FLDCW affects rounding from
    // the next instruction on.
    host_rounding();
    if (has_mem)
        execute_memory(opcode, modrm, ea);
    else
        execute_register(opcode, modrm);
    // The rounding mode is shared with the rest of the host thread, so it is put back to nearest
    // before returning.
    fesetround(FE_TONEAREST);
}
