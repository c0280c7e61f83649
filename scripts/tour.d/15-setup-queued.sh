topic "Topic 15: the queued topics' set-up (Ortavel10, headless desktop)"
# The click checks the four component files first: any of them that is not built yet ends it with its
# "does not exist" box, before the queue or the catalog is touched. Otherwise the machine (workgroup mode)
# gets the private queue, which the copier's piece may have made already, and the four applications.
run_dialog Chapter10/Ortavel10/Ortavel10 "click CmdAdd
close"
