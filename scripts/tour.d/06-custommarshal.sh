topic "Topic 6: custom marshaling over sockets (Morvedrive starts Morvane by activation)"
echo "\$ Morvane -RegServer"
"$TRELLIS_STAGE/Chapter6/Morvane/Morvane" -RegServer || echo "[Morvane -RegServer: exit code $? (its type library does not register yet)]"
register Chapter6/Morvelink/Morvelink.dll
run Chapter6/Morvedrive/Morvedrive
