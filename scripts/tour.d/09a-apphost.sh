topic "Topic 9: a server application runs in its own host process (apphost)"
# Ledgerin makes the application "Calculators" and installs the calculator server into it; from then on
# Tallyrun's activation (context 7) starts the application's host and calls Calc there.
run_dialog Chapter6/Ledgerin/Ledgerin "set ApplicationTxt Calculators
set ComponentTxt ..\\\\..\\\\Chapter1\\\\Tallyon\\\\Cpp\\\\Tallyon.dll
click CmdAdd
close"
run Chapter1/Tallyrun/Tallyrun
# Haltmere ends the host if it still runs (Ledgerin's applications end when idle: ShutdownAfter 0).
run_dialog Chapter6/Haltmere/Haltmere "set Text1 Calculators
click IFincBtn
close"
run Chapter6/Grovane/Grovane
