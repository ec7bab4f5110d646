/* The bench programs' command lines, from one table each: "--name value" or "--name=value",
 * numbers checked whole, the usage line made from the table. Single-threaded (main). */
#ifndef BENCH_OPTIONS_H
#define BENCH_OPTIONS_H

#include <span>
#include <string>

enum BenchOptionKind {
    BENCH_OPTION_FLAG,   // bool, no value
    BENCH_OPTION_NUMBER, // double
    BENCH_OPTION_COUNT,  // long
    BENCH_OPTION_TEXT,   // std::string
};

struct BenchOption {
    const char *name;  // with its dashes: "--duration"
    const char *value; // the value's name in the usage line ("S"); unused for a flag
    BenchOptionKind kind;
    void *target; // bool, double, long or std::string, as kind says
};

/* Sets the targets from argv. With keep_others, arguments the table does not name are left in
 * argv (and *argc counts them, argv[0] first) for another parser; else they are an error. False
 * after printing what is wrong and the usage to standard error. */
bool bench_options_parse(int *argc, char **argv, std::span<const BenchOption> options,
                         bool keep_others = false);

/* "usage: PROGRAM [--name VALUE] ...", to standard error. */
void bench_options_usage(const char *program, std::span<const BenchOption> options);

#endif
