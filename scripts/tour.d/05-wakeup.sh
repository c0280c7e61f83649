topic "Topic 5: wake-up callbacks"
register Outside/Alarm/Alarm.dll
run Chapter5/Rousel/Rousel
register Chapter5/Dawnet/Dawnet.dll
# Requests of 10 and then 2 seconds: the 2 s arrival comes first.
run_dialog Chapter5/Dawnick/Dawnick "scroll HScroll1 10
click Request
scroll HScroll1 2
click Request
wait text Text3 \\r\\nWakeup received at
close"
