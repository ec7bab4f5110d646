/*
 * Parses a command line against a table of options. find matches each argument's text before any
 * '=' exactly, and set_value converts the value and stores it in the option's target.
 * bench_options_parse either packs unknown arguments at the front of argv or fails on them,
 * printing the usage line that bench_options_usage builds.
 */
#include "options.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

bool set_value(const BenchOption &o, const char *text)
{
    char *end = nullptr;
    errno = 0;
    switch (o.kind) {
    case BENCH_OPTION_FLAG:
        return false;
    case BENCH_OPTION_NUMBER:
        *static_cast<double *>(o.target) = g_ascii_strtod(text, &end);
        break;
    case BENCH_OPTION_COUNT:
        *static_cast<long *>(o.target) = strtol(text, &end, 10);
        break;
    case BENCH_OPTION_TEXT:
        *static_cast<std::string *>(o.target) = text;
        return true;
    }
    // This checks that the whole value is a number: errno catches overflow, end != text rejects an
    // empty value, and *end == '\0' rejects trailing text, so "12x" fails and "12" passes.
    return errno == 0 && end != text && *end == '\0';
}

const BenchOption *find(std::span<const BenchOption> options, const std::string &name)
{
    for (const auto &o : options)
        if (name == o.name)
            return &o;
    return nullptr;
}

} // namespace

void bench_options_usage(const char *program, std::span<const BenchOption> options)
{
    g_autofree char *base = g_path_get_basename(program);
    std::string line = std::string("usage: ") + base;
    for (const auto &o : options) {
        line += std::string(" [") + o.name;
        if (o.kind != BENCH_OPTION_FLAG)
            line += std::string(" ") + o.value;
        line += "]";
    }
    fprintf(stderr, "%s\n", line.c_str());
}

bool bench_options_parse(int *argc, char **argv, std::span<const BenchOption> options,
                         bool keep_others)
{
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        const BenchOption *o = find(options, name);
        if (o == nullptr && keep_others) {
            // kept never passes i, so packing overwrites only arguments already looked at.
            argv[kept++] = argv[i];
            continue;
        }
        bool ok;
        if (o == nullptr) {
            fprintf(stderr, "%s: unknown option %s\n", argv[0], arg.c_str());
            ok = false;
        } else if (o->kind == BENCH_OPTION_FLAG) {
            // Only the bare name sets a flag; "--flag=1" is an error.
            ok = eq == std::string::npos;
            if (ok)
                *static_cast<bool *>(o->target) = true;
            else
                fprintf(stderr, "%s: %s takes no value\n", argv[0], o->name);
        } else {
            // The value is the text after '=' in the same argument, or else the next argument,
            // which is then consumed. A valued option given last with nothing after it gets null
            // and fails.
            const char *value = eq != std::string::npos ? argv[i] + eq + 1
                                : i + 1 < *argc         ? argv[++i]
                                                        : nullptr;
            ok = value != nullptr && set_value(*o, value);
            if (!ok)
                fprintf(stderr, "%s: %s needs %s %s\n", argv[0], o->name,
                        o->kind == BENCH_OPTION_TEXT ? "a" : "a number", o->value);
        }
        if (!ok) {
            bench_options_usage(argv[0], options);
            return false;
        }
    }
    if (keep_others) {
        *argc = kept;
        // argv[argc] stays null, as main's argv has it, for the next parser.
        argv[kept] = nullptr;
    }
    return true;
}
