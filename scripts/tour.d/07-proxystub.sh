topic "Topic 7: late binding (Latrevo) and proxy/stub packaging"
# Tallyon is registered by now (01-calculator.sh): Latrevo finds it by its ProgID alone.
run Chapter7/Latrevo/Latrevo
# The name-record servers and the proxy/stub library of INonOle2 (they have no program of their own;
# tests/proxystub calls them within and between apartments).
register Chapter7/Pairwell/Pairwell.dll
register Chapter7/Solowell/Solowell.dll
register Chapter7/Pairwellrelay/Pairwellrelay.dll
