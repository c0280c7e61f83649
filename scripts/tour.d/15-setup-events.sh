topic "Topic 15: the events topic's set-up (Ortavel11, headless desktop)"
# One click: the application, the two event classes, the two subscribers and their subscriptions; a
# second click finds them all in the catalog already.
run_dialog Chapter11/Ortavel11/Ortavel11 "click CmdAdd
click CmdAdd
close"
