#!/bin/bash
# What an integrator writes instead of tandemlens: every 0.5 s the same two position queries with
# the curl command-line tool, and the zoom command for channel 2 (after a 10 ms pause) when the
# visual zoom changed and the thermal zoom is not where the window maps it. One curl per request,
# Digest authentication, the credentials handed over on curl's standard input so that they never
# show on a command line.
#
#   PTZ_USER=operator PTZ_PASSWORD=... [START_ZOOM=880 END_ZOOM=2900] shell-loop.sh
set -u

url=http://127.0.0.1:80/vorda-cgi/com/ptz.cgi
start=${START_ZOOM:-880}
end=${END_ZOOM:-2900}
auth="user = \"$PTZ_USER:$PTZ_PASSWORD\""

ptz() {
    printf '%s\n' "$auth" | curl -s -m 2 --digest -K - "$url?$1"
}

zoom_of() {
    local reply
    reply=$(ptz "query=position&camera=$1")
    [[ $reply =~ zoom=([0-9]+) ]] && echo "${BASH_REMATCH[1]}"
}

# The window [start, end] onto 1..9999, rounded to nearest, in integer arithmetic.
map() {
    local c=$1 span=$((end - start))
    ((c > end)) && c=$end
    ((c < start)) && c=$start
    ((span <= 0)) && { echo 1; return; }
    local t=$(((2 * (c - start) * 9999 + span) / (2 * span)))
    ((t < 1)) && t=1
    echo "$t"
}

last=
while :; do
    vis=$(zoom_of 1)
    therm=$(zoom_of 2)
    if [ -n "$vis" ] && [ -n "$therm" ] && [ "$vis" != "$last" ]; then
        target=$(map "$vis")
        therm=$(zoom_of 2)
        if [ -n "$therm" ] && [ "$target" != "$therm" ]; then
            sleep 0.01
            ptz "zoom=$target&camera=2" >/dev/null
        fi
        last=$vis
    fi
    sleep 0.5
done
