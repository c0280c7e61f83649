topic "Topic 15: the queued topics' set-up (Ortavel10, headless desktop)"
# One click: the machine (workgroup mode) gets the private queue, which the copier's piece may have made
# already, then the four applications with queuing on, their components and the queued interfaces.
[ -f "$TRELLIS_MACHINE/desktop.conf" ] || echo "desktop = headless" >"$TRELLIS_MACHINE/desktop.conf"
run_dialog Chapter10/Ortavel10/Ortavel10 "click CmdAdd
close"

# The clients' calls return at once; the application hosts show the boxes later. Waits (bounded) until the
# journal holds <count> boxes of application hosts after line <from>, then prints those lines.
host_boxes() { # host_boxes <from> <count>
  local journal="$TRELLIS_MACHINE/desktop.journal" n=0 tries=0
  while [ "$tries" -lt 600 ]; do
    n=$(tail -n +"$(($1 + 1))" "$journal" | grep -c '"program":"apphost".*"kind":"box"' || true)
    [ "$n" -ge "$2" ] && break
    sleep 0.1
    tries=$((tries + 1))
  done
  echo "-- the application hosts:"
  tail -n +"$(($1 + 1))" "$journal" | grep '"program":"apphost"' | "$TRELLIS_BIN/journal-print" 2>/dev/null || true
}
lines() { wc -l <"$TRELLIS_MACHINE/desktop.journal"; }

topic "Topic 11: the queued components' clients (Postwellform, Tarryform) after the set-up"
# Postwell's FirstQueue shows 4 in the host of "Postwellform (Quarren Dale Ch 10)".
from=$(lines)
run_dialog Chapter10/Postwell/Postwellform/Postwellform "click Command1
close"
host_boxes "$from" 1
# The accumulators need only be registered: the host rebuilds each passed one from its saved state.
register Chapter10/Persistence/Numerelle/Numerelle.dll
register Chapter10/Persistence/Retentia/Retentia.dll
from=$(lines)
run_dialog Chapter10/Persistence/Tarryform/Tarryform "click CppSend
scroll NumAmt 10
click VBSend
close"
host_boxes "$from" 4

topic "Topic 12: queued callbacks after the set-up (Echoform)"
# The server's box comes from the host of "ServerApp (Quarren Dale Ch 10)", then the callback's from the
# host of "Echoform(QuarrendaleCh10)".
from=$(lines)
run_dialog Chapter10/Callbacks/Echoform/Echoform "click Callback
close"
host_boxes "$from" 2

# The three hosts would otherwise run until their idle time is up: Haltmere shuts each application down.
for app in "Postwellform (Quarren Dale Ch 10)" "ServerApp (Quarren Dale Ch 10)" "Echoform(QuarrendaleCh10)"; do
  run_dialog Chapter6/Haltmere/Haltmere "set Text1 $app
click IFincBtn
close"
done
