topic "Topic 1: the calculator server and its clients"
run Chapter1/Tallyrun/Tallyrun            # before registration: the failure lines
register Chapter1/Tallyon/Cpp/Tallyon.dll
run Chapter1/Tallyrun/Tallyrun
