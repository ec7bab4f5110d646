/* The end-to-end run's figures, as bench_e2e.cpp measures them and bench_e2e_report.cpp prints
 * and writes them (the table on standard output, bench-e2e.json and bench-e2e.svg). */
#ifndef BENCH_E2E_H
#define BENCH_E2E_H

#include "harness/proc.h"

#include <glib.h>

#include <map>
#include <string>
#include <vector>

constexpr double BENCH_STOP_TIMEOUT_S = 30;

struct ClientFigures {
    guint ticks = 0;
    guint requests = 0;
    guint connections = 0;
    guint unauthorized = 0;
};

/* Both clients idle side by side. */
struct SideBySide {
    double seconds = 0;
    ClientFigures program, loop;
    double program_cpu_ms = 0, loop_cpu_ms = 0;
    gint64 program_wakeups = 0;
    std::map<std::string, ProcThread> threads; // the program's, over the run
    ProcMemory program_start, program_end, loop_start, loop_end;
};

/* Visual zoom moves and the thermal commands that followed them. */
struct Follow {
    std::vector<double> latency_ms;
    guint moves = 0, without_command = 0, with_several = 0;
};

struct Stops {
    std::vector<double> startup_ms, idle_ms, hung_ms;
    guint unfinished = 0; // stops that took longer than the time-out
};

/* The table, on standard output. */
void report_print(const SideBySide &s, const Follow &f, const Stops &st);
/* out/bench-e2e.json and out/bench-e2e.svg; false after saying why on standard error. */
bool report_write(const std::string &out, const SideBySide &s, const Follow &f, const Stops &st);

#endif
