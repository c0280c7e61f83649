topic "Topic 8: object contexts (Ortavel7, Ambiscopeform, Ambitagform, Wardletform, headless desktop)"
# The servers that stay out of the catalog are registered; Ambiscopeform run before the set-up finds its
# object without a COM+ context and says so.
if [ -f "$TRELLIS_STAGE/Chapter7/Ambiscope/Debug/Ambiscope.dll" ]; then
  register Chapter7/Ambiscope/Debug/Ambiscope.dll
  run_dialog Chapter7/Ambiscope/Ambiscopeform/Ambiscopeform "click ContextInfoBtn
click TransactionInfoBtn
click ApartmentInfoBtn
close"
fi
for lib in Chapter7/VBGuid/Ambitag/Ambitag.dll Chapter7/VBGuid/Birchon/Birchon.dll; do
  [ -f "$TRELLIS_STAGE/$lib" ] && register "$lib"
done
# One click makes "Quarendale Chapter 7" and installs Ambiscope, Wardlet and Alderon; a second click finds
# them installed and says so in three boxes.
run_dialog Chapter7/Ortavel7/Ortavel7 "click CmdAdd
click CmdAdd
close"
# Now each object runs in the application's host with a context of its own; the boxes come from there.
[ -f "$TRELLIS_STAGE/Chapter7/Ambiscope/Ambiscopeform/Ambiscopeform" ] &&
  run_dialog Chapter7/Ambiscope/Ambiscopeform/Ambiscopeform "click ContextInfoBtn
click TransactionInfoBtn
click ApartmentInfoBtn
close"
# Alderon is configured and Birchon is not: both VBGUIDs report the one context of Alderon's object.
[ -f "$TRELLIS_STAGE/Chapter7/VBGuid/Ambitagform/Ambitagform" ] &&
  run_dialog Chapter7/VBGuid/Ambitagform/Ambitagform "click Command1
close"
[ -f "$TRELLIS_STAGE/Chapter7/Wardlet/Wardletform/Wardletform" ] &&
  run_dialog Chapter7/Wardlet/Wardletform/Wardletform "click Command1
close"
# The application's host ends with the tour's machine.
run_dialog Chapter6/Haltmere/Haltmere "set Text1 Quarendale Chapter 7
click IFincBtn
close"
true
