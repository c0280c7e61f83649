topic "Topic 9: the catalog administration tools (headless desktop)"
# Ledgerin: a new application with Tallyvex, then the same name again (asked first; Tallyvex is a
# component already), then a library that is not there.
run_dialog Chapter6/Ledgerin/Ledgerin "set ApplicationTxt Quarendale Chapter6
click CmdAdd
answer Yes
click CmdAdd
set ComponentTxt ..\\\\Missing.dll
click CmdAdd
close"
# Swapwell: the default settings; pooling, which an apartment class refuses; a search by CLSID.
run_dialog Chapter6/Swapwell/Swapwell "click Command1
set CmbObject On
click Command1
choose CLSIDOption
click Command1
set IDTxt {11F36922-9521-4A1F-B1A0-4BEE7F4B1B95}
set CmbObject Off
set CmbSync Requires New
click Command1
close"
# Guisewell: the application runs under an account of the machine from now on (made for this tour with a
# password of its own), then is asked to start.
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
echo "\$ trellis-accounts add quarrel (password on standard input)"
printf '%s\n' "$password" | "$TRELLIS_BIN/trellis-accounts" add quarrel || echo "[exit code $?]"
run_dialog Chapter6/Guisewell/Guisewell "set AccountTxt quarrel
set PasswordTxt $password
click Command1
close"
# Haltmere: the application, one that does not exist, and no name at all.
run_dialog Chapter6/Haltmere/Haltmere "click IFincBtn
set Text1 No Such Application
click IFincBtn
set Text1
click IFincBtn
close"
