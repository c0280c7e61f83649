topic "Topic 1: the automation calculator and the dialog client (headless desktop)"
# Tallyon is registered by now (01-calculator.sh); Tallyvex is not: the Load handler's failure box.
run_dialog Chapter1/Tallyform/Tallyform "click ICalcBtn"
register Chapter1/Tallyon/VB/Tallyvex.dll
run_dialog Chapter1/Tallyform/Tallyform "click ICalcBtn
click IFincBtn
choose VBOption
click IFincBtn
click ICalcBtn
choose CppOption
click IFincBtn
close"
