#!/bin/sh
# send-to-dump.sh OUTDIR COUNT DUMP CONFIG SENDER ARGS...
# Run inside a private namespace (netns-run). Starts the dump host on CONFIG
# writing CSV to OUTDIR/dump.csv, waits until it has joined the group, runs
# SENDER ARGS and waits for the dump host to receive COUNT records (it gives
# up after 20 s). Exits with the sender's status; the dump host's status is
# left in OUTDIR/dump.status.
set -u
out=$1 count=$2 dump=$3 config=$4
shift 4

"$dump" -f csv -n "$count" -d 20 -o "$out/dump.csv" "$config" >"$out/dump.log" 2>"$out/dump.err" &
pid=$!
# The library logs the socket's success once the group is joined.
i=0
until grep -q "successful" "$out/dump.log" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 200 ] || ! kill -0 $pid 2>/dev/null; then
    echo "send-to-dump: the dump host did not start" >&2
    cat "$out/dump.log" "$out/dump.err" >&2
    kill $pid 2>/dev/null
    exit 99
  fi
  sleep 0.05
done

"$@" >"$out/sender.out" 2>"$out/sender.err"
rc=$?
# A failed sender delivers nothing more: do not wait out the timeout.
[ $rc -eq 0 ] || kill -INT $pid 2>/dev/null
wait $pid
echo $? >"$out/dump.status"
exit $rc
