#!/bin/sh
# A fleet on one machine: N simulated cameras (vcam start --basic-auth, each in a namespace of
# its own with the program) and one Prometheus scraping them all. Prints what each instance costs
# while idle (CPU per tick, memory), what one scrape costs (bytes, samples, time, CPU on the
# cameras' side), what Prometheus holds, and those sums for larger fleets.
#
#   bench/fleet.sh BUILD_DIR N [SECONDS]      (make fleet N=50)
#
# Runs itself in a private network namespace (vcam/netns-run): ports 9090 and 9100+i are its own.
# The measured scrape interval is 1 s so that a short run holds many scrapes; the sums for larger
# fleets use 30 s, contrib/prometheus's example. Ticks and CPU are counted over the same window:
# each camera's ticks counter and its processes' CPU are read back to back at both ends.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
if [ "${FLEET_INSIDE:-}" != 1 ]; then
    FLEET_INSIDE=1 exec "$here/vcam/netns-run" /bin/sh "$0" "$@"
fi

build=$(cd "$1" && pwd)
n=$2
seconds=${3:-30}
vcam=$build/vcam/vcam
package=$build/package
first_port=9101
admin_pass=fleet-Adm1n-pw
hz=$(getconf CLK_TCK)

root=$(mktemp -d /tmp/tandemlens-fleet.XXXXXX)
started="" # the children this script started, by id
cleanup() {
    # shellcheck disable=SC2086
    [ -z "$started" ] || kill $started 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT INT TERM

say() { printf '%s\n' "$*" >&2; }

cmake --build "$build" --target app-package >/dev/null

say "fleet: starting $n cameras in $root"
i=0
while [ "$i" -lt "$n" ]; do
    d=$root/camera-$i
    mkdir -p "$d"
    printf '[operator]\nuser=operator\npassword=fleet-0perat0r-pw\n\n[admin]\nuser=admin\npassword=%s\n' \
        "$admin_pass" >"$d/vcam-accounts.ini"
    "$vcam" --state "$d" install "$package" >"$d/install.out" 2>&1
    "$vcam" --state "$d" start --basic-auth --port $((first_port + i)) >"$d/start.out" 2>&1 &
    started="$started $!"
    i=$((i + 1))
done

metrics() { curl -s --max-time 5 -u "admin:$admin_pass" "http://127.0.0.1:$1/local/tandemlens/metrics"; }

# Every program up and following.
deadline=$(($(date +%s) + 60 + n * 2))
i=0
while [ "$i" -lt "$n" ]; do
    if metrics $((first_port + i)) 2>/dev/null | grep -qx 'tandemlens_link_up 1'; then
        i=$((i + 1))
    elif [ "$(date +%s)" -gt "$deadline" ]; then
        say "fleet: camera $i did not come up:"
        cat "$root/camera-$i/start.out" >&2
        exit 1
    else
        sleep 0.2
    fi
done
say "fleet: $n cameras up"

# The processes under this script with the command name $1 whose arguments end with $2 (the
# namespace launcher's shells between them name the same arguments).
descendants() {
    ps -e -o pid=,ppid=,comm=,args= | awk -v top=$$ -v comm="$1" -v want="$2" '
        { parent[$1] = $2; line[$1] = ($3 == comm) ? $0 : "" }
        END {
            for (p in parent) {
                q = p
                while (q in parent && q != top && q > 1) q = parent[q]
                n = length(line[p]) - length(want)
                if (q == top && n > 0 && substr(line[p], n + 1) == want) print p
            }
        }'
}
# Each camera's program and simulated camera (vcam device), by the state directory they name:
# program_I and device_I, and all of them in $programs and $devices.
programs=""
devices=""
i=0
while [ "$i" -lt "$n" ]; do
    p=$(descendants tandemlens "$root/camera-$i/apps/tandemlens/tandemlens")
    d=$(descendants vcam "device --state $root/camera-$i")
    if [ "$(echo "$p" | wc -w)" != 1 ] || [ "$(echo "$d" | wc -w)" != 1 ]; then
        say "fleet: camera $i: program '$p', simulated camera '$d': not one of each"
        exit 1
    fi
    eval "program_$i=$p device_$i=$d"
    programs="$programs $p"
    devices="$devices $d"
    i=$((i + 1))
done

# Clock ticks of CPU (user + system) of the given processes, summed.
cpu() {
    total=0
    for p in "$@"; do
        t=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)
        total=$((total + t))
    done
    echo "$total"
}
# One reading of the fleet, for a window's start or end: camera by camera, its ticks counter
# (from its metrics) and at once its program's and its simulated camera's CPU (from /proc),
# so that for each camera the ticks and the CPU are counted from the same moment to the same
# moment. Sets fleet_ticks, fleet_prog and fleet_dev (clock ticks of CPU), summed.
reading() {
    fleet_ticks=0
    fleet_prog=0
    fleet_dev=0
    i=0
    while [ "$i" -lt "$n" ]; do
        t=$(metrics $((first_port + i)) | awk '$1 == "tandemlens_ticks_total" { print $2 }')
        eval "pp=\$program_$i dp=\$device_$i"
        # shellcheck disable=SC2154 # pp and dp: set by the eval
        c=$(awk '{ printf "%d ", $14 + $15 }' "/proc/$pp/stat" "/proc/$dp/stat")
        if [ -z "$t" ] || [ "$(echo "$c" | wc -w)" != 2 ]; then
            say "fleet: camera $i gave no reading (ticks '$t', CPU '$c')"
            exit 1
        fi
        fleet_ticks=$((fleet_ticks + t))
        fleet_prog=$((fleet_prog + ${c%% *}))
        c=${c% }
        fleet_dev=$((fleet_dev + ${c##* }))
        i=$((i + 1))
    done
}
# Average of a /proc/PID/smaps_rollup field, in KiB.
memory() {
    field=$1
    shift
    for p in "$@"; do awk -v f="$field:" '$1 == f { print $2 }' "/proc/$p/smaps_rollup"; done |
        awk '{ s += $1; c++ } END { printf "%d", c ? s / c : 0 }'
}

# shellcheck disable=SC2086
{
    say "fleet: idle for $seconds s"
    reading
    t0=$fleet_ticks p0=$fleet_prog d0=$fleet_dev
    sleep "$seconds"
    reading
    idle_ticks=$((fleet_ticks - t0))
    idle_prog=$((fleet_prog - p0))
    idle_dev=$((fleet_dev - d0))
    rss=$(memory Rss $programs)
    pss=$(memory Pss $programs)
    dev_pss=$(memory Pss $devices)
    dev_rss=$(memory Rss $devices)
}

# One Prometheus for the fleet.
targets=""
i=0
while [ "$i" -lt "$n" ]; do
    targets="$targets          - 127.0.0.1:$((first_port + i))
"
    i=$((i + 1))
done
printf '%s' "$admin_pass" >"$root/password"
cat >"$root/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $here/contrib/prometheus/tandemlens-rules.yml
scrape_configs:
  - job_name: tandemlens
    metrics_path: /local/tandemlens/metrics
    basic_auth:
      username: admin
      password_file: $root/password
    static_configs:
      - targets:
$targets
EOF
prometheus --config.file="$root/prometheus.yml" --storage.tsdb.path="$root/tsdb" \
    --web.listen-address=127.0.0.1:9090 >"$root/prometheus.out" 2>&1 &
prom=$!
started="$started $prom"
until curl -sf http://127.0.0.1:9090/-/ready >/dev/null; do sleep 0.2; done
# A few scrapes first: the head block's start-up is no scrape's cost.
sleep 5

# A figure of Prometheus's own (it does not scrape itself here).
promself() {
    curl -s http://127.0.0.1:9090/metrics | awk -v m="$1" '$1 == m { s += $2 } END { printf "%d", s }'
}
promq() {
    curl -s http://127.0.0.1:9090/api/v1/query --data-urlencode "query=$1" |
        sed -n 's/.*"value":\[[^,]*,"\([^"]*\)"\].*/\1/p'
}

# shellcheck disable=SC2086
{
    say "fleet: scraped every second for $seconds s"
    # Prometheus's own figures just before the cameras', at both ends alike.
    scrapes0=$(promself 'prometheus_target_interval_length_seconds_count{interval="1s"}')
    q0=$(cpu $prom)
    reading
    t0=$fleet_ticks p0=$fleet_prog d0=$fleet_dev
    sleep "$seconds"
    scrapes1=$(promself 'prometheus_target_interval_length_seconds_count{interval="1s"}')
    q1=$(cpu $prom)
    reading
    busy_ticks=$((fleet_ticks - t0))
    busy_prog=$((fleet_prog - p0))
    busy_dev=$((fleet_dev - d0))
    busy_prom=$((q1 - q0))
}
scrapes=$(awk -v a="${scrapes0:-0}" -v b="${scrapes1:-0}" 'BEGIN { printf "%d", b - a }')
[ "$scrapes" -gt 0 ] || scrapes=$((n * seconds))
reply=$(metrics $first_port | wc -c)
samples=$(promq 'avg(scrape_samples_scraped)')
duration=$(promq 'avg(avg_over_time(scrape_duration_seconds[20s]))')
up=$(promq 'sum(up)')
series=$(promself prometheus_tsdb_head_series)
prom_rss=$(memory Rss $prom)

awk -v n="$n" -v s="$seconds" -v hz="$hz" \
    -v it="$idle_ticks" -v ip="$idle_prog" -v idv="$idle_dev" -v rss="$rss" -v pss="$pss" \
    -v dpss="$dev_pss" -v drss="$dev_rss" -v bt="$busy_ticks" -v bp="$busy_prog" -v bd="$busy_dev" \
    -v bq="$busy_prom" -v sc="$scrapes" -v reply="$reply" -v samples="$samples" \
    -v dur="$duration" -v up="$up" -v series="$series" -v prss="$prom_rss" '
function ms(ticks) { return ticks * 1000 / hz }
BEGIN {
    printf "\nA fleet of %d cameras on one machine (%d s per phase)\n", n, s
    printf "Ticks and CPU are counted over the same window: for each camera its ticks counter and its\n"
    printf "processes'"'"' CPU are read back to back at the window'"'"'s start and again at its end (the CPU\n"
    printf "includes the reading at the end: one metrics request per camera).\n\n"
    printf "Per instance, idle (no scrapes)\n"
    printf "  program CPU per tick              %8.3f ms   (%d ticks, %.0f ms CPU in all)\n", ms(ip) / it, it, ms(ip)
    printf "  program CPU share                 %8.3f %%    of one core (2 ticks a second)\n", ms(ip) / it * 2 / 10
    printf "  simulated camera CPU per tick     %8.3f ms   (its PTZ interface answering both queries)\n", ms(idv) / it
    printf "  program memory                    %8d KiB RSS, %d KiB PSS\n", rss, pss
    printf "  simulated camera memory           %8d KiB RSS, %d KiB PSS\n", drss, dpss
    extra_p = ms(bp) - ms(ip) * (bt / (it ? it : 1))
    extra_d = ms(bd) - ms(idv) * (bt / (it ? it : 1))
    printf "\nOne scrape (Prometheus every second, %d scrapes)\n", sc
    printf "  reply                             %8d bytes, %s samples\n", reply, samples
    printf "  scrape duration                   %8.2f ms   (Prometheus, average)\n", dur * 1000
    printf "  program CPU per scrape            %8.3f ms   (above its idle ticks)\n", extra_p / sc
    printf "  camera web server CPU per scrape  %8.3f ms   (authentication, forwarding)\n", extra_d / sc
    printf "  Prometheus CPU per scrape         %8.3f ms   (%.1f %% of one core for %d targets at 1 s)\n", ms(bq) / sc, ms(bq) / s / 10, n
    printf "  Prometheus                        %8d KiB RSS, %s series in its head, %s targets up\n", prss, series, up
    per = samples + 5 # and up, scrape_duration_seconds, scrape_samples_scraped, ... per target
    printf "\nOn paper, scraped every 30 s (contrib/prometheus/prometheus.yml)\n"
    printf "  %8s %10s %14s %14s\n", "cameras", "series", "samples/s", "scrape kB/s"
    split(n " 1000 10000", fleet, " ")
    for (k = 1; k <= 3; k++)
        printf "  %8d %10d %14.0f %14.1f\n", fleet[k], fleet[k] * per, fleet[k] * per / 30, fleet[k] * reply / 30 / 1000
}'
