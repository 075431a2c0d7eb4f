#!/usr/bin/env bash
# Runs commands side by side, each with its own log, and says at the end how each went.
#
#   scripts/lanes.sh LOG_DIR NAME=COMMAND [NAME=COMMAND...]
#
# Each COMMAND runs under bash with its standard output and error in LOG_DIR/NAME.log. Once all
# have ended: for each lane its status and its last summary line (pytest's or ctest's, else the
# last line of its log) or, where LANES_SHOW is set, the lines that match that extended regular
# expression; and the whole log of each lane that failed. Fails when any lane failed. Ctrl-C or
# a termination ends every lane.
set -uo pipefail

[[ $# -ge 2 ]] || { echo "usage: lanes.sh LOG_DIR NAME=COMMAND..." >&2; exit 2; }
dir=$1
shift
mkdir -p "$dir"

# pytest's "3 passed, 1 skipped in 2.0s" and ctest's "100% tests passed, 0 tests failed out of 9".
SUMMARY='^=* *[0-9]+ (passed|failed|errors?|skipped)|tests passed|tests failed'

names=()
pids=()
stop() {
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null; done
  exit 130
}
trap stop INT TERM

start=$SECONDS
for lane in "$@"; do
  name=${lane%%=*}
  command=${lane#*=}
  names+=("$name")
  # A process group per lane (set -m), so that ending a lane ends everything it started.
  set -m
  bash -c "$command" > "$dir/$name.log" 2>&1 < /dev/null &
  pids+=($!)
  set +m
  echo "lanes: $name started (log: $dir/$name.log)" >&2
done

failed=0
statuses=()
for i in "${!pids[@]}"; do
  wait "${pids[$i]}"
  statuses[$i]=$?
done

for i in "${!names[@]}"; do
  log="$dir/${names[$i]}.log"
  if [[ ${statuses[$i]} -ne 0 ]]; then
    failed=1
    echo "==== ${names[$i]}: FAILED (status ${statuses[$i]}), its log:" >&2
    cat "$log" >&2
  fi
done
for i in "${!names[@]}"; do
  log="$dir/${names[$i]}.log"
  if [[ ${statuses[$i]} -eq 0 ]]; then verdict=passed; else verdict=FAILED; fi
  if [[ -n ${LANES_SHOW:-} ]]; then
    echo "lanes: ${names[$i]} $verdict" >&2
    grep -E "$LANES_SHOW" "$log" | sed 's/^/  /' >&2 || true
  else
    summary=$(grep -E "$SUMMARY" "$log" | tail -n 1)
    [[ -n $summary ]] || summary=$(grep -v '^\s*$' "$log" | tail -n 1)
    echo "lanes: ${names[$i]} $verdict: $summary" >&2
  fi
done
echo "lanes: all ended in $((SECONDS - start)) s" >&2
exit $failed
