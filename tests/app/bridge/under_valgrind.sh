#!/bin/sh
# usage: under_valgrind.sh <valgrind> <program> [argument ...]
# Runs the program under valgrind; any memory error fails. Exit 77 (skipped) when this
# valgrind cannot execute the machine's libraries (an instruction it does not know).
valgrind=$1
shift
log=$(mktemp)
"$valgrind" --error-exitcode=99 --leak-check=no --log-file="$log" "$@"
code=$?
if grep -q "Illegal opcode\|unhandled instruction bytes" "$log"; then
    echo "valgrind cannot run this machine's libraries:"
    grep -m3 "Illegal opcode\|unhandled instruction\|at 0x" "$log"
    rm -f "$log"
    exit 77
fi
cat "$log"
rm -f "$log"
exit $code
