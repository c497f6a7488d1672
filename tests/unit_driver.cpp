// The driver: the whole output of a run, byte for byte, on a clock that
// makes every kernel's search stop at its second trial with a figure of 28.

#include <string>
#include <vector>

#include "fake_clock.h"

namespace {

// Per measurement: a granularity step of 1 tick, a first trial of 1 tick,
// a second of 280 ticks; each measurement reads 1000 ticks later.
const long CYCLE = 1000;
void set_steady_clock()
{
    // A measurement takes exactly six readings: 0 and 1 give the granule, 10 and 11 a trial of 1
    // tick, too short, and 20 and 300 one of 280, past the 250 needed. At 10 iterations and
    // 1000000 ticks a second that is 280 / 10 = 28 ns. Changing the number of values would put the
    // later measurements out of step.
    set_clock({0, 1, 10, 11, 20, 300}, CYCLE);
}

std::string run_main(std::vector<std::string> args, int *status = 0)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    // The pointers refer into args, which must not change until the run ends. The closing null is
    // not counted in the argc passed, as for a real main.
    argv.push_back(0);
    set_steady_clock();
    int rc = 0;
    std::string out = stdout_of([&] { rc = zandrel_main((int)args.size(), argv.data()); });
    restore_clock();
    if (status)
        *status = rc;
    return out;
}

std::string measurement(int k, const char *result)
{
    char trace[400];
    // Only the two raw readings move with k: for k = 2 they are 2300 and 2020, and the difference
    // stays 280.
    snprintf(trace, sizeof trace,
             "executing 1 iterations\n%s\nexecuting 10 iterations\n%s\n"
             "resolution=           1\n"
             "after     =%12ld\n"
             "before    =%12ld\n"
             "diff      =         280\n"
             "nanosec   =          28\n"
             "s         =      28 \n",
             result, result, 300 + CYCLE * k, 20 + CYCLE * k);
    return trace;
}

const std::string TABLE_HEAD =
    "Quorvane benchmark results, in nanoseconds:\n"
    "\n"
    "                       register      auto      auto  function      auto\n"
    "                            int     short      long  call+ret    double\n";
// Two blanks follow each 28: the slot's own ninth character and the one main prints after it.
const std::string FIGURES = "      28        28        28        28        28  \n";

TEST(Driver, WholeOutputOfARun)
{
    int status = -1;
    std::string out = run_main({"zandrel", "1", "gcc"}, &status);
    std::string expected = measurement(0, "a=0") + measurement(1, "a=0") + measurement(2, "a=0") +
                           measurement(3, "dummy=0") + measurement(4, "a=0") + TABLE_HEAD +
                           std::string(19, ' ') + "gcc " + FIGURES;
    EXPECT_EQ(out, expected);
    EXPECT_EQ(status, 0);
}

TEST(Driver, HeaderAndRowColumns)
{
    std::string out = run_main({"zandrel", "1", "gcc"});
    size_t at = out.find("Quorvane");
    ASSERT_NE(at, std::string::npos);
    std::vector<std::string> lines;
    for (size_t start = at, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2].size(), 71u);
    EXPECT_EQ(lines[3].size(), 71u);
    EXPECT_EQ(lines[4].size(), 73u);
    // Every label and every figure ends in column 31, 41, 51, 61 or 71.
    for (int line = 2; line <= 4; line++)
        for (int end = 31; end <= 71; end += 10) {
            EXPECT_NE(lines[line][end - 1], ' ') << line << " " << end;
            // A heading is 71 characters long, so index 71 is its end, where operator[] yields a
            // null character; the row still has blanks there.
            EXPECT_EQ(lines[line][end], line == 4 || end < 71 ? ' ' : '\0') << line << " " << end;
        }
}

TEST(Driver, CompilerIdField)
{
    // The field's width and precision both count bytes, so the accented id of three characters
    // takes five and gets 17 blanks.
    const struct {
        std::string id, field;  // field: the first 23 characters of the row
    } cases[] = {
        {"gcc", std::string(19, ' ') + "gcc "},
        {"abcdefghijklmnopqrstuv", "abcdefghijklmnopqrstuv "},
        {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuv "},
        {"", std::string(23, ' ')},
        {"gcc -O2 -m32", std::string(10, ' ') + "gcc -O2 -m32 "},
        {"\xc3\xa9t\xc3\xa9", std::string(17, ' ') + "\xc3\xa9t\xc3\xa9 "},
        // cut at 22 bytes, in the middle of a two-byte character
        {std::string(21, 'x') + "\xc3\xa9", std::string(21, 'x') + "\xc3 "},
    };
    for (auto &c : cases) {
        std::string out = run_main({"zandrel", "1", c.id});
        // Searching from size - 2 steps over the newline that ends the output and finds the one
        // before the row.
        std::string row = out.substr(out.rfind('\n', out.size() - 2) + 1);
        EXPECT_EQ(row, c.field + FIGURES) << "'" << c.id << "'";
    }
}

TEST(Driver, WarningForArgumentOne)
{
    std::string normal = run_main({"zandrel", "1", "gcc"});
    // Only the first character is tested, so a leading blank or zero warns too, and the run then
    // goes on as normal.
    const char *warned[] = {"2", "", " 1", "x1", "01"};
    for (const char *arg : warned)
        EXPECT_EQ(run_main({"zandrel", arg, "gcc"}), "argv[1] must be   1   !\n" + normal) << "'" << arg << "'";
    const char *quiet[] = {"1abc", "10", "1 "};
    for (const char *arg : quiet)
        EXPECT_EQ(run_main({"zandrel", arg, "gcc"}), normal) << "'" << arg << "'";
}

TEST(Driver, ArgumentsAfterTheCompilerIdAreIgnored)
{
    std::string normal = run_main({"zandrel", "1", "gcc"});
    EXPECT_EQ(run_main({"zandrel", "1", "gcc", "extra", "-O2", ""}), normal);
}

}  // namespace
