topic "Topic 3: aggregation"
run Chapter3/Sumprobe/Sumprobe            # before registration: the failure line
register Chapter3/Sumvault/Sumvault.dll
run Chapter3/Sumprobe/Sumprobe            # Sumbase missing: AdvCalc cannot build its inner object
register Chapter3/Sumbase/Sumbase.dll
run Chapter3/Sumprobe/Sumprobe
