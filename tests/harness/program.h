/* The program under test as every suite and benchmark starts it: the built tandemlens (or
 * another build of it) on a platform directory, waited for until its ready line. */
#ifndef HARNESS_PROGRAM_H
#define HARNESS_PROGRAM_H

#include "child.h"

#include <glib.h>

#include <chrono>
#include <string>
#include <vector>

/* What the program prints once its first readings are in. */
constexpr const char *PROGRAM_READY_LINE = "Initializing PTZ library";

struct ProgramOptions {
    std::string dir;                             // VD_PLATFORM_DIR: the store, the sockets
    std::string ready_line = PROGRAM_READY_LINE; // "" or quiet: not waited for
    // A limit for failures only: under sanitizers or an emulator a start takes many times as
    // long as natively.
    std::chrono::milliseconds ready_timeout = std::chrono::seconds(60);
    std::vector<std::string> env; // more NAME=value
    std::string program;          // "" for the built tandemlens
    bool quiet = false;           // output to /dev/null, not read (a benchmark's load)
    bool own_group = false;       // as ChildOptions
    bool split_stderr = false;    // as ChildOptions
};

/* The built tandemlens. */
const char *program_default_path();

/* The running program, past its ready line when there is one to wait for; NULL with error set
 * otherwise (its output so far in the message when it did not get ready). */
ChildPtr program_start(const ProgramOptions &opts, GError **error);

#endif
