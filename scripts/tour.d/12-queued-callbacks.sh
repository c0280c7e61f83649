topic "Topic 12: queued callbacks before the set-up (callback, server, Echoform; headless desktop)"
# The hosts of the queued applications show their boxes on the headless desktop too.
[ -f "$TRELLIS_MACHINE/desktop.conf" ] || echo "desktop = headless" >"$TRELLIS_MACHINE/desktop.conf"
# Registered, but in no queue-enabled application yet: binding the queue monikers fails with
# COMQC_E_APPLICATION_NOT_QUEUED and Echoform sends the user to Ortavel10 (run in the topic-15 piece).
register Chapter10/Callbacks/Callback/callback.dll
register Chapter10/Callbacks/Server/server.dll
run_dialog Chapter10/Callbacks/Echoform/Echoform "click Callback
close"
