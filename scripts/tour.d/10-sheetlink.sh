topic "Topic 10: the spreadsheet change sink (Sheetlink and the spreadsheet stand-in)"
# No spreadsheet running: the run time's box for error 429, before the window shows.
run_dialog Chapter11/Sheetlink/Sheetlink "close"

# The spreadsheet runs; Sheetlink watches its active sheet while the spreadsheet is fed two edits
# (commands on its standard input, each answered once its Change events were delivered).
echo "\$ Outside/Sheetstand/Sheetstand (commands on its standard input)"
coproc SHEET { "$TRELLIS_STAGE/Outside/Sheetstand/Sheetstand"; }
read -r -t 60 said <&"${SHEET[0]}" && echo "  spreadsheet: $said"
sheet_script=$(mktemp)
printf '%s\n' 'timeout 60' 'wait text Text1 is: \r\n' 'close' >"$sheet_script"
echo "\$ Chapter11/Sheetlink/Sheetlink (headless, script: $(tr '\n' ';' <"$sheet_script"))"
sheet_before=0
[ -f "$TRELLIS_MACHINE/desktop.journal" ] && sheet_before=$(wc -l <"$TRELLIS_MACHINE/desktop.journal")
(cd "$TRELLIS_STAGE/Chapter11/Sheetlink" && ./Sheetlink --desktop=headless --script="$sheet_script") &
sheet_link=$!
# Its window opens once its Load has connected to the sheet.
for _ in $(seq 600); do
  tail -n +"$((sheet_before + 1))" "$TRELLIS_MACHINE/desktop.journal" 2>/dev/null | grep -q '"window-open"' && break
  kill -0 "$sheet_link" 2>/dev/null || break
  sleep 0.1
done
for edit in "set A1 5" "clear A1"; do
  echo "$edit" >&"${SHEET[1]}"
  read -r -t 60 said <&"${SHEET[0]}" && echo "  spreadsheet: $said"
done
sheet_rc=0
wait "$sheet_link" || sheet_rc=$?
tail -n +"$((sheet_before + 1))" "$TRELLIS_MACHINE/desktop.journal" | "$TRELLIS_BIN/journal-print" 2>/dev/null || true
echo "[exit code $sheet_rc]"
echo "quit" >&"${SHEET[1]}"
read -r -t 60 said <&"${SHEET[0]}" && echo "  spreadsheet: $said"
wait "$SHEET_PID" 2>/dev/null || true
rm -f "$sheet_script"
