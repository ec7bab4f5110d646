/* The bare libcurl client bench_tick measures the program against: one easy handle, every
 * period the given GETs in turn with the given account (any authentication the server asks for),
 * nothing else: what any libcurl client of these requests spends at least. A process of its own,
 * so that it is measured as the program is, from the outside, every thread of it.
 *
 *   bench_bare_client SHARED_FILE USER PASSWORD URL...
 *
 * After each tick it counts the tick in SHARED_FILE (bare_client.h) and notes the local port of
 * a connection it has not noted yet; nothing else leaves it. It ends with the thread that
 * started it, or with a signal.
 */
#include "bare_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

static size_t discard(char *, size_t size, size_t n, void *)
{
    return size * n;
}

static BareClientShared *shared_map(const char *path)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror(path);
        return nullptr;
    }
    void *map = mmap(nullptr, sizeof(BareClientShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        perror(path);
        return nullptr;
    }
    return static_cast<BareClientShared *>(map);
}

static void note_port(BareClientShared *shared, long port)
{
    std::atomic_ref<uint32_t> count(shared->port_count);
    uint32_t n = count.load();
    if (n >= BARE_CLIENT_PORTS)
        return; // bench_tick says so when it finds requests it cannot tell apart
    std::atomic_ref<uint16_t>(shared->ports[n]).store(static_cast<uint16_t>(port));
    count.store(n + 1);
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s SHARED_FILE USER PASSWORD URL...\n", argv[0]);
        return 2;
    }
    // A bench_tick that ends in any way ends this loop too.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() == 1)
        return 1;
    BareClientShared *shared = shared_map(argv[1]);
    if (shared == nullptr)
        return 1;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *c = curl_easy_init();
    if (c == nullptr)
        return 1;
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    curl_easy_setopt(c, CURLOPT_PROXY, ""); // loopback, as the program has it
    curl_easy_setopt(c, CURLOPT_USERNAME, argv[2]);
    curl_easy_setopt(c, CURLOPT_PASSWORD, argv[3]);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    long noted = 0;
    for (;;) {
        struct timespec period = {0, BARE_CLIENT_PERIOD_MS * 1000000};
        nanosleep(&period, nullptr);
        for (int i = 4; i < argc; i++) {
            curl_easy_setopt(c, CURLOPT_URL, argv[i]);
            curl_easy_perform(c);
            long port = 0;
            curl_easy_getinfo(c, CURLINFO_LOCAL_PORT, &port);
            if (port > 0 && port != noted) {
                note_port(shared, port);
                noted = port;
            }
        }
        std::atomic_ref<uint64_t>(shared->ticks).fetch_add(1);
    }
}
