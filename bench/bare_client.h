/* What bench_tick and the bare libcurl client it runs beside the program (bench_bare_client)
 * share: a file both map, written by the client and read by bench_tick, so that neither makes a
 * system call or wakes the other for it. */
#ifndef BENCH_BARE_CLIENT_H
#define BENCH_BARE_CLIENT_H

#include <cstddef>
#include <cstdint>

constexpr long BARE_CLIENT_PERIOD_MS = 500; // the program's poll period
constexpr size_t BARE_CLIENT_PORTS = 4096;  // connections told apart: a day of ticks and more

/* Read and written through std::atomic_ref. */
struct BareClientShared {
    uint64_t ticks;      // ticks done
    uint32_t port_count; // ports[0, port_count) are set
    // The local port of each connection the client opened, in order: they tell its requests
    // apart from the program's in the server's log, where both log in with the same account.
    uint16_t ports[BARE_CLIENT_PORTS];
};

#endif
