topic "Topic 6: custom marshaling over sockets (Morvedrive starts Morvane by activation)"
echo "\$ Morvane -RegServer"
rc=0; "$TRELLIS_STAGE/Chapter6/Morvane/Morvane" -RegServer || rc=$?
echo "[exit code $rc]"
register Chapter6/Morvelink/Morvelink.dll
run Chapter6/Morvedrive/Morvedrive
