topic "Topic 11: the direct queue message copier (Depotline)"
# The machine is in workgroup mode, so the copier's queue is a private one; the copier falls back to it.
queue='.\private$\PostmereApp (Quarren Dale Ch 10)'
echo "\$ queue-tool create '$queue'"
"$TRELLIS_BIN/queue-tool" create "$queue"
echo "\$ queue-tool send '$queue' 'a recorded call' 'its extension'"
"$TRELLIS_BIN/queue-tool" send "$queue" "a recorded call" "its extension"
# The copier keeps body.dat and extension.dat in its own directory: start from none.
rm -f "$TRELLIS_STAGE/Chapter10/Depotline/body.dat" "$TRELLIS_STAGE/Chapter10/Depotline/extension.dat"
run_dialog Chapter10/Depotline/Depotline "click Write
click Read
click Read
click Write
close"
echo "\$ queue-tool drain '$queue'"
"$TRELLIS_BIN/queue-tool" drain "$queue"
