#!/bin/sh
# usage: under_valgrind.sh <valgrind> <shim folder> <program> [argument ...]
# Runs the program under valgrind; any memory error fails. When valgrind stops at the
# system libhwy's load-time timer probe, the run is repeated with the stand-in library
# in <shim folder>. Exit 77 (skipped) when valgrind still cannot execute the machine's
# libraries (an instruction it does not know).
valgrind=$1
shim=$2
shift 2
log=$(mktemp)
run() {
    "$valgrind" --error-exitcode=99 --leak-check=no --log-file="$log" "$@"
}
run "$@"
code=$?
if grep -q "Illegal opcode" "$log" && grep -q "libhwy" "$log" && [ -e "$shim/libhwy.so.1" ]; then
    echo "valgrind stopped in libhwy's timer probe; running again with the stand-in libhwy"
    LD_LIBRARY_PATH="$shim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" run "$@"
    code=$?
fi
if grep -q "Illegal opcode\|unhandled instruction bytes" "$log"; then
    echo "valgrind cannot run this machine's libraries:"
    grep -m3 "Illegal opcode\|unhandled instruction\|at 0x" "$log"
    rm -f "$log"
    exit 77
fi
cat "$log"
rm -f "$log"
exit $code
