topic "Topic 4: threads and apartments"
register Outside/SyncCalc/SyncCalc.dll
run Chapter4/Apartia/Apartia
# Ferrypoint uses Tallyon's Calc, registered by 01-calculator.sh.
run Chapter4/Ferrypoint/Ferrypoint
run Chapter4/Strandel/Strandel
# Strandform's first counter changes thousands of times a second: its changes are counted, not printed.
script=$(mktemp)
printf '%s\n' "click ThreadDemo" "wait text Text1(3) 300" "click ThreadDemo" "close" >"$script"
echo "\$ Chapter4/Strandform/Strandform (headless, script: $(tr '\n' ';' <"$script"))"
before=0 rc=0
[ -f "$TRELLIS_MACHINE/desktop.journal" ] && before=$(wc -l <"$TRELLIS_MACHINE/desktop.journal")
(cd "$TRELLIS_STAGE/Chapter4/Strandform" && ./Strandform --desktop=headless --script="$script") || rc=$?
lines=$(tail -n +"$((before + 1))" "$TRELLIS_MACHINE/desktop.journal" | "$TRELLIS_BIN/journal-print" 2>/dev/null || true)
printf '%s\n' "$lines" | grep -v 'Text1(0)' || true
echo "($(printf '%s\n' "$lines" | grep -c 'Text1(0)' || true) changes of Text1(0), last: $(printf '%s\n' "$lines" | grep 'Text1(0)' | tail -1 | sed 's/.*= //'))"
echo "[exit code $rc]"
rm -f "$script"
# Veilpane lists the message-only windows of the machine: its own apartment's among them.
run_dialog Chapter4/Veilpane/Veilpane "click Command1
click Command1"
