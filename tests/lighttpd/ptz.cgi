#!/bin/sh
# A camera's PTZ CGI, as small as a camera's own: a process per request, its state in files.
#
# Position queries (camera=1|2&query=position) answer in the device's reply format; zoom
# commands (camera=1|2&zoom=N) move the lens at once and answer 204. Files in $PTZ_STATE shape
# the replies, so that a test can make this camera slow or broken while it runs:
#   delay     seconds to sleep before answering (a busy CPU)
#   cut       when present, position replies stop inside the zoom value (only camera N's when
#             the file holds N)
#   cut5      when present, every fifth position reply does
#   busy      when present, every request gets 503 with this file's Retry-After (seconds)
#   deny      when present, zoom commands get 403 while queries still answer
#   commands  one line per thermal zoom command received (appended)
#   requests  one line per request that reached the script: the user and the client's port
#   count     position replies so far
set -eu
dir=${PTZ_STATE:?}
camera= query= zoom=
for pair in $(printf '%s' "${QUERY_STRING:-}" | tr '&' ' '); do
    case $pair in
    camera=*) camera=${pair#camera=} ;;
    query=*) query=${pair#query=} ;;
    zoom=*) zoom=${pair#zoom=} ;;
    esac
done
printf '%s %s\n' "${REMOTE_USER:--}" "${REMOTE_PORT:-?}" >>"$dir/requests"
if [ -f "$dir/busy" ]; then
    printf 'Status: 503 Service Unavailable\r\nRetry-After: %s\r\nContent-Type: text/plain\r\n\r\nBusy\n' "$(cat "$dir/busy")"
    exit 0
fi
[ -f "$dir/delay" ] && sleep "$(cat "$dir/delay")"

case $camera in
1 | 2) ;;
*)
    printf 'Status: 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nError: camera must be 1 or 2\n'
    exit 0
    ;;
esac

if [ "$query" = position ]; then
    z=$(cat "$dir/zoom$camera" 2>/dev/null || echo 1)
    if [ "$camera" = 1 ]; then
        body=$(printf 'pan=12.500000\ntilt=-3.250000\nzoom=%s\nfocus=4200\nbrightness=5000\nautofocus=on\nautoiris=on' "$z")
    else
        body=$(printf 'pan=12.500000\ntilt=-3.250000\nzoom=%s\niris=2\nfocus=3100' "$z")
    fi
    n=$(($(cat "$dir/count" 2>/dev/null || echo 0) + 1))
    echo "$n" >"$dir/count"
    cut=no
    if [ -f "$dir/cut" ]; then
        only=$(cat "$dir/cut")
        [ -z "$only" ] || [ "$only" = "$camera" ] && cut=yes
    fi
    [ -f "$dir/cut5" ] && [ $((n % 5)) = 0 ] && cut=yes
    if [ $cut = yes ]; then
        # The whole length announced, the reply broken off after the zoom value's first digit.
        printf 'Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n' $((${#body} + 1))
        printf '%s' "${body%%zoom=*}zoom=$(printf '%s' "$z" | cut -c1)"
        exit 0
    fi
    printf 'Content-Type: text/plain\r\n\r\n%s\n' "$body"
    exit 0
fi

case $zoom in
'' | *[!0-9]*)
    printf 'Status: 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nError: unknown request\n'
    exit 0
    ;;
esac
if [ -f "$dir/deny" ]; then
    printf 'Status: 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nForbidden\n'
    exit 0
fi
[ "$zoom" -lt 1 ] && zoom=1
[ "$zoom" -gt 9999 ] && zoom=9999
printf '%s\n' "$zoom" >"$dir/zoom$camera"
[ "$camera" = 2 ] && printf '%s\n' "$zoom" >>"$dir/commands"
printf 'Status: 204 No Content\r\n\r\n'
